// A multiplexer session: many ordered, flow-controlled byte streams over one connection.
//
// Thread-safety: every public operation may be called from any thread at any time.
//
// Tasks: a session runs a receive thread, a send thread, a ping-answer thread and, when enabled,
// a keep-alive thread. All of them end when the session shuts down; `Close` joins them when
// called from outside the session's own threads, and the destructor always does. The
// destructor closes the session.
//
// Sending: one thread at a time writes to the connection (it holds `writing_`), so frames are
// never interleaved, and frames go out in the order they were handed over. A sender that waits
// for its write and finds nothing queued and nobody writing writes the frame on its own thread;
// otherwise the frame is queued and the send thread writes it. The thread receiving only ever
// queues, so it never blocks in a write.
//
// Locks of the session and its streams, in the one order in which they nest (a lock is taken
// only while holding locks before it, never one after it):
//   a stream's send lock (held for a whole `Stream::Write`) → its control-header lock → its state
//   lock → its receive lock;
//   a stream's state lock → the session's stream-table lock (`stream_mu_`) → its open-slot lock
//   (`syn_mu_`) or its accept-queue lock (`accept_mu_`);
//   the session's send lock (`send_mu_`) last, after any of them, and never held while a frame
//   is written to the connection.
// The receive-turn lock (`recv_turn_mu_`) comes after a stream's send lock (a writer waiting for
// window counts itself as waiting for input under it) and before the connection's own lock (the
// watch is paused and resumed under it); the ping and shutdown locks nest with no other. `Close`
// swaps the stream table out under the stream-table lock and closes the streams only after
// releasing it.
//
// Receiving: one thread at a time reads frames from the connection (it holds the receive turn).
// Over a connection that can wait for input without reading it (`Conn::CanWaitReadable`), a
// stream reader that finds nothing to read and the turn free takes it and reads the connection
// itself until its own data (or a change of its stream's state) arrives, feeding every other
// stream on the way; its data then costs no wake-up of another thread, and the payload of its
// own stream goes straight into its buffer. It never waits past its read deadline, nor after it
// is woken: the rest of a payload it stops in, or that its buffer has no room for, is read
// first by the next holder of the turn (`partial_stream_`). It leaves to the receive thread a
// frame of another stream too large for the read buffer, and while other readers wait for the
// turn, a reader of a stream of such frames leaves receiving to it altogether.
//
// The receive thread takes the turn whenever no reader holds it, and waits for input without
// holding it, so that a reader can take it meanwhile. A reader holding the turn pauses the
// receive thread's watch for input (`Conn::PauseWatch`), so that the input it reads wakes no
// other thread, and wakes the receive thread when it leaves a failure or another stream's
// frames behind. When it leaves nothing but its own stream's data and no other thread waits
// for input (see `wantInput`), the watch stays paused for a short lease (`kReaderLease`), so
// that its next Read takes the turn straight back; the receive thread takes over when the lease
// ends. For the same reason the receive thread leaves the next frame to its stream's reader,
// under a lease, when that reader waits for the turn.
//
// Ownership: `Server`/`Client` hand out a shared session. Streams refer to it weakly: a stream
// outliving its session behaves as one whose session has shut down. The session never keeps
// itself alive, so dropping the last handle ends it.
//
// Shutdown is final and comes from `Close`, a connection failure, a protocol violation by the
// peer, or a failed keep-alive. Afterwards waiting operations fail with `ErrSessionShutdown`,
// except `AcceptStream`, which reports the error that ended the session.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/addr.h"
#include "muxer/frame.h"
#include "muxer/mux.h"
#include "muxer/primitives.h"

namespace muxer {

class Stream;
class Session;

// Starts a session; `Server` and `Client` are the public faces.
fault::Result<std::shared_ptr<Session>> NewSession(std::shared_ptr<Conn> conn,
                                                   std::optional<Config> config, bool client);

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream to the peer. Waits while `AcceptBacklog` opened streams are not yet
  // acknowledged. Fails with ErrSessionShutdown, ErrRemoteGoAway, ErrStreamsExhausted or the
  // error of sending the opening frame.
  fault::Result<std::shared_ptr<Stream>> OpenStream();
  fault::Result<std::shared_ptr<Conn>> Open();

