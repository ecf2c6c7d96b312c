// Small synchronisation and buffering pieces of the multiplexer. Internal to the package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/conn.h"

namespace muxer {

using Clock = std::chrono::steady_clock;

// A wake-up signal with room for one pending wake-up: `Notify` while one is pending is dropped,
// and a `Notify` that comes before the waiter reaches `Wait` is not lost. Thread-safe. `Notify`
// takes no lock and makes no system call unless a waiter is asleep.
class Signal {
 public:
  void Notify();
  // Waits for a wake-up (consuming it) until `deadline`, if given. True when woken; a pending
  // wake-up wins over a deadline that has already passed.
  bool Wait(std::optional<Clock::time_point> deadline);

 private:
  std::atomic<bool> pending_{false};
  std::atomic<int> sleepers_{0};  // waiters that found nothing pending and may be asleep
  locks::Mutex mu_;               // lets a notifier wake a sleeper that is about to wait
  locks::CondVar cv_;
};

// A growable ring of bytes: appended at the back, consumed at the front. Not thread-safe: the
// owner's lock guards every call. The one appender may fill reserved room without that lock,
// because nothing but `Reserve` moves or frees the storage and `Read` moves only the front, so
// the reserved room stays where it is until `Commit`.
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t capacity);
  size_t Len() const { return len_; }
  // Room for `n` more bytes at the back, in two pieces (the second is empty unless the room
  // wraps around the end of the storage). Fill both, then call `Commit`. Growing moves the
  // bytes held, so no other reservation may be outstanding.
  std::pair<std::span<char>, std::span<char>> Reserve(size_t n);
  // Ends the reservation, keeping its first `n` bytes (0 drops it).
  void Commit(size_t n);
  bool Reserved() const { return reserved_ > 0; }
  // Moves up to `dst.size()` bytes out of the front; returns the count.
  size_t Read(std::span<char> dst);

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_;
  size_t head_ = 0;      // offset of the first byte held
  size_t len_ = 0;       // bytes held
  size_t reserved_ = 0;  // bytes reserved after them
};

// Reads a connection through a 4096-byte buffer. Used by one thread at a time.
class BufReader {
 public:
  explicit BufReader(Conn* conn) : conn_(conn) {}
  // Reads exactly `dst.size()` bytes; a connection that ends early gives its error (`ErrEOF`
  // when nothing at all was read, "unexpected end of input" after a part).
  fault::Error ReadFull(std::span<char> dst);
  // Reads and drops exactly `n` bytes.
  fault::Error Discard(size_t n);
  // Moves some bytes into `dst` (not empty): buffered ones when there are any, else those of one
  // read of the connection, which goes straight into `dst` (what comes after lands in the
  // buffer). Returns the count, 0 with the connection's error (`ErrEOF` at its end).
  IoResult ReadSome(std::span<char> dst);

  // The bytes read from the connection and not yet consumed.
  std::span<const char> Buffered() const { return {buf_ + begin_, end_ - begin_}; }
  static constexpr size_t kCapacity = 4096;
  // Reads once more from the connection, after the bytes already buffered. A failure is kept
  // and given by the read that would have needed those bytes, so that it is reported exactly
  // where it would have been without this read. False when nothing new was read.
  bool FillMore();

 private:
  fault::Error fill();

  Conn* conn_;
  char buf_[kCapacity];
  size_t begin_ = 0;
  size_t end_ = 0;
  fault::Error held_err_;  // from FillMore, given once the buffered bytes are used up
};

// "unexpected end of input": a connection ended inside a frame.
extern const fault::Error ErrUnexpectedEOF;

}  // namespace muxer
