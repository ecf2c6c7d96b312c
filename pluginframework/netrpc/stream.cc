/*
 * Moves bytes from a source to a sink until either side reports an error, with end of input as the
 * quiet case. The pipe reader waits on two descriptors at once, the pipe and an eventfd, so
 * another thread can end a copy in mid-wait.
 */
#include "pluginframework/netrpc/stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "logging/global.h"
#include "muxer/frame.h"

namespace plugin {

void CopyStream(const std::string& label, const ReadFunc& read, const WriteFunc& write) {
  char buf[32 * 1024];
  for (;;) {
    muxer::IoResult r = read(buf);
    fault::Error err;
    // Bytes that come together with an error are written first: a read of 5 bytes with end of
    // input writes the 5 and then returns without a log line.
    if (r.n > 0) err = write(std::string_view(buf, r.n));
    if (!err) err = r.err;
    if (err) {
      if (err != muxer::ErrEOF) {
        logging::PlainLogf("[ERR] plugin: stream copy '%s' error: %s", label, err.Text());
      }
      return;
    }
  }
}

PipeReader::PipeReader(int fd) : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PipeReader::Stop() {
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
}

muxer::IoResult PipeReader::Read(std::span<char> buf) {
  if (fd_ < 0) return {0, muxer::ErrEOF};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {0, fault::Errorf("poll: %s", std::strerror(errno))};
    }
    // Checked before the pipe, so bytes still unread when `Stop` is called stay in the pipe. The
    // eventfd is not read back, which keeps later reads at end of input too.
    if (fds[1].revents != 0) return {0, muxer::ErrEOF};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, muxer::ErrEOF};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {0, fault::Errorf("read: %s", std::strerror(errno))};
  }
}

}  // namespace plugin
