/*
 * Makes self-signed elliptic-curve identities and signs compact tokens with them through OpenSSL.
 * MakeIdentity generates a key, builds and signs a certificate for it, and exports both as DER and
 * PEM. MakeWrappingToken reads the PEM key back from such an Identity and picks algorithm and
 * sizes by its `curve` field, so the two must agree. Failures come back as errors built from
 * OpenSSL's error queue, and smart pointers release the key and certificate on early returns.
 */
#include "tools/host/identity.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "absl/strings/escaping.h"
#include "nlohmann/json.hpp"

namespace host {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter. The function is a template argument,
// so the deleter itself holds no state.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The last OpenSSL error as an error value (OpenSSL's texts never hold key material).
fault::Error SSLError(const char* what) {
  // Takes the earliest queued error and then empties the queue, so that a later failure cannot
  // report a leftover. An empty queue gives "unknown error".
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fault::Errorf("%s: %s", what, buf);
}

// Copies the bytes out, because `data` points into memory that the BIO owns and frees.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Builds the extension from OpenSSL's configuration syntax and appends it. X509_add_ext stores a
// copy, so `ext` still frees its own object.
fault::Error AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as issuer and as subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SSLError("certificate extension");
  return {};
}

}  // namespace

fault::Result<Identity> MakeIdentity(Curve curve, const std::string& common_name) {
  PKey key(EVP_EC_gen(curve == Curve::kP256 ? "P-256" : "P-521"));
  if (!key) return SSLError("generating the key");

  Cert cert(X509_new());
  if (!cert) return SSLError("making the certificate");
  // Versions are counted from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = BN_new();
  // 127 random bits fit into 16 bytes with the top bit clear, so the DER integer needs no extra
  // leading zero byte.
  if (bn == nullptr || BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return SSLError("certificate serial number");
  }
  BN_free(bn);
  // Starting a minute ago lets a peer whose clock is slightly behind accept the new certificate at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // An issuer equal to the subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (auto err = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) return err;
  if (auto err = AddExtension(cert.get(), NID_key_usage,
                              "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"))
    return err;
  if (auto err = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return err;
  if (auto err =
          AddExtension(cert.get(), NID_subject_alt_name, "DNS:" + common_name + ",IP:127.0.0.1"))
    return err;
  // Signing comes last, since the signature covers the names, dates, key and extensions set above.
  // X509_sign returns the signature's size, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), curve == Curve::kP256 ? EVP_sha256() : EVP_sha512()) <= 0)
    return SSLError("signing the certificate");

  Identity id;
  id.common_name = common_name;
  id.curve = curve;
  {
    // With a null pointer i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return SSLError("encoding the certificate");
    id.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  {
    // The traditional form of an EC key is SEC 1.
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key.get(), &der);
    if (n <= 0) return SSLError("encoding the key");
    id.key_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    // The private key is wiped before its buffer goes back to the allocator.
    OPENSSL_cleanse(der, static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The traditional writer gives the "EC PRIVATE KEY" form; the plain PEM writer would give
  // PKCS#8. The null cipher leaves the key unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return SSLError("writing PEM");
  }
  id.cert_pem = BioText(cert_bio.get());
  id.key_pem = BioText(key_bio.get());
  return id;
}

fault::Result<std::string> MakeWrappingToken(const Identity& signer, const std::string& addr,
                                             const std::string& id, int ttl_seconds) {
  const bool p256 = signer.curve == Curve::kP256;
  // Bytes per coordinate: 521 bits need 66 bytes, so the raw signature has 132 bytes for P-521 and
  // 64 for P-256.
  const size_t coord = p256 ? 32 : 66;
  nlohmann::json header = {{"alg", p256 ? "ES256" : "ES512"}, {"typ", "JWT"}};
  const long long now = static_cast<long long>(std::time(nullptr));
  // One clock reading serves all three times: with now = 1000 and a lifetime of 60, "exp" is 1060.
  nlohmann::json claims = {
      {"addr", addr}, {"iat", now}, {"nbf", now}, {"exp", now + ttl_seconds}, {"jti", id}};
  // The signature covers exactly this text, so the same string is signed and returned rather than
  // encoded twice.
  const std::string signing_input =
      absl::WebSafeBase64Escape(header.dump()) + "." + absl::WebSafeBase64Escape(claims.dump());

  // The BIO reads from `signer.key_pem` without copying it.
  Bio bio(BIO_new_mem_buf(signer.key_pem.data(), static_cast<int>(signer.key_pem.size())));
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return SSLError("reading the signing key");
  MdCtx md(EVP_MD_CTX_new());
  // The first EVP_DigestSign call, without a buffer, only reports the largest possible size. The
  // second signs and sets the real length, which can be smaller because DER integers vary in
  // length.
  size_t sig_len = 0;
  if (!md ||
      EVP_DigestSignInit(md.get(), nullptr, p256 ? EVP_sha256() : EVP_sha512(), nullptr,
                         key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return SSLError("signing the token");
  }
  std::string der(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return SSLError("signing the token");
  }
  // JWS wants the raw r||s form, each coordinate left-padded to the curve's size.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig_len)));
  if (!sig) return SSLError("decoding the signature");
  // A 31-byte r on P-256 gets one leading zero byte, so s still starts at offset 32.
  std::string raw(2 * coord, '\0');
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()),
                   static_cast<int>(coord)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()),
                   reinterpret_cast<unsigned char*>(raw.data()) + coord,
                   static_cast<int>(coord)) < 0) {
    return SSLError("encoding the signature");
  }
  return signing_input + "." + absl::WebSafeBase64Escape(raw);
}

}  // namespace host
