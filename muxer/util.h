// Small synchronisation and buffering pieces of the multiplexer. Internal to the package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "helper/errwrap/error.h"
#include "muxer/conn.h"

namespace muxer {

using Clock = std::chrono::steady_clock;

// A wake-up signal with room for one pending wake-up: `Notify` while one is pending is dropped,
// and a `Notify` that comes before the waiter reaches `Wait` is not lost. Thread-safe.
class Signal {
 public:
  void Notify();
  // Waits for a wake-up (consuming it) until `deadline`, if given. True when woken; a pending
  // wake-up wins over a deadline that has already passed.
  bool Wait(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// A growable byte queue: bytes are appended at the back and consumed at the front. Not
// thread-safe (the owner's lock guards it).
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t capacity);
  size_t Len() const { return end_ - begin_; }
  // Room for `n` more bytes at the back; fill it, then call `Commit(n)`.
  char* Reserve(size_t n);
  void Commit(size_t n) { end_ += n; }
  // Moves up to `dst.size()` bytes out of the front; returns the count.
  size_t Read(std::span<char> dst);

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Reads a connection through a 4096-byte buffer. Used by one thread at a time.
class BufReader {
 public:
  explicit BufReader(Conn* conn) : conn_(conn) {}
  // Reads exactly `dst.size()` bytes; a connection that ends early gives its error (`ErrEOF`
  // when nothing at all was read, "unexpected EOF" after a part).
  errwrap::Error ReadFull(std::span<char> dst);
  // Reads and drops exactly `n` bytes.
  errwrap::Error Discard(size_t n);

 private:
  errwrap::Error fill();

  Conn* conn_;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// "unexpected EOF": a connection ended inside a frame.
extern const errwrap::Error ErrUnexpectedEOF;

}  // namespace muxer
