/*
 * Passes wake-ups between threads through one flag under a mutex, and queues and reads bytes
 * through buffers that keep their unread part between two offsets. In the growable queue only
 * Reserve moves bytes, so the pointer it returns holds until the next Reserve. The connection
 * reader refills its buffer only once that is empty, so no unread byte is overwritten.
 */
#include "muxer/util.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "muxer/const.h"

namespace muxer {

const errwrap::Error ErrUnexpectedEOF = errwrap::New("unexpected EOF");

void Signal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::Wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, [this] { return pending_; })) return false;
  } else {
    cv_.wait(lock, [this] { return pending_; });
  }
  pending_ = false;
  return true;
}

ByteBuffer::ByteBuffer(size_t capacity)
    : data_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1))),
      cap_(std::max<size_t>(capacity, 1)) {}

char* ByteBuffer::Reserve(size_t n) {
  if (cap_ - end_ >= n) return data_.get() + end_;
  const size_t len = Len();
  // Moves the bytes to the front only when at most half the capacity is in use, so a nearly full
  // buffer grows instead of being shifted again and again. With capacity 100, offsets 80 and 90
  // and n = 20, the 10 bytes move and the result points at offset 10.
  if (cap_ - len >= n && len <= cap_ / 2) {
    std::memmove(data_.get(), data_.get() + begin_, len);
  } else {
    size_t cap = std::max(cap_ * 2, len + n);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(grown.get(), data_.get() + begin_, len);
    data_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = len;
  return data_.get() + end_;
}

size_t ByteBuffer::Read(std::span<char> dst) {
  size_t n = std::min(dst.size(), Len());
  std::memcpy(dst.data(), data_.get() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return n;
}

errwrap::Error BufReader::fill() {
  IoResult r = conn_->Read(std::span<char>(buf_, sizeof(buf_)));
  begin_ = 0;
  end_ = r.n;
  if (r.n > 0) return {};
  return r.err ? r.err : ErrEOF;
}

errwrap::Error BufReader::ReadFull(std::span<char> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    if (begin_ < end_) {
      size_t n = std::min(end_ - begin_, dst.size() - done);
      std::memcpy(dst.data() + done, buf_ + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    errwrap::Error err;
    // Reached only with an empty buffer, so bypassing it keeps the bytes in order.
    if (dst.size() - done >= sizeof(buf_)) {
      // Large reads go straight into the destination.
      IoResult r = conn_->Read(dst.subspan(done));
      done += r.n;
      if (r.n == 0) err = r.err ? r.err : ErrEOF;
    } else {
      err = fill();
    }
    if (err) return (done > 0 && err == ErrEOF) ? ErrUnexpectedEOF : err;
  }
  return {};
}

errwrap::Error BufReader::Discard(size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      // Even an end before the first dropped byte is unexpected here, unlike in ReadFull.
      if (errwrap::Error err = fill()) return err == ErrEOF ? ErrUnexpectedEOF : err;
    }
    size_t k = std::min(n, end_ - begin_);
    begin_ += k;
    n -= k;
  }
  return {};
}

}  // namespace muxer
