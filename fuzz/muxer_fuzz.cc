// Multiplexer frames from a peer: a server session reads the input as its connection, accepts
// the streams it opens and drains them, until the input ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/feed_conn.h"
#include "muxer/mux.h"
#include "muxer/session.h"
#include "muxer/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn =
      std::make_shared<fuzz::FeedConn>(std::string_view(reinterpret_cast<const char*>(data), size));
  muxer::Config config = muxer::DefaultConfig();
  config.EnableKeepAlive = false;
  config.LogOutput = nullptr;
  config.Logger = [](std::string_view) {};
  config.max_streams = 64;
  auto session = muxer::Server(conn, config);
  if (!session.ok()) return 0;
  // Reads every accepted stream to its end, so data frames meet a reader.
  std::thread reader([s = *session] {
    std::vector<std::thread> drains;
    for (;;) {
      auto stream = s->AcceptStream();
      if (!stream.ok()) break;
      drains.emplace_back([st = *stream] {
        char buf[4096];
        while (!st->Read(std::span<char>(buf, sizeof buf)).err) {
        }
      });
    }
    for (auto& t : drains) t.join();
  });
  (void)(*session)->CloseChan().WaitFor(std::chrono::seconds(5));
  (void)(*session)->Close();
  reader.join();
  return 0;
}
