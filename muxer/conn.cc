#include "muxer/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "absl/strings/str_format.h"
#include "muxer/frame.h"

namespace muxer {
namespace {

fault::Error ErrnoError(const char* op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fault::Errorf("%s: %s", op, text);
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<Addr> SockAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
      size_t path_len =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (path_len == 0 || un->sun_path[0] == '\0') return std::nullopt;  // unnamed or abstract
      return Addr{"unix", std::string(un->sun_path, strnlen(un->sun_path, path_len))};
    }
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      return Addr{"tcp", absl::StrFormat("%s:%d", buf, ntohs(in->sin_port))};
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      return Addr{"tcp", absl::StrFormat("[%s]:%d", buf, ntohs(in6->sin6_port))};
    }
    default:
      return std::nullopt;
  }
}

// An epoll set watching `fd` for input (level-triggered), or -1 when `fd` cannot be watched so
// (a regular file, or no descriptors left).
int NewWatch(int fd) {
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) return -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(watch);
    return -1;
  }
  return watch;
}

}  // namespace

// Fallback made of two separate writes. The second is skipped if the first fails, and n counts
// bytes across both spans.
IoResult Conn::WriteV(std::span<const char> first, std::span<const char> second) {
  IoResult a = Write(first);
  if (a.err) return a;
  IoResult b = Write(second);
  return {a.n + b.n, b.err};
}

IoResult Conn::ReadV(std::span<char> first, std::span<char> second) {
  // Fills just one span, which a read may do since short reads are allowed. An empty first is
  // passed over, as reading into it could make no progress.
  return Read(first.empty() ? second : first);
}

Conn::Readiness Conn::WaitReadable(int /*wake_fd*/,
                                   std::optional<std::chrono::steady_clock::time_point>) {
  return Readiness::kReadable;
}

FdConn::FdConn(int fd)
    : fd_(fd),
      is_socket_(IsSocket(fd)),
      local_addr_(is_socket_ ? SockAddr(fd, false) : std::nullopt),
      remote_addr_(is_socket_ ? SockAddr(fd, true) : std::nullopt),
      watch_fd_(NewWatch(fd)),
      watch_works_(watch_fd_ >= 0) {}

