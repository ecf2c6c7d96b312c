// Test certificates made on the fly: a CA and leaf certificates signed by it (EC P-256).
#pragma once

#include <string>
#include <vector>

namespace httptest {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string subject_cn;
};

// A self-signed CA certificate.
KeyPair MakeCA(const std::string& common_name);
// A certificate signed by `ca`, valid for the given names and addresses, for servers
// (`client` false) or clients.
KeyPair MakeLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, bool client = false);
// A leaf for 127.0.0.1 and "localhost".
inline KeyPair MakeLocalhostLeaf(const KeyPair& ca) {
  return MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"});
}

}  // namespace httptest
