#include "muxer/stream.h"

#include <algorithm>

#include "muxer/session.h"

namespace muxer {

Stream::Stream(muxer::Session* session, std::weak_ptr<muxer::Session> session_ref, uint32_t id,
               StreamState state)
    : session_(session),
      busy_readers_(session->busy_readers_),
      session_ref_(std::move(session_ref)),
      id_(id),
      state_(state) {}

StreamState Stream::State() {
  locks::MutexLock lock(state_mu_);
  return state_;
}

std::optional<Addr> Stream::LocalAddr() const {
  if (auto s = session_ref_.lock()) return s->LocalAddr();
  return PlaceholderAddr("local");
}

std::optional<Addr> Stream::RemoteAddr() const {
  if (auto s = session_ref_.lock()) return s->RemoteAddr();
  return PlaceholderAddr("remote");
}

namespace {
int64_t ToRep(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

void Stream::SetDeadline(Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void Stream::SetReadDeadline(Clock::time_point t) { read_deadline_.store(ToRep(t)); }
void Stream::SetWriteDeadline(Clock::time_point t) { write_deadline_.store(ToRep(t)); }

std::optional<Clock::time_point> Stream::LoadDeadline(const std::atomic<int64_t>& d) {
  const int64_t rep = d.load();
  if (rep == 0) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(rep)));
}

void Stream::NotifyBoth() {
  recv_notify_.Notify();
  send_notify_.Notify();
}

void Stream::Shrink() {
  locks::MutexLock lock(recv_mu_);
  if (recv_buf_ && recv_buf_->Len() == 0 && !recv_buf_->Reserved()) recv_buf_.reset();
}

// ---- Outgoing frames ----

uint16_t Stream::SendFlags() {
  locks::MutexLock lock(state_mu_);
  switch (state_) {
    case StreamState::kInit:
      state_ = StreamState::kSYNSent;
      return kFlagSYN;
    case StreamState::kSYNReceived:
      state_ = StreamState::kEstablished;
      return kFlagACK;
    default:
      return 0;
  }
}

fault::Error Stream::sendWindowUpdate(muxer::Session* session) {
  locks::MutexLock control(control_hdr_mu_);
  const uint16_t flags = SendFlags();
  uint32_t delta;
  {
    locks::MutexLock lock(recv_mu_);
    const uint64_t max = session->config_.MaxStreamWindowSize;
    const uint64_t used = (recv_buf_ ? recv_buf_->Len() : 0) + uint64_t{recv_window_};
    delta = static_cast<uint32_t>(max > used ? max - used : 0);
    if (delta < max / 2 && flags == 0) return {};
    recv_window_ += delta;
  }
  return session->waitForSend(MakeHeader(FrameType::kWindowUpdate, flags, id_, delta));
}

fault::Error Stream::SendClose(muxer::Session* session) {
  locks::MutexLock control(control_hdr_mu_);
  const uint16_t flags = SendFlags() | kFlagFIN;
  return session->waitForSend(MakeHeader(FrameType::kWindowUpdate, flags, id_, 0));
}

// ---- Incoming frames (receive thread) ----

fault::Error Stream::ProcessFlags(uint16_t flags) {
  bool remove = false;
  {
    locks::MutexLock lock(state_mu_);
    if (flags & kFlagACK) {
      if (state_ == StreamState::kSYNSent) state_ = StreamState::kEstablished;
      session_->EstablishStream(id_);
    }
    if (flags & kFlagFIN) {
      switch (state_) {
        case StreamState::kSYNSent:
        case StreamState::kSYNReceived:
        case StreamState::kEstablished:
          state_ = StreamState::kRemoteClose;
          break;
        case StreamState::kLocalClose:
          state_ = StreamState::kClosed;
          remove = true;
          break;
        default:
          session_->logf("[ERR] trelk: unexpected FIN flag in state %d", static_cast<int>(state_));
          return ErrUnexpectedFlag;
      }
      NotifyBoth();
    }
    if (flags & kFlagRST) {
      state_ = StreamState::kReset;
      remove = true;
      NotifyBoth();
    }
  }
  if (remove) session_->CloseStream(id_);
  return {};
}

fault::Error Stream::incrSendWindow(const Header& hdr) {
  if (fault::Error err = ProcessFlags(hdr.flags)) return err;
  send_window_.fetch_add(hdr.length);
  send_notify_.Notify();
  return {};
}

void Stream::PayloadDone() {
  {
    locks::MutexLock lock(recv_mu_);
    payload_incoming_ = false;
  }
  recv_notify_.Notify();
}

fault::Error Stream::readData(const Header& hdr, uint32_t* unread) {
  *unread = 0;
  const uint32_t length = hdr.length;
  if (length > 0) {
    // Announced before the flags take effect, so that a reader that sees this frame's FIN
    // waits for the payload the frame carries instead of reporting end of input early.
    locks::MutexLock lock(recv_mu_);
    payload_incoming_ = true;
  }
  if (fault::Error err = ProcessFlags(hdr.flags)) {
    if (length > 0) PayloadDone();
    return err;
  }
  if (length == 0) return {};
  large_frames_.store(length > BufReader::kCapacity - kHeaderSize, std::memory_order_relaxed);
  bool exceeded;
  {
    locks::MutexLock lock(recv_mu_);
    exceeded = length > recv_window_;
    if (exceeded) {
      session_->logf("[ERR] trelk: receive window exceeded (stream: %d, remain: %d, recv: %d)", id_,
                     recv_window_, length);
    }
  }
  if (exceeded) {
    PayloadDone();
    return ErrRecvWindowExceeded;
  }
  return ReadPayload(length, false, unread);
}

fault::Error Stream::ReadPayload(uint32_t left, bool continued, uint32_t* unread) {
  *unread = 0;
  muxer::Session& session = *session_;
  BufReader& in = session.buf_read_;
  fault::Error err;
  bool empty;
  {
    locks::MutexLock lock(recv_mu_);
    empty = !recv_buf_ || recv_buf_->Len() == 0;
  }
  if (session.direct_.stream == this && empty) {
    // This stream's reader holds the turn and has nothing buffered: the payload goes straight
    // into its buffer, saving the copy through the receive buffer. Its waits for the rest keep
    // to its deadline and end when it is woken; what it leaves is read next (`*unread`).
    const std::span<char> dst = session.direct_.buf.subspan(session.direct_.n);
    const size_t want = std::min<size_t>(dst.size(), left);
    size_t got = 0;
    while (got < want) {
      if (in.Buffered().empty()) {
        const Conn::Readiness ready =
            session.conn_->WaitReadable(session.wake_fd_, session.direct_.deadline);
        if (ready != Conn::Readiness::kReadable) {
          session.direct_.stopped = ready;
          break;
        }
      }
      IoResult r = in.ReadSome(dst.subspan(got, want - got));
      if (r.err) {
        err = r.err;
        break;
      }
      got += r.n;
    }
    if (!err) {
      // Charged as they are handed over: the bytes still unread count as window still granted.
      {
        locks::MutexLock lock(recv_mu_);
        recv_window_ -= static_cast<uint32_t>(got);
      }
      session.direct_.n += got;
      left -= static_cast<uint32_t>(got);
      if (left == 0) {
        PayloadDone();
        return {};
      }
      continued = continued || got > 0;
    } else if (err == ErrEOF && (continued || got > 0)) {
      err = ErrUnexpectedEOF;  // a part of the payload did arrive
    }
    // A frame that does not arrive whole is not kept: the reader is handed none of it.
    if (err) session.direct_.n = 0;
  }
  if (!err && session.direct_.active && in.Buffered().size() < left) {
    // A reader holds the turn: it leaves the rest, which it would have to wait for, to the next
    // holder of the turn. The payload is still coming.
    *unread = left;
    return {};
  }
  if (!err) {
    std::pair<std::span<char>, std::span<char>> room;
    {
      locks::MutexLock lock(recv_mu_);
      if (!recv_buf_) recv_buf_ = std::make_unique<ByteBuffer>(left);
      room = recv_buf_->Reserve(left);
    }
    // The payload goes straight from the connection into the reserved room, without the receive
    // lock, so that readers keep draining the buffer while it arrives. The window is charged at
    // commit: until then the bytes count as window still granted, so no update grants them
    // twice.
    err = in.ReadFull(room.first);
    if (!err && !room.second.empty()) {
      err = in.ReadFull(room.second);
      if (err == ErrEOF) err = ErrUnexpectedEOF;  // the frame's first part did arrive
    } else if (err == ErrEOF && continued) {
      err = ErrUnexpectedEOF;
    }
    {
      locks::MutexLock lock(recv_mu_);
      recv_buf_->Commit(err ? 0 : left);
      if (!err) recv_window_ -= left;
    }
  }
  PayloadDone();
  if (err) {
    session.logf("[ERR] trelk: Failed to read stream data: %s", err.Text());
    return err;
  }
  return {};
}

void Stream::ForceClose() {
  {
    locks::MutexLock lock(state_mu_);
    state_ = StreamState::kClosed;
  }
  NotifyBoth();
}

bool Stream::ReaderHasWork() {
  {
    locks::MutexLock lock(state_mu_);
    switch (state_) {
      case StreamState::kLocalClose:
      case StreamState::kRemoteClose:
      case StreamState::kClosed:
      case StreamState::kReset:
        return true;
      default:
        break;
    }
  }
  locks::MutexLock lock(recv_mu_);
  return recv_buf_ && recv_buf_->Len() > 0;
}

// ---- User operations ----

IoResult Stream::Read(std::span<char> buf) {
  // Whatever happens, the next waiting reader gets its turn.
  struct PassOn {
    Signal& s;
    ~PassOn() { s.Notify(); }
  } pass_on{recv_notify_};

  for (;;) {
    {
      locks::MutexLock lock(state_mu_);
      switch (state_) {
        case StreamState::kLocalClose:
        case StreamState::kRemoteClose:
        case StreamState::kClosed: {
          locks::MutexLock recv_lock(recv_mu_);
          if ((!recv_buf_ || recv_buf_->Len() == 0) && !payload_incoming_) return {0, ErrEOF};
          break;
        }
        case StreamState::kReset:
          return {0, ErrConnectionReset};
        default:
          break;
      }
    }
    size_t n = 0;
    bool have = false;
    {
      locks::MutexLock lock(recv_mu_);
      if (recv_buf_ && recv_buf_->Len() > 0) {
        have = true;
        n = recv_buf_->Read(buf);
      }
    }
    if (have) {
      // Once the session has shut down no window is owed any more: the bytes are good, and
      // reporting the shutdown here would make a copying caller drop the rest of the buffer.
      auto session = session_ref_.lock();
      if (!session) return {n, {}};
      fault::Error err = sendWindowUpdate(session.get());
      if (err == ErrSessionShutdown) err = {};
      return {n, err};
    }
    const std::optional<Clock::time_point> deadline = LoadDeadline(read_deadline_);
    bool counted = false;
    if (auto session = session_ref_.lock()) {
      // Reading the connection on this thread, when no other thread is, saves the receive
      // thread's wake-up of this one, and this stream's payload goes straight into `buf`.
      size_t direct = 0;
      switch (session->ReceiveFor(*this, buf, deadline, &direct, &counted)) {
        case Session::Turn::kProgress:
          if (direct > 0) {
            // A reset carried by the frame itself wins over its payload, as it does over bytes
            // in the buffer.
            if (State() == StreamState::kReset) return {0, ErrConnectionReset};
            fault::Error err = sendWindowUpdate(session.get());
            if (err == ErrSessionShutdown) err = {};  // as for buffered bytes, above
            return {direct, err};
          }
          continue;
        case Session::Turn::kTimeout:
          return {0, ErrTimeout};
        case Session::Turn::kBusy:
          break;
      }
    }
    const bool woken = recv_notify_.Wait(deadline);
    if (counted) {
      busy_here_.fetch_sub(1);
      busy_readers_->fetch_sub(1);
    }
    if (!woken) return {0, ErrTimeout};
  }
}

IoResult Stream::WriteChunk(muxer::Session* session, std::span<const char> buf) {
  for (;;) {
    {
      locks::MutexLock lock(state_mu_);
      if (state_ == StreamState::kLocalClose || state_ == StreamState::kClosed) {
        return {0, ErrStreamClosed};
      }
      if (state_ == StreamState::kReset) return {0, ErrConnectionReset};
    }
    const uint32_t window = send_window_.load();
    if (window == 0) {
      muxer::Session::InputWait waiting(*session);  // for the window update
      if (!send_notify_.Wait(LoadDeadline(write_deadline_))) return {0, ErrTimeout};
      continue;
    }
    const uint16_t flags = SendFlags();
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(window, buf.size()));
    if (fault::Error err = session->waitForSendErr(MakeHeader(FrameType::kData, flags, id_, len),
                                                   buf.first(len))) {
      return {0, err};
    }
    send_window_.fetch_sub(len);
    return {len, {}};
  }
}

IoResult Stream::Write(std::span<const char> buf) {
  locks::MutexLock lock(send_mu_);
  auto session = session_ref_.lock();
  IoResult total;
  while (total.n < buf.size()) {
    if (!session) {
      total.err = ErrStreamClosed;  // the session is gone: the stream was forced closed
      break;
    }
    IoResult r = WriteChunk(session.get(), buf.subspan(total.n));
    total.n += r.n;
    if (r.err) {
      total.err = r.err;
      break;
    }
  }
  return total;
}

fault::Error Stream::Close() {
  bool remove = false;
  {
    locks::MutexLock lock(state_mu_);
    switch (state_) {
      case StreamState::kInit:
      case StreamState::kSYNSent:
      case StreamState::kSYNReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kLocalClose;
        break;
      case StreamState::kLocalClose:
      case StreamState::kClosed:
      case StreamState::kReset:
        return {};
      case StreamState::kRemoteClose:
        state_ = StreamState::kClosed;
        remove = true;
        break;
    }
  }
  auto session = session_ref_.lock();
  if (session) (void)SendClose(session.get());  // its error is of no use to the closer
  NotifyBoth();
  if (session) session->WakeReceivingReader();  // a reader of this stream may hold the turn
  if (remove && session) session->CloseStream(id_);
  return {};
}

}  // namespace muxer
