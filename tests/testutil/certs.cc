/*
 * Makes X.509 certificates and private keys in memory with OpenSSL. MakeCert generates a key,
 * fills in a certificate, signs it with the issuer's key or its own, and hands both to Encode,
 * which writes them as PEM and DER. An issuer comes in as a KeyPair and is read back from its PEM
 * texts, so the result of MakeCA can be passed straight to MakeLeaf. MakeCert returns its errors,
 * while the helpers built on it print them and abort the process. The serial counter is the only
 * state calls share.
 */
#include "tests/testutil/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testutil {
namespace {

// One deleter with an overload for each OpenSSL type, so Owned<T> picks the matching free function
// at compile time, and a type without an overload does not compile. Early returns then release
// what was made so far.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The OpenSSL error queue as text (and emptied), for error messages.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no details" : out;
}

// Call it right after the failing OpenSSL call: it drains the error queue, so a second call for
// the same failure finds no details.
fault::Error Failed(const char* what) {
  return fault::Errorf("test certificate: %s: %s", what, OpenSSLErrors());
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied out before the BIO is
  // reset or freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

template <typename Fn>
fault::Result<std::string> ToDER(Fn&& encode) {
  // Given a pointer to null, the i2d functions allocate the buffer themselves and return its
  // length, so it has to be released with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = encode(&der);
  if (n <= 0) return Failed("DER encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

fault::Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because some values are computed from them: "hash" for the
  // subject key identifier is taken from the public key of `cert`, which must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext adds a copy, so `ext` stays owned here; -1 appends it after the extensions
  // already present.
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Failed(("extension " + value).c_str());
  }
  return {};
}

// Atomic, so that threads making certificates at once still get different serial numbers. Each
// process starts again at 1000.
std::atomic<long> next_serial{1000};

// Every encoding of `cert` and `key`.
fault::Result<KeyPair> Encode(X509* cert, EVP_PKEY* key, const std::string& cn) {
  KeyPair out;
  out.subject_cn = cn;
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Failed("certificate PEM");
  out.cert_pem = BioText(bio.get());
  // A fresh BIO for each text: writing on into the old one would put the key after the
  // certificate.
  bio.reset(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failed("PKCS #8 PEM");
  }
  out.key_pem = BioText(bio.get());
  bio.reset(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return Failed("SEC 1 PEM");
  }
  out.key_sec1_pem = BioText(bio.get());

  auto cert_der = ToDER([&](unsigned char** p) { return i2d_X509(cert, p); });
  if (!cert_der.ok()) return cert_der.error();
  out.cert_der = std::move(*cert_der);
  auto sec1 = ToDER([&](unsigned char** p) { return i2d_PrivateKey(key, p); });  // SEC 1 for EC
  if (!sec1.ok()) return sec1.error();
  out.key_sec1_der = std::move(*sec1);
  // i2d_PrivateKey above gives the key type's traditional form, so the PKCS #8 encoding needs this
  // conversion first.
  Owned<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return Failed("PKCS #8");
  auto pkcs8 = ToDER([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), p); });
  if (!pkcs8.ok()) return pkcs8.error();
  out.key_pkcs8_der = std::move(*pkcs8);
  return out;
}

KeyPair MustSucceed(fault::Result<KeyPair> made) {
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    std::abort();
  }
  return std::move(*made);
}

}  // namespace

// Without an issuer the certificate is self-signed. With one, `issuer` must hold its private key
// in `key_pem` as well as its certificate.
fault::Result<KeyPair> MakeCert(const CertSpec& spec, const KeyPair* issuer) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Failed("key generation");
  Owned<X509> issuer_cert;
  Owned<EVP_PKEY> issuer_key;
  if (issuer != nullptr) {
    Owned<BIO> cb(
        BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Owned<BIO> kb(
        BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!issuer_cert || !issuer_key) return Failed("reading the issuer");
  }

  Owned<X509> cert(X509_new());
  if (!cert) return Failed("X509_new");
  // For a self-signed certificate this is the certificate itself, so the issuer name and the
  // extensions refer back to it.
  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The tests run left to right, and the order matters: a self-signed certificate copies its own
  // subject as issuer, so the CN must be added before that. Version 2 means X.509 v3, as the field
  // counts from 0, and extensions need v3. Validity begins an hour ago, which tolerates a peer
  // whose clock is slightly behind, and ends `valid_days` times 86400 seconds from now.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial.fetch_add(1)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * spec.valid_days) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert)) != 1) {
    return Failed("certificate fields");
  }

  struct Ext {
    int nid;
    std::string value;
  };
  std::vector<Ext> exts;
  if (spec.is_ca) {
    exts.push_back({NID_basic_constraints, "critical,CA:TRUE"});
    exts.push_back({NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"});
  } else {
    exts.push_back({NID_basic_constraints, "critical,CA:FALSE"});
    exts.push_back({NID_key_usage, "critical,digitalSignature,keyEncipherment"});
  }
  exts.push_back({NID_subject_key_identifier, "hash"});
  // Both flags give "serverAuth,clientAuth". With neither, the extension is left out, as an empty
  // value could not be parsed.
  std::string eku;
  if (spec.server_auth) eku = "serverAuth";
  if (spec.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) exts.push_back({NID_ext_key_usage, eku});
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  // The signature covers the extensions, so all of them must be in place before X509_sign below.
  for (const auto& e : exts) {
    if (auto err = AddExt(cert.get(), signer_cert, e.nid, e.value)) return err;
  }

  EVP_PKEY* signer_key = issuer_key ? issuer_key.get() : key.get();
  // X509_sign returns the signature's length, not 1, on success.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0) return Failed("signing");
  return Encode(cert.get(), key.get(), spec.common_name);
}

KeyPair MakeCA(const std::string& common_name) {
  return MustSucceed(MakeCert({.common_name = common_name, .is_ca = true}));
}

// `client` chooses one extended key usage or the other; a leaf for both roles needs MakeCert
// directly.
KeyPair MakeLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, bool client) {
  return MustSucceed(MakeCert({.common_name = common_name,
                               .dns_names = dns_names,
                               .ip_addresses = ip_addresses,
                               .server_auth = !client,
                               .client_auth = client},
                              &ca));
}

// Carries the name and the IPv4 loopback address, so that checking the peer works whichever of the
// two a client connected to.
KeyPair MakeLocalhostLeaf(const KeyPair& ca) {
  return MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"});
}

std::string MakeRSAKeyDER() {
  Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
  // ToDER runs only if the key was made; otherwise the generation error takes its place, and both
  // failures end in the abort below.
  auto der =
      key ? ToDER([&](unsigned char** p) { return i2d_PrivateKey(key.get(), p); })  // PKCS #1
          : fault::Result<std::string>(Failed("RSA key generation"));
  if (!der.ok()) {
    std::fprintf(stderr, "%s\n", der.error().Text().c_str());
    std::abort();
  }
  return std::move(*der);
}

}  // namespace testutil
