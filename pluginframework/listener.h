// Listening sockets of the plugin framework.
//
// `Listener` is a stream-socket listener: `Accept` blocks until a connection arrives or the
// listener is closed; `Close` may be called from any thread, wakes every blocked `Accept`, waits
// for them to leave and then closes the socket. A second `Close` fails with
// "use of closed network connection" (the same text `Accept` returns after closing).
// Accepted descriptors are non-blocking and close-on-exec; the caller owns them.
//
// `ServerListener` creates the Unix-domain socket used for every connection the framework
// offers: a fresh path "plugin" + nine random digits in $TMPDIR (or /tmp), reserved by exclusive
// creation. The socket file is created with mode 0600 (under a restrictive umask) before the
// socket listens, so no other user can connect at any moment. Closing the returned listener
// removes the socket file (`RmListener`).
#pragma once

#include <memory>
#include <string>

#include "helper/fault/error.h"

namespace plugin {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A network address: its network name ("unix" or "tcp") and its text (path or host:port).
struct NetAddr {
  std::string network;
  std::string address;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual fault::Result<UniqueFd> Accept() = 0;
  virtual fault::Error Close() = 0;
  virtual NetAddr Addr() const = 0;
};

// "use of closed network connection"
extern const fault::Error ErrListenerClosed;

// Listens on a Unix-domain stream socket bound at `path` (which must not exist). The socket file
// gets mode 0600 before it listens. Does not remove the file on close (see RmListener).
fault::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

// Wraps a listener bound to a file-system path: `Close` closes the inner listener and, only if
// that succeeded, deletes the file at `path`, returning the deletion's error. The destructor
// closes it if the owner has not.
class RmListener : public Listener {
 public:
  RmListener(std::unique_ptr<Listener> inner, std::string path)
      : listener_(std::move(inner)), path_(std::move(path)) {}
  ~RmListener() override;

  fault::Result<UniqueFd> Accept() override { return listener_->Accept(); }
  fault::Error Close() override;
  NetAddr Addr() const override { return listener_->Addr(); }
  const std::string& Path() const { return path_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::string path_;
};

// The directory in which sockets are made: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// True when `path` is a direct child of TempDir() named "plugin" and nine decimal digits.
bool IsFrameworkSocketPath(const std::string& path);

// The framework's listener (see the file comment).
fault::Result<std::unique_ptr<Listener>> ServerListener();

}  // namespace plugin
