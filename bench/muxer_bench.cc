// Throughput of the stream multiplexer over a Unix socket pair.
//
// BM_RawSocketPair is the floor: the same bytes through the bare socket pair. BM_OneStream moves
// the same amount through one multiplexed stream and reports its throughput as a fraction of
// the floor's ("of_raw"), measured in the same run. BM_HundredStreams moves 1 MiB on each of
// 100 streams at once.
//
// BM_RawRequestReply is the floor of a round trip: 64 bytes one way and 64 back through the bare
// socket pair, one thread at each end. BM_StreamRequestReply makes the same round trip over one
// multiplexed stream and reports its time as a multiple of the floor's ("x_raw"), again from
// the same run (run with --benchmark_enable_random_interleaving=true so that both see the same
// machine).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "muxer/mux.h"
#include "muxer/session.h"
#include "muxer/stream.h"

namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kChunk = 64 << 10;  // the 100-stream case

constexpr size_t kRequestSize = 64;

// The floor's throughput by chunk size, and its round-trip time, from this run.
std::mutex raw_mu;
std::map<size_t, double> raw_bytes_per_second;
double raw_round_trip_seconds = 0;

muxer::Config QuietConfig(uint32_t window = muxer::kInitialStreamWindow) {
  muxer::Config c = muxer::DefaultConfig();
  c.MaxStreamWindowSize = window;
  c.EnableKeepAlive = false;
  c.LogOutput = nullptr;
  c.Logger = [](std::string_view) {};
  return c;
}

