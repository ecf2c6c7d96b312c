// The HTTP/2 guard in front of the plugin's gRPC server.
//
// The gRPC library we link holds a peer to its stream limit only once the peer has acknowledged
// the server's SETTINGS, and keeps reading (and queueing answers) while a peer leaves those
// answers unread; so one local peer could make the plugin hold gigabytes. The guard stands
// between every accepted connection and gRPC: it ends TLS itself (when the server has a TLS
// configuration) and relays the plain HTTP/2 bytes to gRPC over a socket pair, reading each
// frame's header on the way in both directions, and holds every connection to fixed limits
// whatever the peer sends, acknowledged or not:
//  - at most `kH2GuardMaxConnections` connections at once; one more is closed when accepted;
//  - at most `kH2GuardMaxStreams` streams open at once (opened by the peer and not yet ended
//    by a RST_STREAM from either side or by the server's END_STREAM);
//  - a header block (HEADERS and its CONTINUATION frames) of at most `kH2GuardMaxHeaderBlock`
//    bytes;
//  - at most `kH2GuardBufferBytes` relayed bytes waiting in each direction, and at most
//    `kH2GuardMaxUnanswered` PING and SETTINGS frames relayed to gRPC that it has not answered
//    yet: the guard stops reading from the peer while the peer leaves what it was sent unread (a
//    PING or SETTINGS flood cannot pile up answers in gRPC), and from gRPC while the peer is slow
//    to read;
//  - a TLS handshake must end within `kH2GuardHandshakeLimit`.
// A peer beyond a limit is sent GOAWAY (ENHANCE_YOUR_CALM) where the byte stream allows it, and
// the connection is closed on both sides, which makes gRPC drop every call it held. Memory freed
// after a connection ends is handed back to the system (malloc_trim).
//
// The guard never drops or changes a frame it relays: the HPACK state of both ends stays in step,
// and a peer within the limits sees gRPC's own behaviour (which stays the first to refuse a
// stream beyond its acknowledged limit).
//
// One thread, started by `Start` and joined by `Stop` or the destructor, does all relaying;
// `Admit` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "pluginframework/listener.h"
#include "pluginframework/tls_config.h"

namespace plugin {

// The plugin serves one host, over one or two connections (the plugin's and a broker's).
inline constexpr int kH2GuardMaxConnections = 8;
// Twice the stream limit the server announces, so that gRPC stays the one to refuse the streams
// a peer opens past that limit once acknowledged (its refusals cross the guard's count in flight).
inline constexpr size_t kH2GuardMaxStreams = 200;
// Far above gRPC's limit on a call's header list (8 KiB, decoded); HPACK only shrinks it.
inline constexpr size_t kH2GuardMaxHeaderBlock = 64u << 10;
inline constexpr size_t kH2GuardBufferBytes = 256u << 10;
// A host has one or two in flight (its SETTINGS, a keepalive PING).
inline constexpr int64_t kH2GuardMaxUnanswered = 256;
inline constexpr std::chrono::seconds kH2GuardHandshakeLimit{20};

class H2Guard {
 public:
  // A guard that ends TLS with `tls` (TLS 1.2 or later, the peer's certificate checked as the
  // configuration says, ALPN "h2"), or relays plain bytes when it is empty.
  static fault::Result<std::unique_ptr<H2Guard>> Start(const std::optional<TLSConfig>& tls);
  ~H2Guard();
  H2Guard(const H2Guard&) = delete;
  H2Guard& operator=(const H2Guard&) = delete;

  // Takes an accepted connection and returns the descriptor to hand to gRPC (plain HTTP/2), or
  // an error when the connection is refused (too many at once, or the guard has stopped); the
  // connection is closed then.
  fault::Result<UniqueFd> Admit(UniqueFd conn);
  // Closes every connection and joins the relaying thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit H2Guard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::thread thread_;  // the relaying loop; joined by Stop
};

}  // namespace plugin
