// The handshake line as the host reads it: the one line a plugin prints on its standard output
// once it serves,
//
//   CORE-VERSION|VERSION|NETWORK|ADDRESS[|PROTOCOL[|SERVER-CONFIGURATION]]
//
// with white space around it ignored, PROTOCOL "netrpc" when absent, and the server's
// configuration (everything after the fifth "|") left to the protocol client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helper/fault/error.h"
#include "pluginframework/listener.h"
#include "pluginframework/plugin.h"

namespace plugin {

// What the host accepts; errors list both in the order given.
struct HandshakeAcceptance {
  std::vector<int> versions;
  std::vector<Protocol> protocols;
};

struct Handshake {
  int version = 0;  // one of the accepted versions
  NetAddr addr;     // "unix" and a socket path, or "tcp" and "host:port"
  Protocol protocol;
  // For "tcp": the address's host (an IPv6 literal without its brackets) and port.
  std::string host, port;
};

// Parses one line and checks it against `accept`; touches nothing else (a "tcp" address is not
// looked up). The first fault found is the error, in this order: the line's shape, the core
// version, the version, the address, the protocol.
fault::Result<Handshake> ParseHandshake(std::string_view line, const HandshakeAcceptance& accept);

}  // namespace plugin
