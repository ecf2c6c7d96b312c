/*
 * Builds short-lived X.509 certificates and keys with OpenSSL and hands them out as PEM text, DER
 * bytes and files. A chain is made by passing an earlier result as the issuer: its PEM strings are
 * parsed again to sign the next certificate, so no OpenSSL object outlives a call. The files live
 * as long as the directory object they were written through.
 */
#include "api/testing/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace apitest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "apitest-XXXXXX").string();
  // `mkdtemp` overwrites the six X characters in place, so it gets the string's writable buffer,
  // and `path_` is copied only after it succeeds.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The `error_code` overload reports a failed removal through `ec` instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  // `name` may hold subdirectories: "a/b.pem" first creates "a" below the directory.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into memory the BIO owns and has no terminating zero, so the text is copied by
  // length before the caller frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The caller owns the returned key and must free it.
EVP_PKEY* PKeyFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

X509* CertFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // `X509_add_ext` stores its own copy, with -1 meaning at the end, so `ext` is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPair MakeCert(const TempDir& dir, const std::string& name, const std::string& common_name,
                 const KeyPair* issuer, bool is_ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one hour ago to 24 hours ahead, so a clock that runs slightly behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  EVP_PKEY* signer = key;
  X509* issuer_cert = cert;
  if (issuer) {
    signer = PKeyFromPEM(issuer->key_pem);
    issuer_cert = CertFromPEM(issuer->cert_pem);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(cert, subject);
  }
  AddExt(cert, issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(cert, issuer_cert, NID_subject_alt_name,
         ("DNS:localhost,DNS:" + common_name + ",IP:127.0.0.1").c_str());
  AddExt(cert, issuer_cert, NID_key_usage,
         is_ca ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature");
  AddExt(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a later change would invalidate it.
  X509_sign(cert, signer, EVP_sha256());

  KeyPair kp;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  kp.cert_pem = BioText(bio);
  BIO_free(bio);

  bio = BIO_new(BIO_s_mem());
  // SEC 1 ("traditional") PEM form of the EC key.
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.key_pem = BioText(bio);
  BIO_free(bio);

  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  kp.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // i2d functions allocate a buffer only when the pointer is null; otherwise they write where it
  // points, which here would be freed memory.
  der = nullptr;
  n = i2d_PrivateKey(key, &der);  // SEC 1 for EC keys
  kp.key_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  kp.key_pkcs8_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);

  kp.cert_file = dir.Write(name + ".pem", kp.cert_pem);
  kp.key_file = dir.Write(name + "-key.pem", kp.key_pem);

  // With an issuer these two are separately parsed objects. Without one they alias `key` and
  // `cert`, and freeing them here as well would be a double free.
  if (issuer) {
    EVP_PKEY_free(signer);
    X509_free(issuer_cert);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

std::string MakeRSAKeyDER() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);  // PKCS #1 for RSA keys
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace apitest
