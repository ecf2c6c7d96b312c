#include "muxer/session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "muxer/stream.h"

namespace muxer {
namespace {

// The session whose task runs on this thread, if any; such a thread never joins its session.
thread_local const Session* tl_session = nullptr;
// The session whose receive turn this thread holds (always, for its receive thread). Such a
// thread never writes to the connection itself: a write blocked by a peer that is itself
// blocked writing to us would stop both sides.
thread_local const Session* tl_recv_session = nullptr;

const fault::Error kErrProtocolGoAway = fault::New("trelk protocol error");
const fault::Error kErrInternalGoAway = fault::New("remote trelk internal error");
const fault::Error kErrUnexpectedGoAway = fault::New("unexpected go away received");

bool QuietReadError(const fault::Error& err) {
  if (err == ErrEOF) return true;
  const std::string text = err.Text();
  return text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

// A frame that only ends a stream (no data, FIN or RST), whose write found the peer gone: both
// ends close their streams as a session ends, and the one that closes the connection first makes
// the other's last such writes fail. That is how a session ends, not a fault worth a line.
bool QuietWriteError(const std::array<uint8_t, kHeaderSize>& raw, size_t body_len,
                     const fault::Error& err) {
  const Header hdr = Header::Decode(raw.data());
  if (body_len != 0 || (hdr.flags & (kFlagFIN | kFlagRST)) == 0) return false;
  const std::string text = err.Text();
  return text.find("broken pipe") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

}  // namespace

// A sender waiting for its frame: queued, being written by the send thread, or done.
struct Session::SendWaiter {
  // Moves forward only, and under send_mu_. While kQueued the sender may still withdraw its frame;
  // from kWriting on, the send thread is reading the sender's bytes and the sender has to stay.
  enum State { kQueued, kWriting, kDone };
  locks::CondVar cv;
  State state = kQueued;
  fault::Error err;
};

Session::Session(std::shared_ptr<Conn> conn, Config config, LogFunc logger, bool client)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      conn_(std::move(conn)),
      client_(client),
      next_stream_id_(client ? 1 : 2),
      can_wait_readable_(conn_->CanWaitReadable()),
      buf_read_(conn_.get()) {
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  close_ctx_ = ctx;
  close_cancel_ = cancel;
  // Without it readers never take the receive turn: they could not be woken out of a wait.
  if (conn_->CanWaitReadable()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    recv_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (recv_wake_fd_ < 0 && wake_fd_ >= 0) {
      ::close(wake_fd_);
      wake_fd_ = -1;
    }
  }
}

void Session::start() {
  recv_thread_ = std::thread([this] {
    tl_session = this;
    tl_recv_session = this;
    RecvLoop();
  });
  send_thread_ = std::thread([this] {
    tl_session = this;
    SendLoop();
  });
  ping_reply_thread_ = std::thread([this] {
    tl_session = this;
    PingReplyLoop();
  });
  if (config_.EnableKeepAlive) {
    keepalive_thread_ = std::thread([this] {
      tl_session = this;
      KeepaliveLoop();
    });
  }
}

Session::~Session() {
  (void)Close();  // always succeeds
  JoinThreads();
  // No reader holds the turn any more: Close waited for receiving to end, and a reader keeps
  // the session alive while it holds the turn.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (recv_wake_fd_ >= 0) ::close(recv_wake_fd_);
}

void Session::JoinThreads() {
  if (tl_session == this) return;
  locks::MutexLock lock(join_mu_);
  for (std::thread* t : {&recv_thread_, &send_thread_, &ping_reply_thread_, &keepalive_thread_}) {
    if (t->joinable()) t->join();
  }
}

bool Session::IsClosed() const { return IsShutdown(); }

fault::Error Session::shutdownErr() {
  locks::MutexLock lock(shutdown_mu_);
  return shutdown_err_;
}

fault::Error Session::Close() {
  bool first = false;
  {
    locks::MutexLock lock(shutdown_mu_);
    if (!shutdown_.load(std::memory_order_relaxed)) {
      first = true;
      shutdown_.store(true, std::memory_order_release);
      if (!shutdown_err_) shutdown_err_ = ErrSessionShutdown;
    }
  }
  if (first) {
    WakeAllOnShutdown();
    (void)conn_->Close();  // the session ends either way
    // The close ends the receive thread's wait for input; this covers a watch that a reader had
    // paused and the close could not resume.
    if (recv_wake_fd_ >= 0) WakeReceiveThread();
    {
      locks::UniqueLock lock(shutdown_mu_);
      shutdown_cv_.wait(
          lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(shutdown_mu_) { return recv_done_; });
    }
    std::map<uint32_t, std::shared_ptr<Stream>> streams;
    {
      locks::MutexLock lock(stream_mu_);
      streams.swap(streams_);
      inflight_.clear();
    }
    // Outside the stream-table lock: the receive thread has ended, but a stream's state lock
    // comes before the stream-table lock everywhere (see session.h).
    for (auto& [id, stream] : streams) stream->ForceClose();
    locks::MutexLock lock(accept_mu_);
    accept_queue_.clear();
  }
  // A second caller may return while the first is still closing; both join when they can.
  JoinThreads();
  return {};
}

void Session::WakeAllOnShutdown() {
  // Each waiter checks the shutdown flag under its own lock, so taking that lock before
  // notifying means no waiter can miss the wake-up.
  {
    locks::MutexLock lock(shutdown_mu_);
    shutdown_cv_.notify_all();
  }
  {
    locks::MutexLock lock(send_mu_);
    send_ready_cv_.notify_all();
    send_space_cv_.notify_all();
    for (size_t i = 0; i < send_len_; ++i) {
      const Frame& f = send_queue_[(send_head_ + i) % kSendQueueCapacity];
      if (f.waiter != nullptr && !f.cancelled) f.waiter->cv.notify_all();
    }
  }
  {
    locks::MutexLock lock(syn_mu_);
    syn_cv_.notify_all();
  }
  {
    locks::MutexLock lock(accept_mu_);
    accept_cv_.notify_all();
  }
  {
    locks::MutexLock lock(ping_mu_);
    for (auto& [id, waiter] : pings_) waiter->cv.notify_all();
    ping_reply_cv_.notify_all();
  }
  close_cancel_();
}

void Session::ExitErr(const fault::Error& err) {
  {
    locks::MutexLock lock(shutdown_mu_);
    if (!shutdown_err_) shutdown_err_ = err;
  }
  (void)Close();  // always succeeds; the session keeps the recorded error
}

// ---- Opening and accepting ----

fault::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (IsShutdown()) return ErrSessionShutdown;
  if (remote_go_away_.load() == 1) return ErrRemoteGoAway;

  {
    InputWait waiting(*this);  // for the acknowledgements that free a slot
    locks::UniqueLock lock(syn_mu_);
    syn_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(syn_mu_) {
      return syn_used_ < config_.AcceptBacklog || IsShutdown();
    });
    if (IsShutdown()) return ErrSessionShutdown;
    ++syn_used_;
  }

