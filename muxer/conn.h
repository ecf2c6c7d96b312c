// The byte connection a session runs over, and its file-descriptor implementation.
//
// `Conn` has the semantics of a blocking stream socket: `Read` returns at least one byte or an
// error (`ErrEOF` at end of input), `Write` writes all bytes or fails, `Close` ends the
// connection and unblocks any `Read` or `Write` in progress on another thread. Implementations
// are safe for one reader, one writer and any number of closers at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/addr.h"

namespace muxer {

// The outcome of a read or write: the bytes moved and the error, if any (both may be set).
struct IoResult {
  size_t n = 0;
  fault::Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
  virtual IoResult Write(std::span<const char> buf) = 0;
  // Writes `first` and then `second`, as one write where the connection can.
  virtual IoResult WriteV(std::span<const char> first, std::span<const char> second);
  // Reads into `first` and then, once it is full, into `second`, as one read where the
  // connection can; like `Read`, at least one byte or an error. The default fills `first` only.
  virtual IoResult ReadV(std::span<char> first, std::span<char> second);
  virtual fault::Error Close() = 0;

  // What `WaitReadable` saw.
  enum class Readiness {
    kReadable,  // a Read would not block: bytes, end of input, an error, or a closed connection
    kWoken,     // `wake_fd` became readable
    kTimeout,   // `deadline` passed
  };
  // Whether `WaitReadable` really waits. When it does not, `WaitReadable` returns kReadable at
  // once and only `Read` waits.
  virtual bool CanWaitReadable() const { return false; }
  // Waits until a Read would not block, `wake_fd` (when not -1) is readable, or `deadline` (when
  // set) passes, without reading anything. Safe alongside a writer and closers, like `Read`.
  virtual Readiness WaitReadable(int wake_fd,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
  // For the one thread that watches for input on behalf of others (a session's receive thread):
  // waits, without reading, until input arrives while the watch is not paused, `wake_fd` (when
  // not -1) is readable, `deadline` (when set) passes, or the connection is closed. While another
  // thread reads the connection itself it pauses the watch (`PauseWatch(true)`), so that its input
  // does not wake the watcher, and resumes it afterwards; a close or a failed connection may still
  // end the wait. False when the watch cannot be paused (any more): a watcher waiting now must then
  // be woken through its `wake_fd`, and from then on input always ends its wait. The defaults wait
  // as `WaitReadable` does and never pause.
  virtual Readiness WaitWatched(int wake_fd,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    return WaitReadable(wake_fd, deadline);
  }
  virtual bool PauseWatch(bool /*paused*/) { return false; }
  // The connection's own addresses, when it has them.
  virtual std::optional<Addr> LocalAddr() const { return std::nullopt; }
  virtual std::optional<Addr> RemoteAddr() const { return std::nullopt; }
};

// A connection over a stream socket (Unix or TCP) or any other file descriptor, which it owns.
//
// `Close` shuts the socket down (waking a blocked reader or writer at once, and a paused watch)
// and closes the descriptor as soon as no read, write or wait is running on it, so that a
// descriptor number is never reused under a running call. The destructor closes it too. Writes
// never raise SIGPIPE.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::span<const char> buf) override;
  IoResult WriteV(std::span<const char> first, std::span<const char> second) override;
  IoResult ReadV(std::span<char> first, std::span<char> second) override;
  fault::Error Close() override;
  bool CanWaitReadable() const override { return true; }
  Readiness WaitReadable(int wake_fd,
                         std::optional<std::chrono::steady_clock::time_point> deadline) override;
  Readiness WaitWatched(int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> deadline) override;
  bool PauseWatch(bool paused) override;
  std::optional<Addr> LocalAddr() const override;
  std::optional<Addr> RemoteAddr() const override;

 private:
  bool enter();  // false when closed
  void leave();

  const int fd_;
  const bool is_socket_;
  const std::optional<Addr> local_addr_;
  const std::optional<Addr> remote_addr_;
  // An epoll set holding `fd_`, whose interest in input `PauseWatch` turns off and on; -1 when
  // the descriptor cannot be watched that way (`WaitWatched` then polls the descriptor itself).
  const int watch_fd_;
  locks::Mutex mu_;
  int active_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool watch_works_ ABSL_GUARDED_BY(mu_);  // watch_fd_ is used (until a change of it fails)
  bool watch_paused_ ABSL_GUARDED_BY(mu_) = false;
  bool fd_closed_ = false;
};

// Makes a connected pair of Unix stream sockets, each end owned by an FdConn.
fault::Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> SocketPair();

}  // namespace muxer
