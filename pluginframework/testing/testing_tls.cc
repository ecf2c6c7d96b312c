/*
 * Makes a TLS provider for test programs that reads its PEM files each time it is called, not when
 * it is made.
 */
#include "pluginframework/testing/testing_tls.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace plugintest {
namespace {

// An unset variable and an unreadable file both give "", so the provider returns a configuration
// even then.
std::string ReadFileNamedBy(const char* env) {
  const char* path = std::getenv(env);
  if (path == nullptr) return "";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

plugin::TLSProviderFunc TLSFromEnvironment() {
  return []() -> fault::Result<std::optional<plugin::TLSConfig>> {
    plugin::TLSConfig tls;
    tls.cert_chain_pem = ReadFileNamedBy("TEST_TLS_CERT");
    tls.private_key_pem = ReadFileNamedBy("TEST_TLS_KEY");
    tls.client_ca_pem = ReadFileNamedBy("TEST_TLS_CLIENT_CA");
    tls.require_and_verify_client_cert = true;
    return std::optional<plugin::TLSConfig>(std::move(tls));
  };
}

}  // namespace plugintest
