// The TLS configuration of the plugin channel.
//
// Built by a TLS provider (the plugin's bootstrap) and turned into gRPC credentials by the
// plugin server and the broker. All certificates and keys are held as PEM text. A plain value:
// copy it freely; it never holds anything but its own texts.
#pragma once

#include <string>

namespace plugin {

enum class TLSVersion { kTLS12, kTLS13 };

struct TLSConfig {
  // The certificate chain this end presents (leaf first) and its private key.
  std::string cert_chain_pem;
  std::string private_key_pem;
  // Roots trusted when verifying the peer's certificate. A server verifies client certificates
  // against `client_ca_pem`; a client verifies the server against `root_ca_pem`.
  std::string root_ca_pem;
  std::string client_ca_pem;
  // Server side: refuse a client that presents no certificate or one that does not verify.
  bool require_and_verify_client_cert = false;
  TLSVersion min_version = TLSVersion::kTLS12;
  // The name expected in the peer's certificate (client side), and the name this end uses.
  std::string server_name;
};

}  // namespace plugin
