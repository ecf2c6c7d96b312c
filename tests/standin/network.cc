/*
 * Turns a connect identifier into the spellings it may be listed under, a host and optional
 * timeouts, and answers questions about the result. ParseConnectId keeps the raw text and passes
 * it to the descriptor or the easy-connect parser, which add further spellings. NamedIn then
 * compares these with a JSON list, and ConnectWaitMs reduces the timeouts to one wait. Calls share
 * no state; everything is held in the ConnectId.
 */
#include "tests/standin/network.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace standin {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of the first `(name = value)` of a descriptor, at any depth; names compare without
// case, spaces around the parts are dropped.
std::optional<std::string> DescriptorValue(std::string_view text, std::string_view name) {
  // Lowering works byte for byte, so offsets found in `lower` also fit `text`, from which the
  // value is cut with its case intact. For HOST in "(ADDRESS=(HOST=db1))", the first parenthesis
  // yields "address" and is passed over, the second yields "host" and returns "db1".
  const std::string lower = Lower(text);
  const std::string key = Lower(name);
  for (size_t open = lower.find('('); open != std::string::npos; open = lower.find('(', open + 1)) {
    size_t eq = lower.find('=', open);
    if (eq == std::string::npos) break;
    if (Trim(std::string_view(lower).substr(open + 1, eq - open - 1)) != key) continue;
    size_t close = text.find_first_of("()", eq + 1);
    if (close == std::string::npos || text[close] != ')') continue;  // a nested list
    return std::string(Trim(text.substr(eq + 1, close - eq - 1)));
  }
  return std::nullopt;
}

void AddName(ConnectId* id, std::string name) {
  if (!name.empty() && std::find(id->names.begin(), id->names.end(), name) == id->names.end())
    id->names.push_back(std::move(name));
}

void ParseDescriptor(std::string_view text, ConnectId* id) {
  std::optional<std::string> host = DescriptorValue(text, "HOST");
  std::optional<std::string> port = DescriptorValue(text, "PORT");
  std::optional<std::string> service = DescriptorValue(text, "SERVICE_NAME");
  if (auto v = DescriptorValue(text, "CONNECT_TIMEOUT")) id->connect_timeout_ms = TimeoutMs(*v);
  if (auto v = DescriptorValue(text, "TRANSPORT_CONNECT_TIMEOUT"))
    id->transport_connect_timeout_ms = TimeoutMs(*v);
  // The timeouts are read before this return, so a descriptor without a host still keeps them.
  if (!host) return;
  id->host = *host;
  const std::string p = port.value_or("1521");
  const std::string svc = service ? "/" + *service : "";
  AddName(id, *host + ":" + p + svc);
  // The default port may be left out of a listed name: host db1 with service S gives both
  // "db1:1521/S" and "db1/S", but with port 1522 only "db1:1522/S".
  if (p == "1521") AddName(id, *host + svc);
}

void ParseEasyConnect(std::string_view text, ConnectId* id) {
  const size_t q = text.find('?');
  std::string_view base = Trim(text.substr(0, q));
  // The name without its parameters is added too; AddName drops it when it equals the raw text.
  AddName(id, std::string(base));
  if (q != std::string_view::npos) {
    std::string_view rest = text.substr(q + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = Lower(Trim(pair.substr(0, eq)));
      const std::string_view value = Trim(pair.substr(eq + 1));
      if (name == "connect_timeout") id->connect_timeout_ms = TimeoutMs(value);
      if (name == "transport_connect_timeout") id->transport_connect_timeout_ms = TimeoutMs(value);
    }
  }
  // The host: after the protocol, before the port, the service and any further host.
  std::string_view h = base;
  if (size_t scheme = h.find("//"); scheme != std::string_view::npos) h.remove_prefix(scheme + 2);
  h = h.substr(0, h.find_first_of(":/,;"));
  id->host = std::string(h);
}

}  // namespace

std::optional<long> TimeoutMs(std::string_view value) {
  std::string v = Lower(Trim(value));
  // A bare number means seconds: "1.5" gives 1500, while "500ms" gives 500.
  double scale = 1000;
  if (v.size() > 2 && v.compare(v.size() - 2, 2, "ms") == 0) {
    scale = 1;
    v = std::string(Trim(std::string_view(v).substr(0, v.size() - 2)));
  }
  // This keeps out signs, exponents and words such as "inf", which strtod would accept. Text like
  // "1.2.3" passes here but fails the end check below.
  if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || n < 0) return std::nullopt;
  return static_cast<long>(n * scale);
}

ConnectId ParseConnectId(std::string_view text) {
  ConnectId id;
  id.names.push_back(std::string(text));  // "" too: external authentication without one
  if (Lower(text).find("(description") != std::string::npos)
    ParseDescriptor(text, &id);
  else
    ParseEasyConnect(text, &id);
  return id;
}

long ConnectWaitMs(const ConnectId& id) {
  long ms = 60000;
  bool given = false;
  for (const std::optional<long>& t : {id.connect_timeout_ms, id.transport_connect_timeout_ms}) {
    if (!t) continue;
    // The first timeout given replaces the default even when it is longer, so 90000 alone stays
    // 90000; with 5000 and 3000 the result is 3000.
    ms = given ? std::min(ms, *t) : *t;
    given = true;
  }
  return ms;
}

bool NamedIn(const nlohmann::json& list, const ConnectId& id, bool by_host) {
  if (!list.is_array()) return false;
  for (const nlohmann::json& e : list) {
    if (!e.is_string()) continue;
    const std::string& s = e.get_ref<const std::string&>();
    if (std::find(id.names.begin(), id.names.end(), s) != id.names.end()) return true;
    if (by_host && !id.host.empty() && s == id.host) return true;
  }
  return false;
}

}  // namespace standin
