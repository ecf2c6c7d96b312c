// One ordered, reliable, flow-controlled byte stream inside a session.
//
// Thread-safety: all operations may be called from any thread. Concurrent `Write`s never
// interleave their bytes (each holds the stream's send lock for the whole call); concurrent
// `Read`s each get distinct bytes. The session's receive thread feeds the stream.
//
// Flow control: each side may send only what the other has granted; a reader grants more once
// its user has consumed at least half of `MaxStreamWindowSize`.
//
// `Read` returns buffered bytes even after the peer closed or the session shut down, then
// `ErrEOF`; after a reset it fails with `ErrConnectionReset`. A `Read` may return bytes together
// with an error (the error of granting the peer more window while the session is up). `Write` fails
// with `ErrStreamClosed` after a local close or shutdown, `ErrConnectionReset` after a reset, and
// `ErrTimeout` when its deadline passes while it waits for window.
//
// Locks: the order in which the stream's locks nest with each other and with the session's is
// stated once, in session.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/conn.h"
#include "muxer/frame.h"
#include "muxer/primitives.h"

namespace muxer {

class Session;

enum class StreamState : int {
  kInit = 0,
  kSYNSent = 1,
  kSYNReceived = 2,
  kEstablished = 3,
  kLocalClose = 4,
  kRemoteClose = 5,
  kClosed = 6,
  kReset = 7,
};

class Stream : public Conn {
 public:
  // Made only by its session.
  Stream(muxer::Session* session, std::weak_ptr<muxer::Session> session_ref, uint32_t id,
         StreamState state);
  ~Stream() override = default;

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::span<const char> buf) override;
  // Half-closes the stream (sends FIN once). Always succeeds.
  fault::Error Close() override;

  // Deadlines on the steady clock; the zero time point removes one. A new deadline applies
  // from the next wait on.
  void SetDeadline(Clock::time_point t);
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  std::optional<Addr> LocalAddr() const override;
  std::optional<Addr> RemoteAddr() const override;
  uint32_t StreamID() const { return id_; }
  // The owning session, or null once it is gone.
  std::shared_ptr<muxer::Session> Session() const { return session_ref_.lock(); }
  StreamState State();

  // Drops the receive buffer when it is empty, so that an idle stream holds no buffer memory.
  void Shrink();

 private:
  friend class muxer::Session;

  // From the thread holding the session's receive turn. `*unread`: bytes of the payload that a
  // reader holding the turn left on the connection (it never waits inside a frame beyond its
  // own bytes); the session has them read next, with `readPayload`.
  fault::Error readData(const Header& hdr, uint32_t* unread);
  fault::Error ReadPayload(uint32_t left, bool continued, uint32_t* unread);
  // The payload that was coming has arrived or will not: a waiting reader re-checks.
  void PayloadDone();
  fault::Error incrSendWindow(const Header& hdr);
  fault::Error ProcessFlags(uint16_t flags);
  // At session shutdown.
  void ForceClose();
  // Whether a waiting Read has something to act on: bytes, or a state that ends the read.
  bool ReaderHasWork();

  uint16_t SendFlags();
  fault::Error sendWindowUpdate(muxer::Session* session);
  fault::Error SendClose(muxer::Session* session);
  IoResult WriteChunk(muxer::Session* session, std::span<const char> buf);
  void NotifyBoth();

  static std::optional<Clock::time_point> LoadDeadline(const std::atomic<int64_t>& d);

  muxer::Session* const session_;                         // valid while the session's threads run
  const std::shared_ptr<std::atomic<int>> busy_readers_;  // the session's
  std::atomic<int> busy_here_{0};                         // of those, the readers of this stream
  // The last data frame was too large for the read buffer: while other readers wait for the
  // turn, this stream's readers leave receiving to the receive thread too (many streams of large
  // frames are read faster by it than by readers handing the turn around).
  std::atomic<bool> large_frames_{false};
  const std::weak_ptr<muxer::Session> session_ref_;
  const uint32_t id_;

  locks::Mutex control_hdr_mu_;  // one window-update or close frame at a time

  locks::Mutex state_mu_;
  StreamState state_ ABSL_GUARDED_BY(state_mu_);

  locks::Mutex recv_mu_;
  uint32_t recv_window_ ABSL_GUARDED_BY(recv_mu_) = kInitialStreamWindow;
  std::unique_ptr<ByteBuffer> recv_buf_ ABSL_GUARDED_BY(recv_mu_);
  bool payload_incoming_ ABSL_GUARDED_BY(recv_mu_) = false;  // a data frame's payload is coming

  locks::Mutex send_mu_;  // held for a whole Write
  std::atomic<uint32_t> send_window_{kInitialStreamWindow};

  Signal recv_notify_;
  Signal send_notify_;
  // Nanoseconds since the steady clock's epoch; 0 = none.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace muxer