  uint32_t id = next_stream_id_.load();
  for (;;) {
    if (id >= kMaxStreamID) {
      ReleaseSynSlot();
      return ErrStreamsExhausted;
    }
    if (next_stream_id_.compare_exchange_weak(id, id + 2)) break;
  }

  auto stream = std::make_shared<Stream>(this, weak_from_this(), id, StreamState::kInit);
  {
    locks::MutexLock lock(stream_mu_);
    streams_[id] = stream;
    inflight_.insert(id);
  }

  if (fault::Error err = stream->sendWindowUpdate(this)) {
    if (!ReleaseSynSlot()) logf("[ERR] trelk: aborted stream open without inflight syn semaphore");
    // The peer never learnt of the stream: forget it.
    locks::MutexLock lock(stream_mu_);
    streams_.erase(id);
    inflight_.erase(id);
    return err;
  }
  return stream;
}

fault::Result<std::shared_ptr<Conn>> Session::Open() {
  auto s = OpenStream();
  if (!s.ok()) return s.error();
  return std::shared_ptr<Conn>(std::move(s).value());
}

fault::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  return AcceptStream(callctx::Context::Background());
}

fault::Result<std::shared_ptr<Stream>> Session::AcceptStream(const callctx::Context& ctx) {
  callctx::Registration reg;
  if (ctx.CanEnd()) {
    reg = ctx.OnDone([this] {
      locks::MutexLock lock(accept_mu_);
      accept_cv_.notify_all();
    });
  }
  std::shared_ptr<Stream> stream;
  {
    InputWait waiting(*this);  // for the opening frames
    locks::UniqueLock lock(accept_mu_);
    accept_cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(accept_mu_) {
      return !accept_queue_.empty() || IsShutdown() || ctx.Done();
    });
    if (!IsShutdown() && !accept_queue_.empty()) {
      stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
    }
  }
  reg.Release();
  if (!stream) {
    if (IsShutdown()) return shutdownErr();
    return ctx.Err();
  }
  if (fault::Error err = stream->sendWindowUpdate(this)) return err;
  return stream;
}

fault::Result<std::shared_ptr<Conn>> Session::Accept() {
  auto s = AcceptStream();
  if (!s.ok()) return s.error();
  return std::shared_ptr<Conn>(std::move(s).value());
}

