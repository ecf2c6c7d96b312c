// Test certificates made on the fly with OpenSSL: CAs, leaves signed by them, and keys in every
// encoding a test may need. EC P-256 keys, SHA-256 signatures, valid from an hour ago for
// `valid_days` days. Serial numbers are unique within the process. Nothing is written to disk.
//
// Thread-safe. `MakeCert` reports a failure as an error; the shorthands `MakeCA`, `MakeLeaf` and
// `MakeLocalhostLeaf` are for test set-up and abort with the reason instead, since a failure
// there means the OpenSSL in use is broken.
#pragma once

#include <string>
#include <vector>

#include "helper/fault/error.h"

namespace testutil {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;       // PKCS #8 ("PRIVATE KEY")
  std::string key_sec1_pem;  // SEC 1 ("EC PRIVATE KEY")
  std::string cert_der;
  std::string key_sec1_der;
  std::string key_pkcs8_der;
  std::string subject_cn;
};

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;     // subject alternative names
  std::vector<std::string> ip_addresses;  // subject alternative names
  // A CA may sign certificates (and a self-signed CA may also serve as a peer's certificate).
  bool is_ca = false;
  // Extended key usages; neither gives no extended-key-usage extension.
  bool server_auth = false;
  bool client_auth = false;
  int valid_days = 30;
};

// A certificate for `spec`, signed by `issuer` (which must be a CA), or self-signed when
// `issuer` is null.
fault::Result<KeyPair> MakeCert(const CertSpec& spec, const KeyPair* issuer = nullptr);

// A self-signed CA certificate without alternative names or extended key usages.
KeyPair MakeCA(const std::string& common_name);
// A certificate signed by `ca`, valid for the given names and addresses, for servers
// (`client` false) or clients.
KeyPair MakeLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, bool client = false);
// A server leaf for "localhost" and 127.0.0.1.
KeyPair MakeLocalhostLeaf(const KeyPair& ca);

// A fresh RSA-2048 private key in PKCS #1 DER form.
std::string MakeRSAKeyDER();

}  // namespace testutil
