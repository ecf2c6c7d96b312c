// Session settings and the two ways to start a multiplexer session over a connection.
//
// `Server` and `Client` start a session as the server or client end of `conn` (the session then
// owns closing it) and return it running; they fail only with the error of `VerifyConfig`, and
// then leave `conn` untouched. An absent config means `DefaultConfig()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "helper/fault/error.h"
#include "helper/iox/writer.h"
#include "muxer/conn.h"

namespace muxer {

class Session;

// A line logger: receives one message per call, without a trailing newline; it must be safe
// to call from several threads at once.
using LogFunc = std::function<void(std::string_view)>;

struct Config {
  // Capacity of the queue of inbound streams waiting to be accepted; also how many outbound
  // streams may be opened and not yet acknowledged.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
  // The longest wait to queue a frame, to see it written, or to get a ping's answer.
  std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(10);
  // The largest receive window a stream grants its peer; at least 262144.
  uint32_t MaxStreamWindowSize = 262144;
  // The most streams open at once, both directions together; a stream the peer opens beyond
  // it is refused with a reset. Each open stream may buffer up to MaxStreamWindowSize bytes,
  // so this also bounds the memory a peer can make the session hold.
  int max_streams = 1024;
  // Exactly one of these is set. LogOutput: where log lines go, each starting with the local
  // date and time. Logger: receives each message instead.
  std::shared_ptr<iox::Writer> LogOutput;
  LogFunc Logger;
};

// The defaults; LogOutput is `DefaultLogOutput()`.
Config DefaultConfig();

// Standard error, reached through the process-wide plain line logger (so that its output can be
// redirected for the whole process in one place).
std::shared_ptr<iox::Writer> DefaultLogOutput();

// Checks a config; the first failing rule gives its error.
fault::Error VerifyConfig(const Config& config);

fault::Result<std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                               std::optional<Config> config = std::nullopt);
fault::Result<std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                               std::optional<Config> config = std::nullopt);

}  // namespace muxer