fault::Error Session::GoAway() {
  // Set before the frame is sent, so that openings arriving from now on are already refused by
  // incomingStream. Existing streams carry on.
  local_go_away_.exchange(1);
  return waitForSend(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
}

int Session::NumStreams() {
  locks::MutexLock lock(stream_mu_);
  return static_cast<int>(streams_.size());
}

Addr Session::LocalAddr() const {
  if (auto a = conn_->LocalAddr()) return *a;
  return PlaceholderAddr("local");
}

Addr Session::RemoteAddr() const {
  if (auto a = conn_->RemoteAddr()) return *a;
  return PlaceholderAddr("remote");
}

// ---- Stream bookkeeping ----

bool Session::ReleaseSynSlot() {
  {
    locks::MutexLock lock(syn_mu_);
    if (syn_used_ == 0) return false;
    --syn_used_;
  }
  syn_cv_.notify_one();
  return true;
}

void Session::EstablishStream(uint32_t id) {
  {
    locks::MutexLock lock(stream_mu_);
    if (inflight_.erase(id) == 0) {
      logf("[ERR] trelk: established stream without inflight SYN (no tracking entry)");
    }
  }
  if (!ReleaseSynSlot()) {
    logf("[ERR] trelk: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::CloseStream(uint32_t id) {
  std::shared_ptr<Stream> removed;  // released after the lock
  locks::MutexLock lock(stream_mu_);
  if (inflight_.erase(id) != 0) {
    if (!ReleaseSynSlot()) logf("[ERR] trelk: SYN tracking out of sync");
  }
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    removed = std::move(it->second);
    streams_.erase(it);
  }
}

// ---- Send path ----

fault::Error Session::EnqueueLocked(locks::UniqueLock& lock, const Frame& frame,
                                    Clock::time_point deadline) {
  while (send_len_ == kSendQueueCapacity && !IsShutdown()) {
    if (send_space_cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        send_len_ == kSendQueueCapacity && !IsShutdown()) {
      return ErrConnectionWriteTimeout;
    }
  }
  if (IsShutdown()) return ErrSessionShutdown;
  send_queue_[(send_head_ + send_len_) % kSendQueueCapacity] = frame;
  ++send_len_;
  // Woken after the lock is released, so that the send thread does not wake into a held lock.
  // (Released through the mutex itself, which the analysis follows; `lock` holds it again
  // afterwards, as before.)
  send_mu_.unlock();
  send_ready_cv_.notify_one();
  send_mu_.lock();
  return {};
}

void Session::CancelFrameLocked(SendWaiter* waiter) {
  for (size_t i = 0; i < send_len_; ++i) {
    Frame& f = send_queue_[(send_head_ + i) % kSendQueueCapacity];
    if (f.waiter.get() == waiter) {
      f.cancelled = true;
      f.waiter.reset();
      f.body = nullptr;
      f.body_len = 0;
      return;
    }
  }
}

fault::Error Session::waitForSendErr(const Header& hdr, std::span<const char> body) {
  const Clock::time_point deadline = Clock::now() + config_.ConnectionWriteTimeout;
  Frame frame;
  frame.hdr = hdr.Encode();

  locks::UniqueLock lock(send_mu_);
  if (!writing_ && send_len_ == 0 && tl_recv_session != this) {
    // Nothing queued and nobody writing: write the frame on this thread, which keeps frames in
    // order and saves the hand-off to the send thread and back.
    if (IsShutdown()) return ErrSessionShutdown;
    writing_ = true;
    lock.unlock();
    fault::Error err = WriteFrame(frame.hdr, body);
    lock.lock();
    writing_ = false;
    const bool queued = send_len_ > 0;
    lock.unlock();
    if (queued) send_ready_cv_.notify_one();
    if (err) ExitErr(err);
    return err;
  }

  auto shared_waiter = std::make_shared<SendWaiter>();
  SendWaiter& waiter = *shared_waiter;
  frame.body = body.data();
  frame.body_len = body.size();
  frame.waiter = std::move(shared_waiter);
  if (fault::Error err = EnqueueLocked(lock, frame, deadline)) return err;
  for (;;) {
    switch (waiter.state) {
      case SendWaiter::kDone:
        return waiter.err;
      case SendWaiter::kWriting:
        // The send thread is using our bytes: its outcome is the only way out. A stuck write
        // ends when the connection is closed.
        waiter.cv.wait(lock);
        break;
      case SendWaiter::kQueued:
        if (IsShutdown()) {
          CancelFrameLocked(&waiter);
          return ErrSessionShutdown;
        }
        if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            waiter.state == SendWaiter::kQueued) {
          CancelFrameLocked(&waiter);
          return IsShutdown() ? ErrSessionShutdown : ErrConnectionWriteTimeout;
        }
        break;
    }
  }
}

fault::Error Session::sendNoWait(const Header& hdr) {
  const Clock::time_point deadline = Clock::now() + config_.ConnectionWriteTimeout;
  Frame frame;
  frame.hdr = hdr.Encode();
  locks::UniqueLock lock(send_mu_);
  return EnqueueLocked(lock, frame, deadline);
}

fault::Error Session::WriteFrame(const std::array<uint8_t, kHeaderSize>& raw,
                                 std::span<const char> body) {
  // Header and body go out in one write; which of them failed decides the log line.
  const std::span<const char> hdr(reinterpret_cast<const char*>(raw.data()), raw.size());
  IoResult r = body.empty() ? conn_->Write(hdr) : conn_->WriteV(hdr, body);
  if (!r.err || QuietWriteError(raw, body.size(), r.err)) return r.err;
  if (r.n < hdr.size()) {
    logf("[ERR] trelk: Failed to write header: %s", r.err.Text());
  } else {
    logf("[ERR] trelk: Failed to write body: %s", r.err.Text());
  }
  return r.err;
}

void Session::SendLoop() {
  for (;;) {
    Frame frame;
    {
      locks::UniqueLock lock(send_mu_);
      send_ready_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_) {
        return (send_len_ > 0 && !writing_) || IsShutdown();
      });
      if (IsShutdown()) return;
      frame = std::move(send_queue_[send_head_]);
      send_queue_[send_head_] = Frame();
      send_head_ = (send_head_ + 1) % kSendQueueCapacity;
      --send_len_;
      send_space_cv_.notify_one();
      if (frame.cancelled) continue;
      if (frame.waiter != nullptr) frame.waiter->state = SendWaiter::kWriting;
      writing_ = true;
    }

    fault::Error err = WriteFrame(frame.hdr, std::span<const char>(frame.body, frame.body_len));

    {
      locks::MutexLock lock(send_mu_);
      writing_ = false;
      if (frame.waiter != nullptr) {
        frame.waiter->state = SendWaiter::kDone;
        frame.waiter->err = err;
      }
    }
    if (frame.waiter != nullptr) frame.waiter->cv.notify_all();
    if (err) {
      ExitErr(err);
      return;
    }
  }
}