  // Waits for the next stream the peer opened and acknowledges it. At shutdown returns the
  // error that ended the session; when `ctx` ends first, its error.
  fault::Result<std::shared_ptr<Stream>> AcceptStream();
  fault::Result<std::shared_ptr<Stream>> AcceptStream(const callctx::Context& ctx);
  fault::Result<std::shared_ptr<Conn>> Accept();

  // Shuts the session down: closes the connection, waits for the receive task, forces every
  // stream closed. Always succeeds; a second call does nothing.
  fault::Error Close();
  bool IsClosed() const;
  // A context that ends when the session shuts down.
  callctx::Context CloseChan() const { return close_ctx_; }

  // Tells the peer that this end accepts no more streams (go-away, reason 0), waiting until the
  // frame has been written. Existing streams keep working.
  fault::Error GoAway();

  // Round-trip time of a ping; ErrTimeout without an answer within ConnectionWriteTimeout.
  fault::Result<std::chrono::nanoseconds> Ping();

  // The number of live streams.
  int NumStreams();

  // The connection's addresses, or the placeholders "trelk:local" / "trelk:remote".
  muxer::Addr LocalAddr() const;
  muxer::Addr RemoteAddr() const;
  muxer::Addr Addr() const { return LocalAddr(); }

 private:
  friend class Stream;
  friend fault::Result<std::shared_ptr<Session>> NewSession(std::shared_ptr<Conn>,
                                                            std::optional<Config>, bool);

  // One entry of the send queue. The header is copied in; the body is a view of the sender's
  // bytes, which the sender keeps alive until its waiter is done. The waiter is shared so that
  // the send thread can signal it after releasing the queue lock.
  struct SendWaiter;
  struct Frame {
    std::array<uint8_t, kHeaderSize> hdr;
    const char* body = nullptr;
    size_t body_len = 0;
    std::shared_ptr<SendWaiter> waiter;  // null for queue-only sends
    bool cancelled = false;
  };
  static constexpr size_t kSendQueueCapacity = 64;

