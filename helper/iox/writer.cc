/*
 * Implements the byte writers and the process-wide pair of standard writers. FdWriter loops until
 * the descriptor has taken all bytes, while StringWriter appends to a string under its mutex. The
 * standard writers live in one lazily made object; getters copy a shared pointer under its lock
 * and setters swap one in, so a writer stays alive while a caller still holds it.
 */
#include "helper/iox/writer.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>

namespace iox {

Writer::~Writer() = default;

FdWriter::FdWriter(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}

FdWriter::~FdWriter() {
  // A negative descriptor is never closed, even when owned.
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

fault::Error FdWriter::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // A short write moves the pointer on and the loop sends what is left. Empty input never enters
    // the loop and succeeds.
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    // Saved at once, because the poll below can overwrite errno and the message must describe the
    // failed write.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd pfd{fd_, POLLOUT, 0};
      // Waits without a time limit. Even when poll reports an error condition on the descriptor,
      // the write is tried again and yields the actual error.
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fault::Errorf("write fd %d: %s", fd_,
                         std::error_code(err, std::system_category()).message());
  }
  return {};
}

fault::Error StringWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  contents_.append(bytes);
  return {};
}

std::string StringWriter::Contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return contents_;
}

void StringWriter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  contents_.clear();
}

fault::Error DiscardWriter::Write(std::string_view) { return {}; }

namespace {

// Never destroyed, so that writers stay usable from other static destructors and exit paths.
struct StdWriters {
  // Members are initialized in declaration order, so the originals must stand before out and err,
  // which copy them.
  std::shared_ptr<Writer> original_out = std::make_shared<FdWriter>(1);
  std::shared_ptr<Writer> original_err = std::make_shared<FdWriter>(2);
  std::mutex mu;
  std::shared_ptr<Writer> out = original_out;  // guarded by mu
  std::shared_ptr<Writer> err = original_err;  // guarded by mu
};

StdWriters& Std() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls still
  // share one object.
  static StdWriters* std_writers = new StdWriters();
  return *std_writers;
}

}  // namespace

std::shared_ptr<Writer> Stdout() {
  StdWriters& s = Std();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.out;
}

std::shared_ptr<Writer> Stderr() {
  StdWriters& s = Std();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.err;
}

void SetStdout(std::shared_ptr<Writer> w) {
  StdWriters& s = Std();
  if (!w) w = s.original_out;
  std::lock_guard<std::mutex> lock(s.mu);
  // After the swap w holds the previous writer.
  s.out.swap(w);
  // The replaced writer is released after the lock, in case its destructor is slow.
}

void SetStderr(std::shared_ptr<Writer> w) {
  StdWriters& s = Std();
  if (!w) w = s.original_err;
  std::lock_guard<std::mutex> lock(s.mu);
  s.err.swap(w);
}

// Needs no lock, because the original pointers are not reassigned after construction.
std::shared_ptr<Writer> OriginalStdout() { return Std().original_out; }
std::shared_ptr<Writer> OriginalStderr() { return Std().original_err; }

}  // namespace iox
