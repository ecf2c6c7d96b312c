#include "pluginframework/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <random>

#include "absl/strings/str_format.h"
#include "helper/locks/locks.h"
#include "logging/global.h"

namespace plugin {

const fault::Error ErrListenerClosed = fault::New("use of closed network connection");

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

fault::Error SysError(const char* op, int err) {
  return fault::Errorf("%s: %s", op, std::strerror(err));
}

// A listening socket whose Close wakes blocked Accept calls through an eventfd and waits for
// them before the descriptor is closed, so no thread ever polls a closed or reused descriptor.
class FdListener : public Listener {
 public:
  FdListener(UniqueFd fd, UniqueFd wake, NetAddr addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}
  ~FdListener() override { (void)Close(); }

  fault::Result<UniqueFd> Accept() override {
    {
      locks::MutexLock lock(mu_);
      if (closed_) return ErrListenerClosed;
      ++active_;
    }
    fault::Result<UniqueFd> result = AcceptLoop();
    locks::MutexLock lock(mu_);
    if (--active_ == 0) cv_.notify_all();
    return result;
  }

  fault::Error Close() override {
    locks::UniqueLock lock(mu_);
    if (closed_) return ErrListenerClosed;
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return active_ == 0; });
    fd_.Reset();
    wake_.Reset();
    return {};
  }

  NetAddr Addr() const override { return addr_; }

 private:
  // Out of descriptors or kernel memory: the connection waits in the backlog until some are
  // free again, so these end no listener; the accept is retried after a pause.
  static bool IsTemporary(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  }

  fault::Result<UniqueFd> AcceptLoop() {
    // The pause after a temporary failure: doubled on each one in a row, up to a second. Only
    // the first failure of a burst is logged.
    constexpr int kFirstPauseMs = 5;
    constexpr int kMaxPauseMs = 1000;
    int pause_ms = 0;
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // While paused, only the wake-up descriptor is watched (so Close still ends the wait).
      int n = pause_ms > 0 ? ::poll(&fds[1], 1, pause_ms) : ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", errno);
      }
      if (fds[1].revents != 0) return ErrListenerClosed;
      if (pause_ms == 0 && fds[0].revents == 0) continue;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const int err = c >= 0 ? 0 : errno;
      // A connection, or an empty backlog, ends a pause: wait for connections as usual.
      if (pause_ms > 0 && (c >= 0 || err == EAGAIN)) {
        pause_ms = 0;
        logging::PlainLogf("plugin: accepting connections on %s again", addr_.address);
      }
      if (c >= 0) return UniqueFd(c);
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (!IsTemporary(err)) return SysError("accept", err);
      if (pause_ms == 0) {
        logging::PlainLogf("plugin: accept on %s failed: %s; retrying", addr_.address,
                           std::strerror(err));
        pause_ms = kFirstPauseMs;
      } else {
        pause_ms = std::min(2 * pause_ms, kMaxPauseMs);
      }
    }
  }

  locks::Mutex mu_;
  locks::CondVar cv_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int active_ ABSL_GUARDED_BY(mu_) = 0;  // Accept calls in progress
  // Constant until Close, which runs once no Accept is active.
  UniqueFd fd_;
  UniqueFd wake_;
  const NetAddr addr_;
};

}  // namespace

namespace {

// ListenUnix; `*in_use` (when given) tells whether binding failed because the path exists.
fault::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, bool* in_use) {
  if (in_use != nullptr) *in_use = false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return fault::Errorf("listen unix %s: socket path too long", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysError("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (in_use != nullptr) *in_use = errno == EADDRINUSE;
    return fault::Errorf("listen unix %s: bind: %s", path, std::strerror(errno));
  }
  // Owner only, before any peer can connect (connecting needs the socket to listen).
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fault::Errorf("listen unix %s: %s", path, std::strerror(err));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int err = errno;
    ::unlink(path.c_str());
    return SysError("eventfd", err);
  }
  return std::unique_ptr<Listener>(
      std::make_unique<FdListener>(std::move(fd), std::move(wake), NetAddr{"unix", path}));
}

}  // namespace

fault::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  return ListenUnix(path, nullptr);
}

RmListener::~RmListener() { (void)Close(); }

fault::Error RmListener::Close() {
  if (fault::Error err = listener_->Close()) return err;
  if (::unlink(path_.c_str()) != 0) {
    return fault::Errorf("remove %s: %s", path_, std::strerror(errno));
  }
  return {};
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

bool IsFrameworkSocketPath(const std::string& path) {
  std::string dir = TempDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string prefix = dir == "/" ? "/plugin" : dir + "/plugin";
  if (path.size() != prefix.size() + 9 || path.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return true;
}

fault::Result<std::unique_ptr<Listener>> ServerListenerFrom(
    const std::function<std::string()>& next_path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = next_path();
    bool in_use = false;
    auto inner = ListenUnix(path, &in_use);
    if (inner.ok()) {
      return std::unique_ptr<Listener>(std::make_unique<RmListener>(std::move(*inner), path));
    }
    if (!in_use) return inner.error();
  }
  return fault::New("listen unix: too many name clashes in the temporary directory");
}

fault::Result<std::unique_ptr<Listener>> ServerListener() {
  std::string dir = TempDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  return ServerListenerFrom([&] { return absl::StrFormat("%splugin%09u", dir, digits(rd)); });
}

}  // namespace plugin
