// Connect identifiers as the client reads them: Easy Connect
// (`[[tcp|tcps]://]host[:port][/service][?name=value&...]`) and `(DESCRIPTION=...)` descriptors,
// read far enough to find the address and service and the connect timeouts. A TNS alias is
// taken as it is. Pure functions; no state.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct ConnectId {
  // The texts by which the state's `connect` and `unreachable` lists may name the identifier:
  // the whole text, then its address/service part (Easy Connect: the text before "?";
  // descriptor: "host:port/service", and "host/service" on the default port 1521).
  std::vector<std::string> names;
  std::string host;  // the first address's host, when one is given
  // CONNECT_TIMEOUT and TRANSPORT_CONNECT_TIMEOUT in milliseconds, when given and readable.
  std::optional<long> connect_timeout_ms;
  std::optional<long> transport_connect_timeout_ms;
};

ConnectId ParseConnectId(std::string_view text);

// How long a connect to an address that never answers waits before ORA-12170: the smaller of
// the identifier's timeouts, else the TCP connect's 60 s.
long ConnectWaitMs(const ConnectId& id);

// Whether `list` (a JSON array of texts, or anything else: no) names the identifier. With
// `by_host` a bare host name counts too.
bool NamedIn(const nlohmann::json& list, const ConnectId& id, bool by_host);

// A timeout value of a connect string: seconds ("10", "2.5") or, from 19c, milliseconds
// ("1500ms"); null when it is neither.
std::optional<long> TimeoutMs(std::string_view value);

}  // namespace standin