  Session(std::shared_ptr<Conn> conn, Config config, LogFunc logger, bool client);
  void start();

  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    logger_(absl::StrFormat(format, args...));
  }

  // Send path.
  fault::Error waitForSendErr(const Header& hdr, std::span<const char> body);
  fault::Error waitForSend(const Header& hdr) { return waitForSendErr(hdr, {}); }
  fault::Error sendNoWait(const Header& hdr);
  fault::Error EnqueueLocked(locks::UniqueLock& lock, const Frame& frame,
                             Clock::time_point deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  void CancelFrameLocked(SendWaiter* waiter) ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);
  // Writes one frame to the connection; the caller holds the right to write (`writing_`).
  // A failure is logged; shutting down is the caller's part.
  fault::Error WriteFrame(const std::array<uint8_t, kHeaderSize>& hdr, std::span<const char> body);
  void SendLoop();

  // Receive path.
  void RecvLoop();
  // For a stream reader with nothing to read: takes the receive turn when it is free and reads
  // frames until `stream` has something for its reader, `deadline` passes, or the reader is
  // woken (`wakeReceivingReader`). The payload of a data frame for `stream` goes straight into
  // `buf`; `*direct` is the count of bytes put there. kBusy: the turn was not taken, the reader
  // waits as before; when `*counted`, it is counted in `busy_readers_` until its wait ends.
  enum class Turn { kBusy, kProgress, kTimeout };
  Turn ReceiveFor(Stream& stream, std::span<char> buf, std::optional<Clock::time_point> deadline,
                  size_t* direct, bool* counted);
  // Makes a stream reader holding the receive turn look at its stream again.
  void WakeReceivingReader();
  // Ends the receive thread's wait for input (`Conn::WaitWatched`), so that it looks again.
  void WakeReceiveThread();
  // The stream whose reader waits for the turn, when the next frame is data for it (receive
  // thread, holding the turn); the watch is then paused.
  std::shared_ptr<Stream> NextFrameReader();
  // Ends a reader's lease on the paused watch and watches the connection again.
  void EndLeaseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_turn_mu_);
  // Counts a thread that waits for frames other than through a stream's Read (`delta` +1 as it
  // starts waiting, -1 after): while there is one, no reader leaves the watch paused.
  void WantInput(int delta);
  class InputWait {
   public:
    explicit InputWait(Session& s) : s_(s) { s_.WantInput(1); }
    ~InputWait() { s_.WantInput(-1); }
    InputWait(const InputWait&) = delete;
    InputWait& operator=(const InputWait&) = delete;

   private:
    Session& s_;
  };
  // How long the watch stays paused after a reader leaves the turn with nothing left behind.
  static constexpr std::chrono::microseconds kReaderLease{1000};
  // Bytes the next frame needs in the read buffer to be handled without waiting.
  size_t NextFrameNeed() const;
  fault::Error RecvOne();
  // Reads the rest of the payload a reader left unread (`partial_stream_`).
  fault::Error ContinuePartial();
  // Whether the next frame is a data frame for `stream` that its reader can read itself.
  bool OwnFrameNext(const Stream& stream) const;
  fault::Error HandleStreamMessage(const Header& hdr);
  fault::Error HandlePing(const Header& hdr);
  fault::Error HandleGoAway(const Header& hdr);
  fault::Error IncomingStream(uint32_t id);
  void SendGoAwayProtoErr();
  // Logs a frame for a stream that is not open, at most once per second; the frames not logged
  // meanwhile are counted and reported with the next line. Receive thread only.
  template <typename... Args>
  void LogMissingStream(const absl::FormatSpec<Args...>& format, const Args&... args) {
    const auto now = Clock::now();
    if (missing_logged_ != Clock::time_point() && now - missing_logged_ < std::chrono::seconds(1)) {
      ++missing_unlogged_;
      return;
    }
    if (missing_unlogged_ > 0) {
      logf("[WARN] trelk: %d more frames for missing streams were not logged", missing_unlogged_);
      missing_unlogged_ = 0;
    }
    missing_logged_ = now;
    logf(format, args...);
  }

  void KeepaliveLoop();
  void PingReplyLoop();

  // Stream bookkeeping (called by streams).
  void EstablishStream(uint32_t id);
  void CloseStream(uint32_t id);
  bool ReleaseSynSlot();

  void ExitErr(const fault::Error& err);
  void WakeAllOnShutdown();
  void JoinThreads();
  fault::Error shutdownErr();
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

  // Constant after construction.
  const Config config_;
  const LogFunc logger_;
  const std::shared_ptr<Conn> conn_;
  const bool client_;
  callctx::Context close_ctx_;
  callctx::CancelFunc close_cancel_;

  std::atomic<uint32_t> remote_go_away_{0};
  std::atomic<uint32_t> local_go_away_{0};
  std::atomic<uint32_t> next_stream_id_;
  const bool can_wait_readable_;  // conn_->CanWaitReadable()

  // Used only by the thread holding the receive turn (handed over under recv_turn_mu_).
  BufReader buf_read_;
  // The stream reader holding the turn, if one does: data for its stream goes straight into its
  // buffer, and its waits inside a frame keep to its deadline and end when it is woken.
  struct DirectRead {
    bool active = false;       // a reader holds the turn
    Stream* stream = nullptr;  // its stream, unless its buffer is empty
    std::span<char> buf;
    size_t n = 0;  // bytes put into buf
    std::optional<Clock::time_point> deadline;
    Conn::Readiness stopped = Conn::Readiness::kReadable;  // else why its wait inside a frame ended
  };
  DirectRead direct_;
  // A data frame whose payload a reader read only in part: the rest of it (partial_left_ bytes)
  // is the next thing on the connection, read by whoever holds the turn next.
  std::shared_ptr<Stream> partial_stream_;
  uint32_t partial_left_ = 0;
  Clock::time_point missing_logged_;  // when logMissingStream last logged
  uint64_t missing_unlogged_ = 0;     // frames it did not log since

  locks::Mutex recv_turn_mu_;
  locks::CondVar recv_turn_cv_;                            // the receive thread waits for the turn
  bool receiving_ ABSL_GUARDED_BY(recv_turn_mu_) = false;  // a thread holds the receive turn
  bool reader_receiving_ ABSL_GUARDED_BY(recv_turn_mu_) = false;  // and it is a stream reader
  fault::Error recv_err_ ABSL_GUARDED_BY(recv_turn_mu_);   // a reader's receive failed with it
  bool wake_sent_ ABSL_GUARDED_BY(recv_turn_mu_) = false;  // wake_fd_ may be readable
  int wake_fd_ = -1;       // an eventfd that wakes a stream reader holding the turn; -1: none
  int recv_wake_fd_ = -1;  // an eventfd that wakes the receive thread waiting for input
  bool watch_paused_ ABSL_GUARDED_BY(recv_turn_mu_) = false;  // by a reader, with PauseWatch
  // While set, the watch stays paused with no reader holding the turn, until then: a reader's
  // lease (kReaderLease). The receive thread takes the watch back when it ends.
  Clock::time_point lease_until_ ABSL_GUARDED_BY(recv_turn_mu_);
  // The receive thread waits for input with no end (and so has to be woken to learn of a lease).
  bool recv_waits_untimed_ ABSL_GUARDED_BY(recv_turn_mu_) = false;
  int input_waiters_ ABSL_GUARDED_BY(recv_turn_mu_) = 0;  // see wantInput
  // Stream readers waiting while another thread receives; raised under recv_turn_mu_, lowered by
  // the reader after its wait, through the stream's copy (the session may be gone by then).
  const std::shared_ptr<std::atomic<int>> busy_readers_ = std::make_shared<std::atomic<int>>(0);

  locks::Mutex ping_mu_;
  struct PingWaiter {
    locks::CondVar cv;
    bool answered = false;
  };
  std::map<uint32_t, PingWaiter*> pings_ ABSL_GUARDED_BY(ping_mu_);
  uint32_t ping_id_ ABSL_GUARDED_BY(ping_mu_) = 0;
  locks::CondVar ping_reply_cv_;
  std::deque<uint32_t> ping_replies_ ABSL_GUARDED_BY(ping_mu_);  // values to answer

  locks::Mutex stream_mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ ABSL_GUARDED_BY(stream_mu_);
  std::set<uint32_t> inflight_ ABSL_GUARDED_BY(stream_mu_);

  locks::Mutex syn_mu_;
  locks::CondVar syn_cv_;
  int syn_used_ ABSL_GUARDED_BY(syn_mu_) = 0;  // taken slots of the open semaphore

  locks::Mutex accept_mu_;
  locks::CondVar accept_cv_;
  std::deque<std::shared_ptr<Stream>> accept_queue_ ABSL_GUARDED_BY(accept_mu_);

  locks::Mutex send_mu_;
  locks::CondVar send_ready_cv_;  // the send thread waits for frames
  locks::CondVar send_space_cv_;  // senders wait for room
  std::array<Frame, kSendQueueCapacity> send_queue_ ABSL_GUARDED_BY(send_mu_);  // a ring
  size_t send_head_ ABSL_GUARDED_BY(send_mu_) = 0;
  size_t send_len_ ABSL_GUARDED_BY(send_mu_) = 0;
  bool writing_ ABSL_GUARDED_BY(send_mu_) = false;  // a thread is writing a frame to the connection

  mutable locks::Mutex shutdown_mu_;
  locks::CondVar shutdown_cv_;         // recv-done and keep-alive waits
  std::atomic<bool> shutdown_{false};  // written under shutdown_mu_
  fault::Error shutdown_err_ ABSL_GUARDED_BY(shutdown_mu_);
  bool recv_done_ ABSL_GUARDED_BY(shutdown_mu_) = false;

  locks::Mutex join_mu_;  // serialises joining
  std::thread recv_thread_;
  std::thread send_thread_;
  std::thread ping_reply_thread_;
  std::thread keepalive_thread_;
};

}  // namespace muxer