// ---- Receive path ----

void Session::RecvLoop() {
  const bool can_wait = conn_->CanWaitReadable();
  fault::Error err;
  for (;;) {
    bool took = false;
    std::optional<Clock::time_point> until;
    {
      locks::MutexLock lock(recv_turn_mu_);
      if (recv_err_) {
        err = recv_err_;  // a reader's receive failed: the session ends as if it had failed here
        receiving_ = true;
        break;
      }
      if (lease_until_ != Clock::time_point() && Clock::now() >= lease_until_) EndLeaseLocked();
      // Buffered frames are read at once, unless left to a reader for a lease (see below).
      if (!receiving_ &&
          (!can_wait || (!buf_read_.Buffered().empty() && lease_until_ == Clock::time_point()))) {
        receiving_ = true;
        took = true;
      } else {
        // During a lease, until it ends. While a reader holds the turn, for as long as a lease:
        // it may leave with one, which this thread then learns of without being woken for it.
        if (lease_until_ != Clock::time_point()) {
          until = lease_until_;
        } else if (reader_receiving_) {
          until = Clock::now() + kReaderLease;
        }
        recv_waits_untimed_ = !until.has_value();
      }
    }
    if (!took) {
      // Waits for input without the turn, so that a reader may take it meanwhile. A reader that
      // does pauses the watch, so that its input does not wake this thread; it wakes it through
      // recv_wake_fd_ when it leaves something to do. While a reader's lease runs the watch stays
      // paused, and this thread takes it back when the lease ends.
      const Conn::Readiness ready = conn_->WaitWatched(recv_wake_fd_, until);
      if (ready == Conn::Readiness::kWoken) {
        uint64_t wakes;
        while (::read(recv_wake_fd_, &wakes, sizeof(wakes)) > 0) {
        }
      }
      {
        locks::UniqueLock lock(recv_turn_mu_);
        recv_waits_untimed_ = false;
        if (ready == Conn::Readiness::kReadable && receiving_) {
          // Input while a reader has the turn: this thread woke before the reader paused the
          // watch, or at a failure or a close, which a paused watch also reports. It waits for
          // the reader rather than spin.
          recv_turn_cv_.wait(
              lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_turn_mu_) { return !receiving_; });
          continue;
        }
        // Woken, or at the end of a lease: look again above.
        if (ready != Conn::Readiness::kReadable || receiving_ || recv_err_) continue;
        receiving_ = true;
        EndLeaseLocked();
      }
      // A reader may have taken the input meanwhile: read only when there is some, so that this
      // thread never sits in a read that a reader could be making.
      if (buf_read_.Buffered().empty() &&
          conn_->WaitReadable(-1, Clock::now()) != Conn::Readiness::kReadable) {
        locks::MutexLock lock(recv_turn_mu_);
        receiving_ = false;
        continue;
      }
    }
    err = RecvOne();
    if (err) break;
    std::shared_ptr<Stream> next_reader = NextFrameReader();
    locks::MutexLock lock(recv_turn_mu_);
    receiving_ = false;
    if (next_reader && watch_paused_) {
      // The next frame is data for a stream whose reader waits for the turn: it is woken to
      // take the turn and read the frame straight into its buffer, under a lease, instead of
      // this thread reading it into the stream's buffer for it to copy.
      lease_until_ = Clock::now() + kReaderLease;
      next_reader->recv_notify_.Notify();
    }
  }
  // This thread keeps the turn from here on, so that no reader reads the failed connection; a
  // payload left coming never arrives.
  if (partial_stream_) {
    partial_stream_->PayloadDone();
    partial_stream_.reset();
    partial_left_ = 0;
  }
  {
    locks::MutexLock lock(shutdown_mu_);
    recv_done_ = true;
    shutdown_cv_.notify_all();
  }
  ExitErr(err);
}

