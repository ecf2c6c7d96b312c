// Test helper: sets environment variables for one test and removes every variable the API
// client reads before and after it.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

namespace api::testing {

// Both the constructor and the destructor walk this one list, so a variable missing from it would
// leak from the developer's shell into a test. The proxy names appear in both cases because
// environment names are case-sensitive.
inline constexpr const char* kClientEnv[] = {"TARVO_ADDR",
                                             "TARVO_AGENT_ADDR",
                                             "TARVO_MAX_RETRIES",
                                             "TARVO_CACERT",
                                             "TARVO_CAPATH",
                                             "TARVO_CLIENT_CERT",
                                             "TARVO_CLIENT_KEY",
                                             "TARVO_RATE_LIMIT",
                                             "TARVO_CLIENT_TIMEOUT",
                                             "TARVO_SKIP_VERIFY",
                                             "TARVO_TLS_SERVER_NAME",
                                             "TARVO_TOKEN",
                                             "TARVO_NAMESPACE",
                                             "TARVO_WRAP_TTL",
                                             "TARVO_UNWRAP_TOKEN",
                                             "TARVO_PLUGIN_METADATA_MODE",
                                             "HTTPS_PROXY",
                                             "https_proxy",
                                             "HTTP_PROXY",
                                             "http_proxy"};

// The environment belongs to the whole process, so scopes must not overlap: when an inner one
// ends, it also unsets the outer one's listed variables.
class ScopedEnv {
 public:
  // Clearing comes first, or it would wipe the values just given. With no arguments the test
  // starts with every listed name unset.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars = {}) {
    Clear();
    for (const auto& [k, v] : vars) setenv(k, v.c_str(), 1);
  }
  ~ScopedEnv() { Clear(); }
  // An empty `v` leaves the variable set but empty, which differs from unset.
  void Set(const char* k, const std::string& v) { setenv(k, v.c_str(), 1); }

 private:
  // Earlier values are dropped, not saved for restoring; unsetting an absent name does nothing.
  static void Clear() {
    for (const char* k : kClientEnv) unsetenv(k);
  }
};

}  // namespace api::testing