FdConn::~FdConn() {
  // No call can be running on a connection being destroyed.
  if (!fd_closed_) ::close(fd_);
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool FdConn::enter() {
  locks::MutexLock lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void FdConn::leave() {
  locks::MutexLock lock(mu_);
  if (--active_ == 0 && closed_ && !fd_closed_) {
    fd_closed_ = true;
    ::close(fd_);
  }
}

IoResult FdConn::Read(std::span<char> buf) { return ReadV(buf, {}); }

IoResult FdConn::ReadV(std::span<char> first, std::span<char> second) {
  if (!enter()) return {0, ErrConnClosed};
  iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  IoResult res;
  for (;;) {
    ssize_t n = ::readv(fd_, iov, 2);
    if (n > 0) {
      res.n = static_cast<size_t>(n);
    } else if (n == 0) {
      res.err = first.empty() && second.empty() ? fault::Error() : ErrEOF;
    } else if (errno == EINTR) {
      continue;
    } else {
      res.err = ErrnoError("read", errno);
    }
    break;
  }
  leave();
  return res;
}

namespace {

// Polls `fd` and `wake_fd` (when not -1) until one is readable or `deadline` (when set) passes.
Conn::Readiness PollUntil(int fd, int wake_fd,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      // Rounded up, so that a wait never ends before its deadline.
      timeout_ms = left <= left.zero()
                       ? 0
                       : static_cast<int>(std::min<int64_t>(
                             std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Conn::Readiness::kReadable;  // the Read that follows reports whatever is wrong
    }
    if (n == 0) {
      if (deadline && std::chrono::steady_clock::now() < *deadline) continue;
      return Conn::Readiness::kTimeout;
    }
    return fds[0].revents != 0 ? Conn::Readiness::kReadable : Conn::Readiness::kWoken;
  }
}

}  // namespace

Conn::Readiness FdConn::WaitReadable(
    int wake_fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A closed connection is "readable": the Read that follows reports it.
  if (!enter()) return Readiness::kReadable;
  const Readiness res = PollUntil(fd_, wake_fd, deadline);
  leave();
  return res;
}

Conn::Readiness FdConn::WaitWatched(int wake_fd,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  int watched;
  {
    locks::MutexLock lock(mu_);
    // A closed connection is "readable": the Read that follows reports it.
    if (closed_) return Readiness::kReadable;
    ++active_;
    // The epoll set is readable while `fd_` is and the watch is not paused.
    watched = watch_works_ ? watch_fd_ : fd_;
  }
  const Readiness res = PollUntil(watched, wake_fd, deadline);
  leave();
  return res;
}

bool FdConn::PauseWatch(bool paused) {
  // Under the lock, so that it never undoes the watch `Close` turns back on; the descriptor is
  // open while the connection is not closed.
  locks::MutexLock lock(mu_);
  if (!watch_works_ || closed_ || watch_paused_ == paused) return watch_works_ || closed_;
  epoll_event ev{};
  ev.events = paused ? 0u : uint32_t{EPOLLIN};
  ev.data.fd = fd_;
  if (::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, fd_, &ev) != 0) {
    // From now on the watcher polls the descriptor itself and is never paused; one waiting on
    // the paused set has to be woken to learn that.
    watch_works_ = false;
    return false;
  }
  watch_paused_ = paused;
  return true;
}

IoResult FdConn::Write(std::span<const char> buf) {
  if (!enter()) return {0, ErrConnClosed};
  IoResult res;
  while (res.n < buf.size()) {
    ssize_t n = is_socket_ ? ::send(fd_, buf.data() + res.n, buf.size() - res.n, MSG_NOSIGNAL)
                           : ::write(fd_, buf.data() + res.n, buf.size() - res.n);
    if (n >= 0) {
      res.n += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      res.err = ErrnoError("write", errno);
      break;
    }
  }
  leave();
  return res;
}

IoResult FdConn::WriteV(std::span<const char> first, std::span<const char> second) {
  if (!enter()) return {0, ErrConnClosed};
  IoResult res;
  const size_t total = first.size() + second.size();
  while (res.n < total) {
    iovec iov[2];
    int cnt = 0;
    if (res.n < first.size()) {
      iov[cnt++] = {const_cast<char*>(first.data() + res.n), first.size() - res.n};
      iov[cnt++] = {const_cast<char*>(second.data()), second.size()};
    } else {
      const size_t off = res.n - first.size();
      iov[cnt++] = {const_cast<char*>(second.data() + off), second.size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t n = is_socket_ ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL) : ::writev(fd_, iov, cnt);
    if (n >= 0) {
      res.n += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      res.err = ErrnoError("write", errno);
      break;
    }
  }
  leave();
  return res;
}

fault::Error FdConn::Close() {
  locks::MutexLock lock(mu_);
  if (closed_) return ErrConnClosed;
  closed_ = true;
  if (watch_works_ && watch_paused_) {
    // The watcher wakes at the shutdown below like any waiter; should the watch not come back
    // on, the session wakes it as it shuts down.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    if (::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, fd_, &ev) == 0) watch_paused_ = false;
  }
  if (is_socket_) ::shutdown(fd_, SHUT_RDWR);
  if (active_ == 0) {
    fd_closed_ = true;
    if (::close(fd_) != 0 && errno != EINTR) return ErrnoError("close", errno);
  }
  return {};
}

std::optional<Addr> FdConn::LocalAddr() const { return local_addr_; }
std::optional<Addr> FdConn::RemoteAddr() const { return remote_addr_; }

fault::Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return ErrnoError("socketpair", errno);
  }
  return std::make_pair(std::make_shared<FdConn>(fds[0]), std::make_shared<FdConn>(fds[1]));
}

}  // namespace muxer