std::shared_ptr<Stream> Session::NextFrameReader() {
  if (!can_wait_readable_ || busy_readers_->load() == 0 || partial_left_ > 0) return nullptr;
  const std::span<const char> buffered = buf_read_.Buffered();
  if (buffered.size() < kHeaderSize) return nullptr;
  const Header hdr = Header::Decode(reinterpret_cast<const uint8_t*>(buffered.data()));
  if (hdr.version != kProtoVersion || hdr.type != static_cast<uint8_t>(FrameType::kData) ||
      hdr.length == 0 || (hdr.flags & kFlagSYN) != 0) {
    return nullptr;
  }
  std::shared_ptr<Stream> stream;
  {
    locks::MutexLock lock(stream_mu_);
    auto it = streams_.find(hdr.stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  // Only when no other stream's reader waits too: one woken for another stream's frame would
  // leave this one to wait for the lease to end.
  if (!stream || stream->busy_here_.load() == 0 ||
      stream->busy_here_.load() != busy_readers_->load()) {
    return nullptr;
  }
  // The watch is paused now, while this thread holds the turn, so that the lease can start.
  locks::MutexLock lock(recv_turn_mu_);
  if (!watch_paused_ && conn_->PauseWatch(true)) watch_paused_ = true;
  return watch_paused_ ? stream : nullptr;
}

void Session::EndLeaseLocked() {
  lease_until_ = Clock::time_point();
  if (!watch_paused_) return;
  watch_paused_ = false;
  // Should the watch not come back on, input ends every wait from now on (the connection watches
  // the descriptor itself): this thread is not waiting now, nothing is lost.
  (void)conn_->PauseWatch(false);
}

void Session::WantInput(int delta) {
  bool wake = false;
  {
    locks::MutexLock lock(recv_turn_mu_);
    input_waiters_ += delta;
    if (delta > 0 && lease_until_ != Clock::time_point()) {
      // Someone waits for what the connection brings: the receive thread watches it again now,
      // not when the lease ends, and reads what the lease left in the read buffer.
      lease_until_ = Clock::time_point();
      if (watch_paused_) (void)conn_->PauseWatch(false);  // should it fail, the wake-up covers it
      watch_paused_ = false;
      wake = true;
    }
  }
  if (wake) WakeReceiveThread();
}

void Session::WakeReceiveThread() {
  const uint64_t one = 1;
  (void)!::write(recv_wake_fd_, &one, sizeof(one));  // a full counter wakes it all the same
}

size_t Session::NextFrameNeed() const {
  if (partial_left_ > 0) return partial_left_;
  const std::span<const char> buffered = buf_read_.Buffered();
  if (buffered.size() < kHeaderSize) return kHeaderSize;
  const Header hdr = Header::Decode(reinterpret_cast<const uint8_t*>(buffered.data()));
  // A bad header needs no more than itself to be found bad.
  if (hdr.version == kProtoVersion && hdr.type == static_cast<uint8_t>(FrameType::kData)) {
    return kHeaderSize + size_t{hdr.length};
  }
  return kHeaderSize;
}

bool Session::OwnFrameNext(const Stream& stream) const {
  if (direct_.stream != &stream) return false;
  if (partial_left_ > 0) return partial_stream_.get() == &stream;
  const std::span<const char> buffered = buf_read_.Buffered();
  if (buffered.size() < kHeaderSize) return false;
  const Header hdr = Header::Decode(reinterpret_cast<const uint8_t*>(buffered.data()));
  return hdr.version == kProtoVersion && hdr.type == static_cast<uint8_t>(FrameType::kData) &&
         hdr.stream_id == stream.StreamID() && hdr.length > 0;
}

Session::Turn Session::ReceiveFor(Stream& stream, std::span<char> buf,
                                  std::optional<Clock::time_point> deadline, size_t* direct,
                                  bool* counted) {
  *direct = 0;
  *counted = false;
  // A deadline already past is the plain wait's to report; the receive thread never reads for
  // a stream (its reads would be made by a thread that must not wait for one stream).
  if (wake_fd_ < 0 || tl_recv_session != nullptr) return Turn::kBusy;
  if (deadline && *deadline <= Clock::now()) return Turn::kBusy;
  {
    locks::MutexLock lock(recv_turn_mu_);
    if (receiving_ || recv_err_ || IsShutdown() ||
        (stream.large_frames_.load(std::memory_order_relaxed) && busy_readers_->load() > 0)) {
      // It waits for the holder of the turn, or the receive thread: no reader leaves the watch
      // paused meanwhile.
      busy_readers_->fetch_add(1);
      stream.busy_here_.fetch_add(1);
      *counted = true;
      return Turn::kBusy;
    }
    receiving_ = true;
    reader_receiving_ = true;
    // The receive thread need not wake for the input this reader reads. Taken back within a
    // lease, the watch is paused still.
    if (lease_until_ != Clock::time_point()) {
      lease_until_ = Clock::time_point();
    } else if (conn_->PauseWatch(true)) {
      watch_paused_ = true;
    } else {
      WakeReceiveThread();
    }
    if (wake_sent_) {
      // A wake-up meant for an earlier holder: dropped, so that it does not end this wait.
      uint64_t stale;
      while (::read(wake_fd_, &stale, sizeof(stale)) > 0) {
      }
      wake_sent_ = false;
    }
  }
  tl_recv_session = this;
  direct_ = DirectRead{true, buf.empty() ? nullptr : &stream, buf, 0, deadline};
  Turn turn = Turn::kProgress;
  fault::Error err;
  // Until the stream has something for its reader, or its payload still coming has been read.
  while (direct_.n == 0 && (partial_stream_.get() == &stream || !stream.ReaderHasWork())) {
    const size_t need = NextFrameNeed();
    // This stream's data is read straight into the reader's buffer, whatever its size.
    if (buf_read_.Buffered().size() >= need || OwnFrameNext(stream)) {
      direct_.stopped = Conn::Readiness::kReadable;
      if ((err = RecvOne())) break;
      if (direct_.stopped == Conn::Readiness::kTimeout && direct_.n == 0) {
        turn = Turn::kTimeout;
        break;
      }
      if (direct_.stopped != Conn::Readiness::kReadable) break;  // woken, or late with bytes
      continue;
    }
    // A larger frame is read by the receive thread, whose part waiting inside a frame is; this
    // reader then waits for it as before.
    if (need > BufReader::kCapacity) {
      turn = Turn::kBusy;
      break;
    }
    const Conn::Readiness ready = conn_->WaitReadable(wake_fd_, deadline);
    if (ready == Conn::Readiness::kTimeout) {
      turn = Turn::kTimeout;
      break;
    }
    if (ready == Conn::Readiness::kWoken) break;
    // Nothing new read means a failure, now held by the reader: the next frame reports it.
    if (!buf_read_.FillMore() && (err = RecvOne())) break;
  }
  *direct = direct_.n;
  // Data for this stream that comes next is this reader's next Read's to take.
  const bool own_next = !err && turn != Turn::kBusy && OwnFrameNext(stream);
  direct_ = DirectRead{};
  tl_recv_session = nullptr;
  // Input on the connection wakes the receive thread again; what this reader leaves behind
  // (buffered frames, a failure to end the session with) does not, so it is told.
  bool wake = err || !buf_read_.Buffered().empty();
  {
    locks::MutexLock lock(recv_turn_mu_);
    if (turn == Turn::kBusy) {
      busy_readers_->fetch_add(1);  // it waits for the receive thread, as above
      stream.busy_here_.fetch_add(1);
      *counted = true;
    }
    if ((!wake || own_next) && watch_paused_ && input_waiters_ == 0 && busy_readers_->load() == 0 &&
        !IsShutdown()) {
      // Nothing left behind but this stream's data, and nobody else waiting for input: the
      // watch stays paused for a lease, so that this reader's next Read takes the turn back
      // without the receive thread waking in between for the input meant for it, and without
      // two changes of the watch. The receive thread reads what is left when the lease ends.
      lease_until_ = Clock::now() + kReaderLease;
      wake = recv_waits_untimed_;  // it has to learn when to take the watch back
    } else if (watch_paused_) {
      watch_paused_ = false;
      if (!conn_->PauseWatch(false)) wake = true;
    }
    receiving_ = false;
    reader_receiving_ = false;
    if (err) recv_err_ = err;  // the receive thread ends the session with it
  }
  recv_turn_cv_.notify_one();
  if (wake) WakeReceiveThread();
  return turn;
}

void Session::WakeReceivingReader() {
  locks::MutexLock lock(recv_turn_mu_);
  if (!reader_receiving_) return;
  wake_sent_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));  // a full counter wakes the reader all the same
}

