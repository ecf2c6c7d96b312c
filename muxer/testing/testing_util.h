// Test helpers: a hand-driven peer that speaks raw frames, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/locks/locks.h"
#include "muxer/frame.h"
#include "muxer/mux.h"
#include "muxer/session.h"
#include "muxer/stream.h"

namespace muxer::testing {

// Collects log lines; lets a test wait for one.
class LogCapture {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      locks::MutexLock lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // True once a line containing `text` has been logged (waits up to 10 s).
  bool WaitFor(const std::string& text) {
    locks::UniqueLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return HasLocked(text); });
  }
  bool Has(const std::string& text) {
    locks::MutexLock lock(mu_);
    return HasLocked(text);
  }
  std::vector<std::string> Lines() {
    locks::MutexLock lock(mu_);
    return lines_;
  }

 private:
  bool HasLocked(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  locks::Mutex mu_;
  locks::CondVar cv_;
  std::vector<std::string> lines_;
};

// A config for tests: no keep-alive, logs captured.
inline Config TestConfig(LogCapture& log) {
  Config c = DefaultConfig();
  c.EnableKeepAlive = false;
  c.LogOutput = nullptr;
  c.Logger = log.Func();
  return c;
}

// The raw end of a socket pair: writes and reads frames byte by byte. Reads give up after 10 s
// so that a broken implementation fails instead of hanging.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }

  // Writes all bytes; false when the other end is gone.
  bool SendRaw(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool Send(const Header& h, const std::string& payload = "") {
    auto raw = h.Encode();
    return SendRaw(raw.data(), raw.size()) && SendRaw(payload.data(), payload.size());
  }

  // Reads exactly n bytes; fewer on EOF or time-out.
  std::string RecvBytes(size_t n) {
    std::string out;
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t k = ::read(fd_, out.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }
  // The next 12 header bytes, exactly as written.
  std::string RecvHeaderBytes() { return RecvBytes(kHeaderSize); }
  Header Recv() {
    std::string raw = RecvHeaderBytes();
    EXPECT_EQ(raw.size(), kHeaderSize) << "no frame arrived";
    if (raw.size() != kHeaderSize) return Header{0xff, 0xff, 0, 0, 0};
    return Header::Decode(reinterpret_cast<const uint8_t*>(raw.data()));
  }
  // True when nothing arrives within `ms` (used only to check that something did not happen).
  bool QuietFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  // True when the other end has closed (after draining what is left).
  bool AtEOF() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t k = ::read(fd_, buf, sizeof(buf));
      if (k <= 0) return true;
    }
  }

 private:
  int fd_;
};

// The 12 wire bytes of a header, for byte-for-byte comparison.
inline std::string Wire(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  auto raw = MakeHeader(type, flags, id, length).Encode();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

inline std::string ReadAll(Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    IoResult r = s.Read(std::span<char>(buf, sizeof(buf)));
    out.append(buf, r.n);
    if (r.err) {
      EXPECT_EQ(r.err, ErrEOF);
      break;
    }
  }
  return out;
}

inline fault::Error WriteString(Stream& s, const std::string& data) {
  return s.Write(std::span<const char>(data.data(), data.size())).err;
}

}  // namespace muxer::testing
