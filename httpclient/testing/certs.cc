/*
 * Generates P-256 certificate authorities and the leaf certificates they sign, returning each as
 * PEM text for certificate and private key plus the common name. The result of MakeCA is the input
 * to MakeLeaf, which parses that PEM back into OpenSSL objects to sign with. Both start from
 * NewCert, then set the issuer, add extensions and sign last, because the signature covers all of
 * those fields. The OpenSSL objects are freed before returning, so callers own only strings.
 */
#include "httpclient/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace httptest {
namespace {

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes must be copied out before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string KeyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, which lets KeyFromPEM read it without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Returns null if the PEM does not parse; otherwise the caller must X509_free the result.
X509* CertFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* KeyFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Takes value in OpenSSL's config syntax, where a leading "critical," sets the critical flag. A
// self-signed certificate passes itself as issuer.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    std::fprintf(stderr, "bad certificate extension %s\n", value.c_str());
    std::abort();
  }
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Atomic, so concurrent calls get distinct serials: 1000, then 1001.
std::atomic<long> serial{1000};

X509* NewCert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  // The field is zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1));
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

KeyPair MakeCA(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // "hash" derives the identifier from the public key, which NewCert has already set.
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  KeyPair out{ToPEM(cert), KeyToPEM(key), common_name};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

KeyPair MakeLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, bool client) {
  X509* ca_cert = CertFromPEM(ca.cert_pem);
  EVP_PKEY* ca_key = KeyFromPEM(ca.key_pem);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  AddExt(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, ca_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  std::string san;
  auto add_name = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san.append(",");
    san.append(kind);
    san.append(value);
  };
  for (const auto& d : dns_names) add_name("DNS:", d);
  for (const auto& ip : ip_addresses) add_name("IP:", ip);
  if (!san.empty()) AddExt(cert, ca_cert, NID_subject_alt_name, san);
  // Signed with the CA's key; the leaf's own key only supplies the public half.
  X509_sign(cert, ca_key, EVP_sha256());
  KeyPair out{ToPEM(cert), KeyToPEM(key), common_name};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace httptest
