#include "tools/host/show.h"

#include "nlohmann/json.hpp"

namespace host {

// The connection string with the password of its "user/password@" or "user:password@" part
// replaced by "[hidden]" (a "{{password}}" template stays, as it holds no secret).
std::string MaskConnectionURL(const std::string& url) {
  const size_t end = url.find('?');
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos) return url;
  size_t start = 0;
  if (url.compare(0, 9, "oracle://") == 0) start = 9;
  const size_t sep = url.find_first_of("/:", start);
  if (sep == std::string::npos || sep > at) return url;
  const std::string password = url.substr(sep + 1, at - sep - 1);
  if (password.empty() || password == "{{password}}") return url;
  return url.substr(0, sep + 1) + "[hidden]" + url.substr(at);
}

// A copy of a configuration map fit for printing: passwords hidden unless asked for, that of
// the "password" key and the one inside "connection_url".
std::string ShowConfig(const configmap::ConfigMap& map, bool show_secrets) {
  if (!map) return "null";
  nlohmann::json copy = *map;
  if (!show_secrets && copy.is_object()) {
    for (auto& [k, v] : copy.items()) {
      if (!v.is_string()) continue;
      if (k == "password" && !v.get<std::string>().empty()) v = "[hidden]";
      if (k == "connection_url") v = MaskConnectionURL(v.get<std::string>());
    }
  }
  return copy.dump();
}

}  // namespace host
