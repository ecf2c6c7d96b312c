/*
 * Decodes a certificate and its private key from a secret's text entries, checks the form of both
 * with OpenSSL, and writes them out again as PEM for the channel. The certificate is handled
 * completely before the key is looked at, so its faults are reported first. Each parse must
 * consume its whole input, and OpenSSL's error queue is cleared after parsing so that no stale
 * entry is taken for the failure of a later, unrelated call on the same thread.
 */
#include "bootstrap/tls_material.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "bootstrap/base64.h"

namespace pluginutil {

const fault::Error ErrUnmarshallingCertificate = fault::New("error unmarshalling certificate");

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives nullptr alike for absent data, a missing entry and an entry that is not text; the caller
// reports all three as ErrUnmarshallingCertificate.
const std::string* TextEntry(const jsonutil::Object* data, const char* name) {
  if (data == nullptr) return nullptr;
  auto it = data->find(name);
  return it == data->end() ? nullptr : it->second.AsString();
}

// PEM armour around DER bytes, 64 characters a line.
std::string PEM(std::string_view type, std::string_view der) {
  const std::string b64 = EncodeStd(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // The last line may be short: 75 bytes encode to 100 characters, written as lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).push_back('\n');
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

fault::Result<X509Ptr> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  ERR_clear_error();
  if (!cert) return fault::New("x509: malformed certificate");
  // d2i_X509 moves `p` past what it parsed, so any other end position means that bytes follow the
  // certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fault::New("x509: trailing data");
  }
  return cert;
}

bool ConsumesAll(const std::string& der, const unsigned char* end_of_parse) {
  return end_of_parse == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// Accepts only the SEC 1 ("EC PRIVATE KEY") form; names the form it finds otherwise.
fault::Error CheckECPrivateKey(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long size = static_cast<long>(der.size());
  {
    // PKCS #8 is tried first because d2i_PrivateKey also accepts that form for an EC key and would
    // let it through. Each attempt starts from its own copy of `begin`, as parsing advances the
    // pointer.
    const unsigned char* p = begin;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
    if (info != nullptr) {
      PKCS8_PRIV_KEY_INFO_free(info);
      ERR_clear_error();
      return fault::New(
          "x509: failed to parse EC private key: the key is in PKCS #8 form, not SEC 1");
    }
  }
  {
    const unsigned char* p = begin;
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size), &EVP_PKEY_free);
    if (key && ConsumesAll(der, p)) {
      ERR_clear_error();
      return {};
    }
  }
  {
    // This parse only picks a clearer message; an RSA key is refused either way.
    const unsigned char* p = begin;
    PKeyPtr rsa(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size), &EVP_PKEY_free);
    ERR_clear_error();
    if (rsa) {
      return fault::New(
          "x509: failed to parse EC private key: the key is an RSA key in PKCS #1 form");
    }
  }
  return fault::New("x509: failed to parse EC private key");
}

// The last common name of the subject, as UTF-8 ("" when there is none).
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn;
  // Each match overwrites the one before, so a subject with common names "a" then "b" gives "b".
  // The name belongs to the certificate and is not freed, while each converted text is.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

}  // namespace

fault::Result<plugin::TLSConfig> TLSConfigFromSecretData(const jsonutil::Object* data) {
  const std::string* cert_b64 = TextEntry(data, "ServerCert");
  if (cert_b64 == nullptr) return ErrUnmarshallingCertificate;
  auto cert_der = DecodeStd(*cert_b64);
  if (!cert_der.ok()) return fault::Wrapf("error parsing certificate: {{err}}", cert_der.error());
  auto cert = ParseCertificate(*cert_der);
  if (!cert.ok()) return fault::Wrapf("error parsing certificate: {{err}}", cert.error());

  const std::string* key_b64 = TextEntry(data, "ServerKey");
  if (key_b64 == nullptr) return ErrUnmarshallingCertificate;
  auto key_der = DecodeStd(*key_b64);
  if (!key_der.ok()) return fault::Wrapf("error parsing certificate: {{err}}", key_der.error());
  if (auto err = CheckECPrivateKey(*key_der)) {
    return fault::Wrapf("error parsing certificate: {{err}}", err);
  }

  plugin::TLSConfig config;
  const std::string cert_pem = PEM("CERTIFICATE", *cert_der);
  config.cert_chain_pem = cert_pem;
  config.private_key_pem = PEM("EC PRIVATE KEY", *key_der);
  config.root_ca_pem = cert_pem;
  config.client_ca_pem = cert_pem;
  config.require_and_verify_client_cert = true;
  config.min_version = plugin::TLSVersion::kTLS12;
  config.server_name = CommonName(cert->get());
  // Wipes the decoded key only now, since the PEM text above is made from these bytes.
  OPENSSL_cleanse(key_der->data(), key_der->size());
  return config;
}

}  // namespace pluginutil
