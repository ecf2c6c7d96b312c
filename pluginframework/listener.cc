#include "pluginframework/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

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
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ErrListenerClosed;
      ++active_;
    }
    fault::Result<UniqueFd> result = AcceptLoop();
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) cv_.notify_all();
    return result;
  }

  fault::Error Close() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return ErrListenerClosed;
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    cv_.wait(lock, [&] { return active_ == 0; });
    fd_.Reset();
    wake_.Reset();
    return {};
  }

  NetAddr Addr() const override { return addr_; }

 private:
  fault::Result<UniqueFd> AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", errno);
      }
      if (fds[1].revents != 0) return ErrListenerClosed;
      if (fds[0].revents == 0) continue;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return UniqueFd(c);
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return SysError("accept", errno);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // Accept calls in progress; guarded by mu_
  // Constant until Close, which runs once no Accept is active.
  UniqueFd fd_;
  UniqueFd wake_;
  const NetAddr addr_;
};

}  // namespace

fault::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return fault::Errorf("listen unix %s: socket path too long", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysError("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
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

fault::Result<std::unique_ptr<Listener>> ServerListener() {
  std::string dir = TempDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  std::string path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 10000) return fault::New("reserve socket path: too many name clashes");
    path = absl::StrFormat("%splugin%09u", dir, digits(rd));
    int f = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (f >= 0) {
      ::close(f);
      break;
    }
    if (errno != EEXIST) {
      return fault::Errorf("open %s: %s", path, std::strerror(errno));
    }
  }
  if (::unlink(path.c_str()) != 0)
    return fault::Errorf("remove %s: %s", path, std::strerror(errno));
  auto inner = ListenUnix(path);
  if (!inner.ok()) return inner.error();
  return std::unique_ptr<Listener>(std::make_unique<RmListener>(std::move(*inner), path));
}

}  // namespace plugin
