/*
 * Turns the line a plugin prints into a Handshake or into one error text. ParseHandshake trims the
 * line, cuts it at the bars and passes the fields from left to right through the check functions,
 * each of which can stop the parse with its own error. The helpers keep no state: a Handshake is
 * filled in along the way and returned only when the last check, that of the protocol, has passed.
 */
#include "pluginframework/handshake_line.h"

#include <algorithm>

#include "absl/strings/str_join.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"

namespace plugin {
namespace {

// "[a b c]"
template <typename T>
std::string BracketList(const std::vector<T>& items) {
  return "[" + absl::StrJoin(items, " ") + "]";
}

// At most six fields: the sixth keeps any further "|".
std::vector<std::string> SplitFields(const std::string& line) {
  // Never ends up empty: an empty line gives one empty field. A trailing bar gives an empty last
  // field, so "1|4|unix|/tmp/x|" has five fields and not four. In "1|4|unix|/tmp/x|grpc|a|b" the
  // first five bars are cut and "a|b" is left whole.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 5) {
    size_t bar = line.find('|', start);
    if (bar == std::string::npos) break;
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

fault::Error CheckCoreVersion(const std::string& field) {
  auto core = parseutil::ParseInt32(field);
  if (!core.ok()) {
    return fault::Errorf("Error parsing core protocol version: %s", core.error().Text());
  }
  if (*core != kCoreProtocolVersion) {
    return fault::Errorf(
        "Incompatible core API version with plugin. Plugin version: %s, Core version: %d\n\nTo "
        "fix this, the plugin usually only needs to be recompiled.\nPlease report this to the "
        "plugin author.",
        field, kCoreProtocolVersion);
  }
  return {};
}

fault::Result<int> ParseVersion(const std::string& field, const std::vector<int>& accepted) {
  auto version = parseutil::ParseInt32(field);
  if (!version.ok()) {
    return fault::Errorf("Error parsing protocol version %s: %s", strutil::Quote(field),
                         version.error().Text());
  }
  if (std::find(accepted.begin(), accepted.end(), *version) == accepted.end()) {
    return fault::Errorf(
        "Incompatible API version with plugin. Plugin version: %d, Client versions: %s", *version,
        BracketList(accepted));
  }
  return *version;
}

fault::Error ParseAddress(const std::string& network, const std::string& address, Handshake& out) {
  if (network == "unix") {
    out.addr = NetAddr{"unix", address};
    return {};
  }
  if (network != "tcp") return fault::Errorf("Unknown address type: %s", network);
  // The last colon divides host and port, as an IPv6 host has colons itself: "[::1]:80" gives
  // "[::1]" and "80". The port is not checked and may be empty.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fault::Errorf("address %s: missing port in address", address);
  }
  out.host = address.substr(0, colon);
  out.port = address.substr(colon + 1);
  // The size test comes first because front and back need a non-empty string. The brackets go from
  // host only; addr keeps the address as written.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.addr = NetAddr{"tcp", address};
  return {};
}

}  // namespace

fault::Result<Handshake> ParseHandshake(std::string_view raw, const HandshakeAcceptance& accept) {
  const std::string line(strutil::TrimASCIISpace(raw));
  const std::vector<std::string> parts = SplitFields(line);
  if (parts.size() < 4) {
    return fault::Errorf(
        "Unrecognized remote plugin message: %s\n\nThis usually means that the plugin is either "
        "invalid or simply\nneeds to be recompiled to support the latest protocol.",
        line);
  }
  if (fault::Error err = CheckCoreVersion(parts[0])) return err;
  Handshake out;
  auto version = ParseVersion(parts[1], accept.versions);
  if (!version.ok()) return version.error();
  out.version = *version;
  if (fault::Error err = ParseAddress(parts[2], parts[3], out)) return err;
  // Only a missing field means net/rpc. An empty one stays empty and is looked up like any other
  // name.
  out.protocol = parts.size() >= 5 ? parts[4] : kProtocolNetRPC;
  if (std::find(accept.protocols.begin(), accept.protocols.end(), out.protocol) ==
      accept.protocols.end()) {
    return fault::Errorf("Unsupported plugin protocol %s. Supported: %s",
                         strutil::Quote(out.protocol), BracketList(accept.protocols));
  }
  return out;
}

}  // namespace plugin
