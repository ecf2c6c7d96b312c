// Proxy selection from the standard environment variables.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "httpclient/http.h"
#include "httpclient/internal/url.h"

namespace httpclient {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct IP {
  int family = 0;  // AF_INET or AF_INET6, 0 = not an address
  unsigned char bytes[16] = {};
};

IP ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  if (ip.family == AF_INET6) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip.bytes, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.bytes, kMapped, 12) == 0 && ip.bytes[12] == 127;
  }
  return false;
}

bool PrefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

struct NoProxy {
  bool all = false;
  struct CIDR {
    IP net;
    int bits;
  };
  std::vector<CIDR> cidrs;
  struct HostRule {
    std::string host;  // lower case; a leading "." matches subdomains only
    std::string port;  // empty = any
    bool is_ip = false;
  };
  std::vector<HostRule> hosts;

  explicit NoProxy(const std::string& value) {
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      std::string entry = Lower(Trim(std::string_view(value).substr(pos, comma - pos)));
      pos = comma + 1;
      if (entry.empty()) continue;
      if (entry == "*") {
        all = true;
        continue;
      }
      if (size_t slash = entry.find('/'); slash != std::string::npos) {
        IP net = ParseIP(entry.substr(0, slash));
        int bits = std::atoi(entry.c_str() + slash + 1);
        int max = net.family == AF_INET ? 32 : 128;
        if (net.family != 0 && bits >= 0 && bits <= max) cidrs.push_back({net, bits});
        continue;
      }
      HostRule rule;
      std::string host = entry;
      if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos) {
          if (close + 1 < host.size() && host[close + 1] == ':') rule.port = host.substr(close + 2);
          host = host.substr(1, close - 1);
        }
      } else if (size_t colon = host.rfind(':');
                 colon != std::string::npos && host.find(':') == colon) {
        rule.port = host.substr(colon + 1);
        host = host.substr(0, colon);
      }
      rule.is_ip = ParseIP(host).family != 0;
      if (host.size() > 2 && host.compare(0, 2, "*.") == 0) host = host.substr(1);
      rule.host = host;
      hosts.push_back(rule);
    }
  }

  bool Bypass(const std::string& host, const std::string& port) const {
    if (all) return true;
    IP ip = ParseIP(host);
    for (const auto& c : cidrs) {
      if (ip.family != 0 && PrefixMatch(c.net, c.bits, ip)) return true;
    }
    for (const auto& r : hosts) {
      if (!r.port.empty() && r.port != port) continue;
      if (r.is_ip) {
        if (ip.family != 0 && ParseIP(r.host).family == ip.family &&
            std::memcmp(ParseIP(r.host).bytes, ip.bytes, 16) == 0) {
          return true;
        }
        continue;
      }
      if (r.host.front() == '.') {
        if (host.size() > r.host.size() &&
            host.compare(host.size() - r.host.size(), r.host.size(), r.host) == 0) {
          return true;
        }
        continue;
      }
      if (host == r.host) return true;
      if (host.size() > r.host.size() + 1 && host[host.size() - r.host.size() - 1] == '.' &&
          host.compare(host.size() - r.host.size(), r.host.size(), r.host) == 0) {
        return true;
      }
    }
    return false;
  }
};

std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = Env(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  bool cgi = !Env("REQUEST_METHOD").empty();
  std::string http_proxy = cgi ? Env("http_proxy") : FirstSet({"HTTP_PROXY", "http_proxy"});
  std::string https_proxy = FirstSet({"HTTPS_PROXY", "https_proxy"});
  auto no_proxy = std::make_shared<const NoProxy>(FirstSet({"NO_PROXY", "no_proxy"}));
  auto normalise = [](std::string proxy) {
    if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
  };
  http_proxy = normalise(http_proxy);
  https_proxy = normalise(https_proxy);
  return [http_proxy, https_proxy, no_proxy](const HTTPRequest& req) -> fault::Result<std::string> {
    auto parts = internal::SplitURL(req.url);
    if (!parts.ok()) return std::string();
    const std::string& proxy = parts->scheme == "https"  ? https_proxy
                               : parts->scheme == "http" ? http_proxy
                                                         : std::string();
    if (proxy.empty()) return std::string();
    std::string host = Lower(parts->host);
    if (host == "localhost" || IsLoopback(ParseIP(host))) return std::string();
    if (no_proxy->Bypass(host, parts->port)) return std::string();
    auto check = internal::SplitURL(proxy);
    if (!check.ok()) {
      return fault::Errorf("invalid proxy address \"%s\": %s", RedactURL(proxy),
                           check.error().Text());
    }
    return proxy;
  };
}

}  // namespace httpclient