fault::Error Session::ContinuePartial() {
  std::shared_ptr<Stream> stream = std::move(partial_stream_);
  const uint32_t left = std::exchange(partial_left_, 0);
  uint32_t unread = 0;
  if (fault::Error err = stream->ReadPayload(left, true, &unread)) {
    SendGoAwayProtoErr();  // as for the frame's first part
    return err;
  }
  if (unread > 0) {
    partial_stream_ = std::move(stream);
    partial_left_ = unread;
  }
  return {};
}

fault::Error Session::RecvOne() {
  if (partial_left_ > 0) return ContinuePartial();
  uint8_t raw[kHeaderSize];
  if (fault::Error err =
          buf_read_.ReadFull(std::span<char>(reinterpret_cast<char*>(raw), kHeaderSize))) {
    if (!QuietReadError(err)) logf("[ERR] trelk: Failed to read header: %s", err.Text());
    return err;
  }
  const Header hdr = Header::Decode(raw);
  if (hdr.version != kProtoVersion) {
    logf("[ERR] trelk: Invalid protocol version: %d", hdr.version);
    return ErrInvalidVersion;
  }
  switch (static_cast<FrameType>(hdr.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamMessage(hdr);
    case FrameType::kPing:
      return HandlePing(hdr);
    case FrameType::kGoAway:
      return HandleGoAway(hdr);
  }
  return ErrInvalidMsgType;
}

void Session::SendGoAwayProtoErr() {
  // The session ends right after this; waiting for the write makes sure the peer learns why,
  // instead of racing the send thread's exit.
  if (fault::Error err = waitForSend(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayProtoErr))) {
    logf("[WARN] trelk: failed to send go away: %s", err.Text());
  }
}

