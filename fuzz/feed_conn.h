// A connection for the transport fuzzers: reads hand out the fuzz input, then end of input;
// writes are taken and dropped. Closing ends reads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "muxer/conn.h"
#include "muxer/frame.h"

namespace fuzz {

class FeedConn : public muxer::Conn {
 public:
  explicit FeedConn(std::string_view input) : input_(input) {}
  muxer::IoResult Read(std::span<char> buf) override {
    if (closed_.load()) return {0, muxer::ErrConnClosed};
    const size_t at = pos_.load();
    if (at >= input_.size()) return {0, muxer::ErrEOF};
    const size_t n = std::min(buf.size(), input_.size() - at);
    std::memcpy(buf.data(), input_.data() + at, n);
    pos_.store(at + n);
    return {n, {}};
  }
  muxer::IoResult Write(std::span<const char> buf) override {
    if (closed_.load()) return {0, muxer::ErrConnClosed};
    return {buf.size(), {}};
  }
  fault::Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  const std::string input_;
  std::atomic<size_t> pos_{0};  // only the one reading thread advances it
  std::atomic<bool> closed_{false};
};

}  // namespace fuzz
