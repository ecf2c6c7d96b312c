// TLS client settings of a transport: trusted roots, the client certificate, the expected
// server name, verification and the minimum protocol version.
//
// `CertPool` and `Certificate` hold parsed OpenSSL objects behind shared, immutable handles:
// copies are cheap and may be used from any thread. A pool being filled (`AddCert`,
// `AppendCertsFromPEM`) must not be used by a transport at the same time; the loaders of
// ca_loader.h hand out only complete pools. No private key material ever appears in an error
// text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/fault/error.h"

struct x509_st;
struct evp_pkey_st;

namespace httpclient {

using X509Ptr = std::shared_ptr<x509_st>;
using PKeyPtr = std::shared_ptr<evp_pkey_st>;

// A set of trusted certificates. An empty pool trusts nothing (it is not the system's roots).
class CertPool {
 public:
  CertPool();
  CertPool(const CertPool& other);
  CertPool& operator=(const CertPool& other);

  void AddCert(X509Ptr cert);
  // Adds every certificate of the PEM blocks of type "CERTIFICATE" without PEM headers whose
  // content parses as X.509; other blocks and unparsable certificates are skipped. True when at
  // least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);

  size_t size() const { return certs_.size(); }
  const std::vector<X509Ptr>& certs() const { return certs_; }
  // The subjects of the certificates, one-line text form, in order of addition (for tests and
  // diagnostics).
  std::vector<std::string> Subjects() const;
  // Changes whenever the pool's contents change; two pools with equal ids hold the same
  // certificates. Transports use it to keep connections made under other roots apart.
  uint64_t id() const { return id_; }

 private:
  std::vector<X509Ptr> certs_;
  uint64_t id_;
};

// A certificate chain (leaf first) and its private key.
struct Certificate {
  std::vector<X509Ptr> chain;
  PKeyPtr private_key;
  uint64_t id = 0;  // identifies the pair for connection reuse; set by the loaders
  bool empty() const { return chain.empty(); }
};

// Parses a PEM certificate chain and a PEM private key (PKCS#8, PKCS#1 or SEC 1) and checks
// that the key matches the leaf certificate.
fault::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// The same from two files; a read failure is "open <path>: <reason>".
fault::Result<Certificate> LoadX509KeyPair(const std::string& cert_file,
                                           const std::string& key_file);

enum class TLSVersion : uint16_t {
  kDefault = 0,  // the library's default minimum
  kTLS10 = 0x0301,
  kTLS11 = 0x0302,
  kTLS12 = 0x0303,
  kTLS13 = 0x0304,
};

struct TLSClientConfig {
  // Roots that verify the server's certificate; none means the system's trusted roots.
  std::shared_ptr<const CertPool> root_cas;
  // Offered whenever the server asks for a client certificate, whatever authorities it names.
  std::optional<Certificate> client_certificate;
  // When set, the server's certificate must be valid for this name instead of the URL's host.
  std::string server_name;
  // Accept any server certificate. Never turned on by default.
  bool insecure_skip_verify = false;
  TLSVersion min_version = TLSVersion::kDefault;
};

}  // namespace httpclient