fault::Error Session::HandleStreamMessage(const Header& hdr) {
  const uint32_t id = hdr.stream_id;
  if (hdr.flags & kFlagSYN) {
    if (fault::Error err = IncomingStream(id)) return err;
  }

  std::shared_ptr<Stream> stream;
  {
    locks::MutexLock lock(stream_mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }

  if (!stream) {
    if (hdr.type == static_cast<uint8_t>(FrameType::kData) && hdr.length > 0) {
      LogMissingStream("[WARN] trelk: Discarding data for stream: %d", id);
      if (fault::Error err = buf_read_.Discard(hdr.length)) {
        logf("[ERR] trelk: Failed to discard data: %s", err.Text());
        return err;
      }
    } else {
      LogMissingStream("[WARN] trelk: frame for missing stream: %s", hdr.String());
    }
    return {};
  }

  uint32_t unread = 0;
  fault::Error err = hdr.type == static_cast<uint8_t>(FrameType::kWindowUpdate)
                         ? stream->incrSendWindow(hdr)
                         : stream->readData(hdr, &unread);
  if (err) {
    SendGoAwayProtoErr();
    return err;
  }
  if (unread > 0) {
    partial_stream_ = std::move(stream);
    partial_left_ = unread;
  }
  return {};
}

fault::Error Session::IncomingStream(uint32_t id) {
  if (local_go_away_.load() == 1) {
    return sendNoWait(MakeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
  }
  auto stream = std::make_shared<Stream>(this, weak_from_this(), id, StreamState::kSYNReceived);
  bool duplicate = false;
  bool accepted = false;
  bool over_limit = false;
  {
    locks::MutexLock lock(stream_mu_);
    if (streams_.count(id) != 0) {
      duplicate = true;
    } else if (streams_.size() >= static_cast<size_t>(config_.max_streams)) {
      over_limit = true;
    } else {
      streams_[id] = stream;
      {
        locks::MutexLock accept_lock(accept_mu_);
        if (accept_queue_.size() < static_cast<size_t>(config_.AcceptBacklog)) {
          accept_queue_.push_back(stream);
          accepted = true;
          accept_cv_.notify_one();
        }
      }
      if (!accepted) streams_.erase(id);
    }
  }
  if (duplicate) {
    logf("[ERR] trelk: duplicate stream declared");
    SendGoAwayProtoErr();
    return ErrDuplicateStream;
  }
  if (over_limit) {
    LogMissingStream("[WARN] trelk: stream limit of %d reached, refusing stream %d",
                     config_.max_streams, id);
    return sendNoWait(MakeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
  }
  if (!accepted) {
    logf("[WARN] trelk: backlog exceeded, forcing connection reset");
    return sendNoWait(MakeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
  }
  return {};
}

fault::Error Session::HandlePing(const Header& hdr) {
  const uint32_t value = hdr.length;
  if (hdr.flags & kFlagSYN) {
    bool flooded;
    {
      locks::MutexLock lock(ping_mu_);
      flooded = ping_replies_.size() >= kMaxPendingPingAnswers;
      if (!flooded) {
        // Answered by the ping-answer thread, so that a full send queue never stalls receiving.
        ping_replies_.push_back(value);
        ping_reply_cv_.notify_one();
      }
    }
    if (flooded) {
      logf("[ERR] trelk: more than %d unanswered pings, ending the session",
           kMaxPendingPingAnswers);
      SendGoAwayProtoErr();
      return ErrTooManyPings;
    }
    return {};
  }
  locks::MutexLock lock(ping_mu_);
  auto it = pings_.find(value);
  if (it != pings_.end()) {
    it->second->answered = true;
    it->second->cv.notify_all();
    pings_.erase(it);
  }
  return {};
}

void Session::PingReplyLoop() {
  for (;;) {
    uint32_t value;
    {
      locks::UniqueLock lock(ping_mu_);
      ping_reply_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(ping_mu_) {
        return !ping_replies_.empty() || IsShutdown();
      });
      if (IsShutdown()) return;
      value = ping_replies_.front();
      ping_replies_.pop_front();
    }
    if (fault::Error err = sendNoWait(MakeHeader(FrameType::kPing, kFlagACK, 0, value))) {
      logf("[WARN] trelk: failed to send ping reply: %s", err.Text());
    }
  }
}

fault::Error Session::HandleGoAway(const Header& hdr) {
  switch (hdr.length) {
    case kGoAwayNormal:
      remote_go_away_.exchange(1);
      return {};
    case kGoAwayProtoErr:
      logf("[ERR] trelk: received protocol error go away");
      return kErrProtocolGoAway;
    case kGoAwayInternalErr:
      logf("[ERR] trelk: received internal error go away");
      return kErrInternalGoAway;
    default:
      logf("[ERR] trelk: received unexpected go away");
      return kErrUnexpectedGoAway;
  }
}

// ---- Ping and keep-alive ----

fault::Result<std::chrono::nanoseconds> Session::Ping() {
  PingWaiter waiter;
  uint32_t id;
  {
    locks::MutexLock lock(ping_mu_);
    id = ping_id_++;
    pings_[id] = &waiter;
  }
  auto forget = [&] {
    locks::MutexLock lock(ping_mu_);
    auto it = pings_.find(id);
    if (it != pings_.end() && it->second == &waiter) pings_.erase(it);
  };

  if (fault::Error err = waitForSend(MakeHeader(FrameType::kPing, kFlagSYN, 0, id))) {
    forget();
    return err;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + config_.ConnectionWriteTimeout;
  InputWait waiting(*this);  // for the answer
  locks::UniqueLock lock(ping_mu_);
  waiter.cv.wait_until(lock, deadline, [&] { return waiter.answered || IsShutdown(); });
  if (waiter.answered)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  auto it = pings_.find(id);
  if (it != pings_.end() && it->second == &waiter) pings_.erase(it);
  if (IsShutdown()) return ErrSessionShutdown;
  return ErrTimeout;
}

void Session::KeepaliveLoop() {
  for (;;) {
    {
      locks::UniqueLock lock(shutdown_mu_);
      if (shutdown_cv_.wait_for(lock, config_.KeepAliveInterval, [this] { return IsShutdown(); })) {
        return;
      }
    }
    auto rtt = Ping();
    if (rtt.ok()) continue;
    if (rtt.error() == ErrSessionShutdown) return;
    logf("[ERR] trelk: keepalive failed: %s", rtt.error().Text());
    ExitErr(ErrKeepAliveTimeout);
    return;
  }
}

}  // namespace muxer