void BM_RawSocketPair(benchmark::State& state) {
  // Hides the file-level constant of the same name: here the chunk is the benchmark's argument,
  // 65536 or 1048576.
  const size_t kChunk = static_cast<size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::vector<char> out(kChunk, 'x');
  std::vector<char> in(kChunk);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Writing needs its own thread, because the socket buffer holds far less than 256 MiB and a
    // lone thread would block in write with nobody reading.
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < kTotal) {
        // A write may take fewer bytes than offered, so the loop advances by n. The min clips the
        // last chunk, so exactly kTotal bytes are sent.
        ssize_t n = ::write(fds[0], out.data(), std::min(kChunk, kTotal - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    size_t got = 0;
    while (got < kTotal) {
      ssize_t n = ::read(fds[1], in.data(), in.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  std::lock_guard<std::mutex> lock(raw_mu);
  // The library may call this function several times with growing iteration counts; the last
  // call's figure stays. For example, 4 iterations in 1 second store 1073741824 bytes per second.
  raw_bytes_per_second[kChunk] = static_cast<double>(state.iterations() * kTotal) / seconds;
}
// Real time is used because much of the work happens on the writer thread, which the main thread's
// CPU time would not include.
BENCHMARK(BM_RawSocketPair)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Reads exactly `buf.size()` bytes from `fd`; false at end of input or on an error.
bool ReadFull(int fd, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::span<const char> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + sent, buf.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void BM_RawRequestReply(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([&] {
    char buf[kRequestSize];
    while (ReadFull(fds[1], buf) && WriteAll(fds[1], buf)) {
    }
  });
  char out[kRequestSize] = {'x'};
  char in[kRequestSize];
  bool ok = true;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!WriteAll(fds[0], out) || !ReadFull(fds[0], in)) {
      ok = false;
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::shutdown(fds[0], SHUT_RDWR);  // ends the echo thread
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  if (!ok) {
    state.SkipWithError("round trip failed");
    return;
  }
  std::lock_guard<std::mutex> lock(raw_mu);
  raw_round_trip_seconds = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RawRequestReply)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

struct SessionPair {
  std::shared_ptr<muxer::Session> client;
  std::shared_ptr<muxer::Session> server;
};

bool MakePair(SessionPair& p, uint32_t window = muxer::kInitialStreamWindow) {
  auto conns = muxer::SocketPair();
  if (!conns.ok()) return false;
  auto c = muxer::Client(conns->first, QuietConfig(window));
  auto s = muxer::Server(conns->second, QuietConfig(window));
  if (!c.ok() || !s.ok()) return false;
  p.client = *c;
  p.server = *s;
  return true;
}

// Writes `total` bytes on `w` and reads them all on `r`; true when every byte arrived.
bool MoveBytes(muxer::Stream& w, muxer::Stream& r, size_t total, size_t chunk) {
  std::thread writer([&] {
    std::vector<char> out(chunk, 'x');
    size_t sent = 0;
    while (sent < total) {
      auto res = w.Write(std::span<const char>(out.data(), std::min(chunk, total - sent)));
      sent += res.n;
      if (res.err) break;
    }
    (void)w.Close();  // always succeeds; the reader counts what arrived
  });
  std::vector<char> in(chunk);
  size_t got = 0;
  for (;;) {
    auto res = r.Read(std::span<char>(in.data(), in.size()));
    got += res.n;
    if (res.err) break;
  }
  writer.join();
  (void)r.Close();  // always succeeds
  return got == total;
}

void BM_OneStream(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const auto window = static_cast<uint32_t>(state.range(1));
  SessionPair p;
  if (!MakePair(p, window)) {
    state.SkipWithError("session");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto w = p.client->OpenStream();
    auto r = p.server->AcceptStream();
    if (!w.ok() || !r.ok() || !MoveBytes(**w, **r, kTotal, chunk)) {
      state.SkipWithError("transfer failed");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  std::lock_guard<std::mutex> lock(raw_mu);
  if (raw_bytes_per_second[chunk] > 0 && seconds > 0) {
    double mux = static_cast<double>(state.iterations() * kTotal) / seconds;
    state.counters["of_raw"] = mux / raw_bytes_per_second[chunk];
  }
}
BENCHMARK(BM_OneStream)
    ->ArgNames({"chunk", "window"})
    ->ArgsProduct({{64 << 10, 1 << 20}, {262144, 16 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Reads exactly `buf.size()` bytes from a stream; false on an error first.
bool ReadFull(muxer::Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = s.Read(buf.subspan(got));
    got += res.n;
    if (res.err && got < buf.size()) return false;
  }
  return true;
}

void BM_StreamRequestReply(benchmark::State& state) {
  SessionPair p;
  if (!MakePair(p)) {
    state.SkipWithError("session");
    return;
  }
  auto c = p.client->OpenStream();
  auto s = p.server->AcceptStream();
  if (!c.ok() || !s.ok()) {
    state.SkipWithError("open");
    return;
  }
  muxer::Stream& client = **c;
  muxer::Stream& server = **s;
  std::thread echo([&] {
    char buf[kRequestSize];
    while (ReadFull(server, buf) && !server.Write(buf).err) {
    }
  });
  char out[kRequestSize] = {'x'};
  char in[kRequestSize];
  bool ok = true;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (client.Write(out).err || !ReadFull(client, in)) {
      ok = false;
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)client.Close();  // always succeeds; the echo thread ends at end of input
  echo.join();
  (void)server.Close();  // always succeeds
  if (!ok) {
    state.SkipWithError("round trip failed");
    return;
  }
  std::lock_guard<std::mutex> lock(raw_mu);
  if (raw_round_trip_seconds > 0) {
    state.counters["x_raw"] =
        seconds / static_cast<double>(state.iterations()) / raw_round_trip_seconds;
  }
}
BENCHMARK(BM_StreamRequestReply)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_HundredStreams(benchmark::State& state) {
  constexpr int kStreams = 100;
  constexpr size_t kEach = 1 << 20;
  SessionPair p;
  if (!MakePair(p)) {
    state.SkipWithError("session");
    return;
  }
  for (auto _ : state) {
    std::vector<std::shared_ptr<muxer::Stream>> writers, readers;
    for (int i = 0; i < kStreams; ++i) {
      auto w = p.client->OpenStream();
      auto r = p.server->AcceptStream();
      if (!w.ok() || !r.ok()) {
        state.SkipWithError("open");
        return;
      }
      writers.push_back(*w);
      readers.push_back(*r);
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] {
        if (MoveBytes(*writers[i], *readers[i], kEach, kChunk)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    if (ok != kStreams) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreams * kEach));
}
BENCHMARK(BM_HundredStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
