#include "muxer/primitives.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "muxer/frame.h"

namespace muxer {

const fault::Error ErrUnexpectedEOF = fault::New("unexpected end of input");

void Signal::Notify() {
  if (pending_.exchange(true)) return;
  // Sequentially consistent on both sides: either this load sees the sleeper, or the sleeper's
  // check, made after it counted itself, sees the wake-up.
  if (sleepers_.load() == 0) return;
  { locks::MutexLock lock(mu_); }  // the sleeper is now inside its wait, or rechecks
  cv_.notify_one();
}

bool Signal::Wait(std::optional<Clock::time_point> deadline) {
  if (pending_.exchange(false)) return true;
  locks::UniqueLock lock(mu_);
  sleepers_.fetch_add(1);
  auto woken = [this] { return pending_.exchange(false); };
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, woken);
  } else {
    cv_.wait(lock, woken);
  }
  sleepers_.fetch_sub(1);
  return ok;
}

ByteBuffer::ByteBuffer(size_t capacity)
    : data_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1))),
      cap_(std::max<size_t>(capacity, 1)) {}

std::pair<std::span<char>, std::span<char>> ByteBuffer::Reserve(size_t n) {
  if (cap_ - len_ < n) {
    const size_t cap = std::max(cap_ * 2, len_ + n);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    const size_t first = std::min(len_, cap_ - head_);
    std::memcpy(grown.get(), data_.get() + head_, first);
    std::memcpy(grown.get() + first, data_.get(), len_ - first);
    data_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
  }
  reserved_ = n;
  const size_t tail = (head_ + len_) % cap_;
  const size_t first = std::min(n, cap_ - tail);
  return {std::span<char>(data_.get() + tail, first), std::span<char>(data_.get(), n - first)};
}

void ByteBuffer::Commit(size_t n) {
  len_ += std::min(n, reserved_);
  reserved_ = 0;
}

size_t ByteBuffer::Read(std::span<char> dst) {
  const size_t n = std::min(dst.size(), len_);
  const size_t first = std::min(n, cap_ - head_);
  std::memcpy(dst.data(), data_.get() + head_, first);
  std::memcpy(dst.data() + first, data_.get(), n - first);
  head_ = (head_ + n) % cap_;
  len_ -= n;
  // An empty buffer starts over at the front, so that the next frames need not wrap; not while
  // room is reserved, which must stay where it is.
  if (len_ == 0 && reserved_ == 0) head_ = 0;
  return n;
}

bool BufReader::FillMore() {
  if (held_err_) return false;
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == sizeof(buf_)) return false;
  IoResult r = conn_->Read(std::span<char>(buf_ + end_, sizeof(buf_) - end_));
  end_ += r.n;
  if (r.n == 0) held_err_ = r.err ? r.err : ErrEOF;
  return r.n > 0;
}

fault::Error BufReader::fill() {
  if (held_err_) return held_err_;
  IoResult r = conn_->Read(std::span<char>(buf_, sizeof(buf_)));
  begin_ = 0;
  end_ = r.n;
  if (r.n > 0) return {};
  return r.err ? r.err : ErrEOF;
}

fault::Error BufReader::ReadFull(std::span<char> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    if (begin_ < end_) {
      size_t n = std::min(end_ - begin_, dst.size() - done);
      std::memcpy(dst.data() + done, buf_ + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    fault::Error err;
    if (held_err_) {
      err = held_err_;
    } else if (dst.size() - done >= sizeof(buf_)) {
      // Large reads go straight into the destination; what comes after it (most often the next
      // frame's header) lands in the buffer in the same read.
      const size_t want = dst.size() - done;
      IoResult r = conn_->ReadV(dst.subspan(done), std::span<char>(buf_, sizeof(buf_)));
      begin_ = 0;
      end_ = r.n > want ? r.n - want : 0;
      done += std::min(r.n, want);
      if (r.n == 0) err = r.err ? r.err : ErrEOF;
    } else {
      err = fill();
    }
    if (err) return (done > 0 && err == ErrEOF) ? ErrUnexpectedEOF : err;
  }
  return {};
}

IoResult BufReader::ReadSome(std::span<char> dst) {
  if (begin_ < end_) {
    const size_t n = std::min(end_ - begin_, dst.size());
    std::memcpy(dst.data(), buf_ + begin_, n);
    begin_ += n;
    return {n, {}};
  }
  if (held_err_) return {0, held_err_};
  IoResult r = conn_->ReadV(dst, std::span<char>(buf_, sizeof(buf_)));
  begin_ = 0;
  end_ = r.n > dst.size() ? r.n - dst.size() : 0;
  if (r.n == 0) return {0, r.err ? r.err : ErrEOF};
  return {std::min(r.n, dst.size()), {}};
}

fault::Error BufReader::Discard(size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (fault::Error err = fill()) return err == ErrEOF ? ErrUnexpectedEOF : err;
    }
    size_t k = std::min(n, end_ - begin_);
    begin_ += k;
    n -= k;
  }
  return {};
}

}  // namespace muxer
