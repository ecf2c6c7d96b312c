// Hostile load on the plugin executable, and what the plugin shows under it.
//
//   hostile_load [--streams N] [--only h2|ATTACK|bombs] LABEL=PATH...
//
// Each LABEL=PATH is one plugin executable and one column of the table printed at the end. Every
// plugin is started as the server starts it: the handshake cookie, protocol versions 3 and 4 and
// a wrapping token whose "addr" names a loopback HTTPS endpoint of this tool, in a private
// temporary directory (TMPDIR) removed afterwards.
//  - h2: the endpoint unwraps the channel certificate; one mutual-TLS HTTP/2 connection to the
//    plugin's socket sends one attack (ATTACK, one plugin process each), for at most 30 s:
//      streams         N streams (POST /dbplugin.Database/RevokeUser, HEADERS only: no DATA, no
//                      END_STREAM), the plugin's SETTINGS and PINGs acknowledged;
//      streams-noack   the same, the plugin's SETTINGS never acknowledged;
//      pings           1,000,000 PINGs, nothing the plugin sends read;
//      continuation    one stream's HEADERS without END_HEADERS and 100,000 CONTINUATION
//                      frames of whole header fields, about 1 KiB each;
//      window-updates  1,000,000 connection WINDOW_UPDATEs of 1.
//    The plugin's VmRSS, VmHWM and thread count are sampled for 5 s with the connection open,
//    then after it is closed until its threads are back to their idle count (at most 60 s), and
//    SIGTERM ends it.
//  - bombs: the endpoint answers 400 with a body in each compressed form the API client decodes,
//    expanding far beyond the decompression cap, and with a plain body beyond the body cap. The
//    plugin's peak RSS (VmHWM, sampled while it runs), CPU time, exit status, the size of what it
//    wrote to standard error and the first error it logged are reported.
// Run through bench/hostile_load.sh, which builds it and prints the machine's core count.
#include <fcntl.h>
#include <lz4frame.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "api/compressutil/compress.h"
#include "dbplugin/handshake.h"
#include "helper/fault/error.h"
#include "httpclient/testing/test_server.h"
#include "tools/host/identity.h"
#include "tools/host/unwrap_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// ---- the plugin process ----

struct ProcStatus {
  long rss_kib = 0, hwm_kib = 0, threads = 0;
};

// VmRSS and VmHWM from /proc/<pid>/status, threads from /proc/<pid>/task; zeros once it is gone.
ProcStatus Sample(pid_t pid) {
  ProcStatus s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.threads;
  }
  return s;
}

// A mkdtemp directory, removed with its contents (the plugin's socket among them) on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostile-load.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ExitInfo {
  bool ended = false;  // by itself, before the time limit
  int status = -1;     // exit status, or the signal number when `signaled`
  bool signaled = false;
  double cpu_seconds = 0;
};

// One plugin process. Its standard output (the handshake line) and standard error are read by
// one thread, which the destructor joins after the process has been killed (if still running)
// and reaped; no descriptor outlives the object.
class PluginProcess {
 public:
  static fault::Result<std::unique_ptr<PluginProcess>> Spawn(const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& env) {
    std::unique_ptr<PluginProcess> p(new PluginProcess());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fault::New("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]), ::close(out[1]);
      return fault::New("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&p->pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]), ::close(err[1]);
    p->out_fd_ = out[0], p->err_fd_ = err[0];
    if (rc != 0) {
      p->pid_ = -1;
      return fault::Errorf("cannot start %s: %s", argv[0], std::strerror(rc));
    }
    p->reader_ = std::thread([q = p.get()] { q->ReadStreams(); });
    return p;
  }

  ~PluginProcess() {
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap(0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output, or nothing when the process ends (or `limit` passes)
  // before writing one.
  std::optional<std::string> WaitHandshake(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return handshake_ || streams_ended_; });
    return handshake_;
  }

  // Waits up to `limit` for the process to end, sampling its VmHWM meanwhile into `*peak_kib`
  // (VmHWM never falls, so the last sample is the peak up to a few milliseconds before the end).
  ExitInfo WaitExit(Clock::duration limit, long* peak_kib) {
    const auto end = Clock::now() + limit;
    while (!reaped_ && Clock::now() < end) {
      *peak_kib = std::max(*peak_kib, Sample(pid_).hwm_kib);
      if (!Reap(WNOHANG)) std::this_thread::sleep_for(5ms);
    }
    ExitInfo info = exit_;
    info.ended = reaped_;
    return info;
  }

  // SIGTERM, then SIGKILL after 10 s; reaps the process.
  ExitInfo Stop() {
    if (!reaped_) ::kill(pid_, SIGTERM);
    long ignored = 0;
    ExitInfo info = WaitExit(10s, &ignored);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Reap(0);
    }
    return info;
  }

  // What the process wrote to standard error.
  struct Stderr {
    std::string first_line;  // its first 400 bytes, unprintable bytes as '.'
    size_t longest_line = 0, bytes = 0;
  };
  Stderr StderrSummary() {
    std::lock_guard<std::mutex> lock(mu_);
    Stderr e = stderr_;
    e.longest_line = std::max(e.longest_line, line_length_);
    return e;
  }

 private:
  PluginProcess() = default;

  bool Reap(int flags) {
    int status = 0;
    struct rusage ru {};
    pid_t r;
    do r = ::wait4(pid_, &status, flags, &ru);
    while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    reaped_ = true;
    exit_.signaled = WIFSIGNALED(status);
    exit_.status = exit_.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    exit_.cpu_seconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    return true;
  }

  // Runs on `reader_` until both streams reach their end (the process has exited).
  void ReadStreams() {
    std::string first;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
      pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (i == 0) {
          if (handshake_) continue;
          first.append(buf, size_t(n));
          if (auto nl = first.find('\n'); nl != std::string::npos || first.size() > 65536) {
            handshake_ = first.substr(0, nl);
            cv_.notify_all();
          }
        } else {
          stderr_.bytes += size_t(n);
          for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] == '\n') {
              stderr_.longest_line = std::max(stderr_.longest_line, line_length_);
              first_done_ = first_done_ || line_length_ > 0;
              line_length_ = 0;
              continue;
            }
            ++line_length_;
            if (!first_done_ && stderr_.first_line.size() < 400) {
              const unsigned char c = static_cast<unsigned char>(buf[k]);
              stderr_.first_line.push_back(c >= 0x20 && c < 0x7f ? char(c) : '.');
            }
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    streams_ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;  // used by the owner's thread only
  ExitInfo exit_;        // likewise

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> handshake_;  // guarded by mu_
  bool streams_ended_ = false;            // guarded by mu_
  Stderr stderr_;                         // guarded by mu_
  size_t line_length_ = 0;                // of the line being read; guarded by mu_
  bool first_done_ = false;               // the first line is complete; guarded by mu_

  std::thread reader_;  // last: started once the members above exist
};

// Starts `plugin` in `dir` with the TLS bootstrap: `token` names the unwrap endpoint, whose
// certificate `endpoint_cert_pem` the plugin is told to trust.
fault::Result<std::unique_ptr<PluginProcess>> StartPlugin(const std::string& plugin,
                                                          const TempDir& dir,
                                                          const std::string& endpoint_cert_pem,
                                                          const std::string& token) {
  if (dir.path().empty()) return fault::New("cannot make a temporary directory");
  const std::string ca_file = dir.path() + "/unwrap-ca.pem";
  if (!(std::ofstream(ca_file) << endpoint_cert_pem)) {
    return fault::Errorf("cannot write %s", ca_file);
  }
  return PluginProcess::Spawn(
      {plugin, "-ca-cert=" + ca_file},
      {std::string(plugindb::kMagicCookieKey) + "=" + plugindb::kMagicCookieValue,
       "PLUGIN_PROTOCOL_VERSIONS=3,4", "TARVO_PLUGIN_METADATA_MODE=false",
       "TARVO_UNWRAP_TOKEN=" + token, "TMPDIR=" + dir.path()});
}

// ---- the stream flood ----

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void FrameHeader(std::string* out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  const unsigned char h[9] = {
      uint8_t(length >> 16), uint8_t(length >> 8),  uint8_t(length),      type,           flags,
      uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  out->append(reinterpret_cast<const char*>(h), sizeof h);
}

// A literal header field without indexing, with a new name (HPACK), for short names and values.
void Literal(std::string* block, std::string_view name, std::string_view value) {
  block->push_back('\0');
  block->push_back(char(name.size()));
  block->append(name);
  block->push_back(char(value.size()));
  block->append(value);
}

enum FrameType : uint8_t {
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
constexpr uint8_t kAck = 1, kEndHeaders = 4;

// What one hostile HTTP/2 peer sends, a unit (one stream, one frame) at a time.
enum class Attack {
  kStreams,        // half-open streams (HEADERS only), SETTINGS acknowledged
  kStreamsNoAck,   // the same, the plugin's SETTINGS never acknowledged
  kPings,          // PING frames, nothing the plugin sends read
  kContinuation,   // one stream's header block continued for ever in CONTINUATION frames
  kWindowUpdates,  // WINDOW_UPDATE frames of 1 on the connection
};

struct AttackInfo {
  Attack attack;
  const char* name;  // for --only and the table
  const char* unit;
  int64_t default_count;
  bool ack_settings, read;
};

constexpr AttackInfo kAttacks[] = {
    {Attack::kStreams, "streams", "streams", 100000, true, true},
    {Attack::kStreamsNoAck, "streams-noack", "streams", 100000, false, true},
    {Attack::kPings, "pings", "PINGs", 1000000, true, false},
    {Attack::kContinuation, "continuation", "CONTINUATIONs", 100000, true, true},
    {Attack::kWindowUpdates, "window-updates", "WINDOW_UPDATEs", 1000000, true, true},
};

// One HTTP/2 connection over mutual TLS to the plugin's Unix socket that sends one attack's
// units. A single thread does all reading and writing (one SSL object is not to be used from
// two threads at once). A peer that reads drops what the plugin sends, except that PING is
// acknowledged, and SETTINGS too unless the attack says otherwise; a peer that does not read
// leaves it all in the socket.
class StreamFlood {
 public:
  static fault::Result<std::unique_ptr<StreamFlood>> Connect(const std::string& socket_path,
                                                             const host::Identity& channel,
                                                             const AttackInfo& attack) {
    std::unique_ptr<StreamFlood> f(new StreamFlood(attack));
    f->ctx_.reset(SSL_CTX_new(TLS_client_method()));
    BioPtr cb(BIO_new_mem_buf(channel.cert_pem.data(), int(channel.cert_pem.size())));
    BioPtr kb(BIO_new_mem_buf(channel.key_pem.data(), int(channel.key_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!f->ctx_ || !cert || !key || SSL_CTX_use_certificate(f->ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(f->ctx_.get(), key.get()) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(f->ctx_.get()), cert.get()) != 1) {
      return fault::New("cannot set up the client's TLS context");
    }
    SSL_CTX_set_verify(f->ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(f->ctx_.get(), TLS1_2_VERSION);
    static const unsigned char kALPN[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(f->ctx_.get(), kALPN, sizeof kALPN);

    f->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) return fault::New("socket path too long");
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    if (f->fd_ < 0 || ::connect(f->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fault::Errorf("cannot connect to %s: %s", socket_path, std::strerror(errno));
    }
    const timeval handshake_limit{10, 0};
    ::setsockopt(f->fd_, SOL_SOCKET, SO_RCVTIMEO, &handshake_limit, sizeof handshake_limit);
    f->ssl_.reset(SSL_new(f->ctx_.get()));
    SSL_set_fd(f->ssl_.get(), f->fd_);
    SSL_set_tlsext_host_name(f->ssl_.get(), channel.common_name.c_str());
    if (SSL_connect(f->ssl_.get()) != 1) {
      char buf[256] = "no reason given";
      if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
      ERR_clear_error();
      return fault::Errorf("TLS handshake with the plugin failed: %s", buf);
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(f->ssl_.get(), &proto, &proto_len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) != "h2") {
      return fault::New("the plugin did not select h2 by ALPN");
    }
    ::fcntl(f->fd_, F_SETFL, ::fcntl(f->fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(f->ssl_.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    f->out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    FrameHeader(&f->out_, 0, kSettings, 0, 0);
    f->control_bytes_ = static_cast<int64_t>(f->out_.size());
    Literal(&f->block_, ":method", "POST");
    Literal(&f->block_, ":scheme", "http");
    Literal(&f->block_, ":path", "/dbplugin.Database/RevokeUser");
    Literal(&f->block_, ":authority", "localhost");
    Literal(&f->block_, "content-type", "application/grpc");
    Literal(&f->block_, "te", "trailers");
    switch (attack.attack) {
      case Attack::kStreams:
      case Attack::kStreamsNoAck:
        FrameHeader(&f->unit_, f->block_.size(), kHeaders, kEndHeaders, 0);
        f->unit_ += f->block_;
        break;
      case Attack::kPings:
        FrameHeader(&f->unit_, 8, kPing, 0, 0);
        f->unit_.append(8, '\x5a');
        break;
      case Attack::kContinuation: {
        // HEADERS without END_HEADERS on stream 1, then ~1 KiB fragments of whole header fields.
        FrameHeader(&f->out_, f->block_.size(), kHeaders, 0, 1);
        f->out_ += f->block_;
        f->control_bytes_ = static_cast<int64_t>(f->out_.size());
        std::string fragment;
        while (fragment.size() < 1000) Literal(&fragment, "x-filler", std::string(48, 'f'));
        FrameHeader(&f->unit_, fragment.size(), kContinuation, 0, 1);
        f->unit_ += fragment;
        break;
      }
      case Attack::kWindowUpdates:
        FrameHeader(&f->unit_, 4, kWindowUpdate, 0, 0);
        f->unit_ += std::string("\0\0\0\1", 4);
        break;
    }
    return f;
  }

  ~StreamFlood() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  StreamFlood(const StreamFlood&) = delete;
  StreamFlood& operator=(const StreamFlood&) = delete;

  // Queues `n` more units (streams 1, 3, 5, ... on from the last one).
  void Open(int64_t n) { to_open_ += n; }
  // Moves bytes (both ways, for a peer that reads) until every queued unit is written (when
  // `until_written`), the connection ends, or `deadline` passes.
  void Pump(Clock::time_point deadline, bool until_written) {
    for (;;) {
      Read();
      Write();
      if (ended_ || (until_written && to_open_ == 0 && out_pos_ == out_.size())) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, short((attack_.read ? POLLIN : 0) | (out_pos_ < out_.size() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
    }
  }

  // Units written in full.
  int64_t streams_written() const {
    return std::max<int64_t>(0, (written_ - control_bytes_) / int64_t(unit_.size()));
  }
  bool ended() const { return ended_; }
  int64_t frames_in(uint8_t type) const { return type < frames_in_.size() ? frames_in_[type] : 0; }

 private:
  explicit StreamFlood(const AttackInfo& attack) : attack_(attack) {}

  void Read() {
    if (!attack_.read) return;
    char buf[65536];
    while (!ended_) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, size_t(n));
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ended_ = true;
      break;
    }
    ERR_clear_error();
    size_t pos = 0;
    while (in_.size() - pos >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + pos);
      const size_t length = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
      if (in_.size() - pos < 9 + length) break;
      const uint8_t type = h[3], flags = h[4];
      if (type < frames_in_.size()) ++frames_in_[type];
      if (((type == kSettings && attack_.ack_settings) || type == kPing) && !(flags & kAck)) {
        FrameHeader(&out_, type == kPing ? 8 : 0, type, kAck, 0);
        if (type == kPing) out_.append(in_, pos + 9, 8);
        control_bytes_ += type == kPing ? 17 : 9;
      }
      pos += 9 + length;
    }
    in_.erase(0, pos);
  }

  void Write() {
    while (!ended_) {
      if (out_.size() - out_pos_ < size_t{64} * 1024 && to_open_ > 0) {
        out_.erase(0, out_pos_);
        out_pos_ = 0;
        for (int i = 0; i < 1000 && to_open_ > 0; ++i, --to_open_, next_stream_ += 2) {
          const size_t at = out_.size();
          out_ += unit_;
          if (attack_.attack == Attack::kStreams || attack_.attack == Attack::kStreamsNoAck) {
            for (int b = 0; b < 4; ++b) out_[at + 5 + b] = char(next_stream_ >> (24 - 8 * b));
          }
        }
      }
      if (out_pos_ == out_.size()) return;
      const int n = SSL_write(ssl_.get(), out_.data() + out_pos_,
                              int(std::min<size_t>(out_.size() - out_pos_, 1 << 20)));
      if (n > 0) {
        out_pos_ += size_t(n);
        written_ += n;
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ended_ = true;
      ERR_clear_error();
      return;
    }
  }

  const AttackInfo attack_;
  SSLCtxPtr ctx_;
  int fd_ = -1;
  SSLPtr ssl_;
  std::string block_;  // the header block every stream sends
  std::string unit_;   // one unit's frame (its stream identifier set when written)
  std::string in_, out_;
  size_t out_pos_ = 0;
  int64_t written_ = 0, control_bytes_ = 0;  // bytes written; bytes of frames other than HEADERS
  int64_t to_open_ = 0;
  uint32_t next_stream_ = 1;
  bool ended_ = false;
  std::array<int64_t, 10> frames_in_{};
};

// ---- the table ----

// Rows in the order first set, one column per plugin.
class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void Set(const std::string& row, size_t column, const std::string& value) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](auto& r) { return r.first == row; });
    if (it == rows_.end()) {
      rows_.emplace_back(row, std::vector<std::string>(columns_.size()));
      it = rows_.end() - 1;
    }
    it->second[column] = value;
  }
  void Print() const {
    size_t w0 = 0;
    std::vector<size_t> w(columns_.size());
    for (auto& [name, cells] : rows_) {
      w0 = std::max(w0, name.size());
      for (size_t i = 0; i < cells.size(); ++i) w[i] = std::max(w[i], cells[i].size());
    }
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::max(w[i], columns_[i].size());
    std::printf("%-*s", int(w0), "");
    for (size_t i = 0; i < w.size(); ++i) std::printf("  %*s", int(w[i]), columns_[i].c_str());
    std::printf("\n");
    for (auto& [name, cells] : rows_) {
      std::printf("%-*s", int(w0), name.c_str());
      for (size_t i = 0; i < w.size(); ++i) std::printf("  %*s", int(w[i]), cells[i].c_str());
      std::printf("\n");
    }
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::pair<std::string, std::vector<std::string>>> rows_;
};

std::string MiB(long kib) { return absl::StrFormat("%.1f", double(kib) / 1024); }

std::string Size(size_t bytes) {
  return bytes >= kMiB ? absl::StrFormat("%.1f MiB", double(bytes) / kMiB)
                       : absl::StrFormat("%.1f KiB", double(bytes) / 1024);
}

// ---- the HTTP/2 floods ----

void MeasureFlood(const std::string& label, const std::string& plugin, const AttackInfo& attack,
                  int64_t count, Table* table, size_t col, std::vector<std::string>* notes) {
  std::string s = absl::StrFormat("%d %s", count, attack.unit);
  if (attack.attack == Attack::kStreamsNoAck) s += ", SETTINGS never acked";
  if (!attack.read) s += ", nothing read";
  s += ": ";
  auto fail = [&](const std::string& why) {
    table->Set(s + "written", col, "failed");
    notes->push_back(label + ", " + attack.name + ": " + why);
  };
  auto https = host::MakeIdentity(host::Curve::kP256, "localhost");
  auto channel = host::MakeIdentity(host::Curve::kP521, "localhost");
  if (!https.ok() || !channel.ok()) return fail("cannot make the certificates");
  auto endpoint = host::UnwrapServer::Start(*https, *channel);
  if (!endpoint.ok()) return fail(endpoint.error().Text());
  auto token = (*endpoint)->IssueToken();
  if (!token.ok()) return fail(token.error().Text());
  TempDir dir;
  auto proc = StartPlugin(plugin, dir, https->cert_pem, *token);
  if (!proc.ok()) return fail(proc.error().Text());
  PluginProcess& p = **proc;
  // "CORE|APP|NETWORK|ADDRESS|PROTOCOL|..."
  const std::string line = p.WaitHandshake(30s).value_or("");
  std::vector<std::string> fields;
  for (size_t pos = 0, bar; fields.size() < 5; pos = bar + 1) {
    bar = line.find('|', pos);
    fields.push_back(line.substr(pos, bar - pos));
    if (bar == std::string::npos) break;
  }
  if (fields.size() < 5 || fields[2] != "unix") {
    return fail("no handshake line; standard error: " + p.StderrSummary().first_line);
  }
  std::this_thread::sleep_for(500ms);
  const ProcStatus idle = Sample(p.pid());

  auto connected = StreamFlood::Connect(fields[3], *channel, attack);
  if (!connected.ok()) return fail(connected.error().Text());
  std::unique_ptr<StreamFlood> flood = std::move(connected).value();
  StreamFlood& f = *flood;
  const auto start = Clock::now();
  f.Open(count);
  f.Pump(start + 30s, true);
  const double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Five seconds with the connection open, then until the threads are back to their idle count
  // (the calls of the closed connection end on threads of their own) for 2 s, at most 60 s.
  auto max_of = [](ProcStatus* m, const ProcStatus& now) {
    m->rss_kib = std::max(m->rss_kib, now.rss_kib);
    m->hwm_kib = std::max(m->hwm_kib, now.hwm_kib);
    m->threads = std::max(m->threads, now.threads);
  };
  ProcStatus open, closed, last;
  for (auto end = Clock::now() + 5s; Clock::now() < end;) {
    f.Pump(Clock::now() + 250ms, false);
    max_of(&open, Sample(p.pid()));
  }
  const bool ended = f.ended();
  const int64_t written = f.streams_written();
  const std::string frames_back =
      attack.read ? absl::StrFormat("%d/%d/%d", f.frames_in(kHeaders), f.frames_in(kRstStream),
                                    f.frames_in(kGoAway))
                  : "not read";
  flood.reset();
  const auto close_time = Clock::now();
  auto quiet_since = close_time;
  while (Clock::now() - close_time < 60s && Clock::now() - quiet_since < 2s) {
    std::this_thread::sleep_for(250ms);
    last = Sample(p.pid());
    max_of(&closed, last);
    if (last.threads > idle.threads + 2) quiet_since = Clock::now();
  }
  const double settle_seconds = std::chrono::duration<double>(quiet_since - close_time).count();
  const auto term = Clock::now();
  const ExitInfo stop = p.Stop();
  const double term_seconds = std::chrono::duration<double>(Clock::now() - term).count();

  auto rss_threads = [](const ProcStatus& st) {
    return absl::StrFormat("%s / %d", MiB(st.rss_kib), st.threads);
  };
  table->Set(s + "idle: RSS MiB / threads", col, rss_threads(idle));
  table->Set(s + "written (s to write, 30 s at most)", col,
             absl::StrFormat("%d (%.1f)", written, send_seconds));
  table->Set(s + "open 5 s: max RSS MiB / threads", col, rss_threads(open));
  table->Set(s + "after close: max RSS MiB / threads", col, rss_threads(closed));
  table->Set(s + "settled (s after close): RSS MiB / threads", col,
             absl::StrFormat("%s (%.1f)", rss_threads(last), settle_seconds));
  table->Set(s + "settled RSS over idle", col,
             idle.rss_kib > 0
                 ? absl::StrFormat("%+.0f %%", 100.0 * double(last.rss_kib - idle.rss_kib) /
                                                   double(idle.rss_kib))
                 : "-");
  table->Set(s + "VmHWM MiB", col, MiB(std::max(open.hwm_kib, closed.hwm_kib)));
  table->Set(s + "frames back HEADERS/RST/GOAWAY", col, frames_back);
  table->Set(s + "connection ended by plugin", col, ended ? "yes" : "no");
  table->Set(s + "SIGTERM: exit (s)", col,
             !stop.ended ? "killed after 10 s"
                         : absl::StrFormat("%s %d (%.1f)", stop.signaled ? "signal" : "status",
                                           stop.status, term_seconds));
}

// ---- the bombs ----

// 'G' and a gzip member of `size` zero bytes.
std::string GzipBomb(size_t size) {
  std::string out(1, compressutil::kCompressionCanaryGzip);
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(kMiB), buf(kMiB);
  for (size_t done = 0; done <= size; done += kMiB) {
    const bool last = done == size;
    z.next_in = zeros.data();
    z.avail_in = last ? 0 : uInt(kMiB);
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// `n`, or the end of the program for an LZ4 error code (only a broken liblz4 gives one here).
size_t LZ4Check(size_t n) {
  if (LZ4F_isError(n)) {
    std::fprintf(stderr, "lz4: %s\n", LZ4F_getErrorName(n));
    std::abort();
  }
  return n;
}

// '4' and an LZ4 frame of `size` zero bytes.
std::string LZ4Bomb(size_t size) {
  std::string out(1, compressutil::kCompressionCanaryLZ4);
  LZ4F_cctx* ctx = nullptr;
  LZ4F_createCompressionContext(&ctx, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  const std::vector<char> zeros(kMiB);
  std::vector<char> buf(LZ4F_compressBound(kMiB, &prefs) + LZ4F_HEADER_SIZE_MAX);
  out.append(buf.data(), LZ4Check(LZ4F_compressBegin(ctx, buf.data(), buf.size(), &prefs)));
  for (size_t done = 0; done < size; done += kMiB) {
    out.append(buf.data(), LZ4Check(LZ4F_compressUpdate(ctx, buf.data(), buf.size(), zeros.data(),
                                                        kMiB, nullptr)));
  }
  out.append(buf.data(), LZ4Check(LZ4F_compressEnd(ctx, buf.data(), buf.size(), nullptr)));
  LZ4F_freeCompressionContext(ctx);
  return out;
}

// 'S' and the Snappy framing format: chunks of 64 KiB zero bytes, each one literal byte and
// copies of 64 bytes at offset 1 (about 3 KiB a chunk, the format's best ratio).
std::string SnappyBomb(size_t size) {
  constexpr size_t kChunk = 65536;
  std::string block = {'\x80', '\x80', '\x04', '\0', '\0'};  // length 65536; a literal 0
  for (size_t n = 1; n < kChunk; n += 64) {
    const size_t len = std::min<size_t>(64, kChunk - n);
    block += {char(((len - 1) << 2) | 2), '\x01', '\0'};  // copy with a 2-byte offset: 1
  }
  const uint32_t c = compressutil::CRC32C(std::string(kChunk, '\0'));
  const uint32_t crc = ((c >> 15) | (c << 17)) + 0xa282ead8u;
  const size_t len = 4 + block.size();
  std::string chunk = {'\0',      char(len),      char(len >> 8),  char(len >> 16),
                       char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
  chunk += block;
  std::string out = std::string(1, compressutil::kCompressionCanarySnappy) + "\xff\x06";
  out += std::string("\0\0sNaPpY", 8);
  for (size_t done = 0; done < size; done += kChunk) out += chunk;
  return out;
}

// 'L' and LZW codes (least significant bit first) for at least `size` zero bytes: each new code
// one zero longer than the last, until the table is full, then its longest code over and over.
std::string LZWBomb(size_t size) {
  std::string out(1, compressutil::kCompressionCanaryLZW);
  uint32_t bits = 0;
  int nbits = 0, width = 9;
  auto put = [&](uint32_t code) {
    bits |= code << nbits;
    for (nbits += width; nbits >= 8; nbits -= 8, bits >>= 8) out.push_back(char(bits));
  };
  // Mirrors the decoder's state: `hi` is the next code it defines.
  uint32_t hi = 258, overflow = 512;
  size_t produced = 1;
  put(0);
  while (produced < size) {
    const uint32_t code = std::min<uint32_t>(hi, 4095);  // the string of code - 256 zeros
    put(code);
    produced += code - 256;
    if (++hi >= overflow) {
      if (width == 12) {
        hi = 4095;
      } else {
        ++width, overflow <<= 1;
      }
    }
  }
  put(257);  // end of stream
  if (nbits > 0) out.push_back(char(bits));
  return out;
}

struct Bomb {
  std::string name;
  std::string body;       // sent as it is, or, when empty:
  size_t plain_size = 0;  // this many bytes of 'x'
  size_t expands_to = 0;
};

std::vector<Bomb> Bombs() {
  return {{"gzip", GzipBomb(1024 * kMiB), 0, 1024 * kMiB},
          {"lz4", LZ4Bomb(1024 * kMiB), 0, 1024 * kMiB},
          {"snappy", SnappyBomb(512 * kMiB), 0, 512 * kMiB},
          {"lzw", LZWBomb(1024 * kMiB), 0, 1024 * kMiB},
          {"plain", "", 100 * kMiB, 0}};
}

void MeasureBomb(const std::string& label, const std::string& plugin, const Bomb& bomb,
                 Table* table, size_t col, std::vector<std::string>* notes) {
  const std::string s = bomb.body.empty()
                            ? absl::StrFormat("plain body %s: ", Size(bomb.plain_size))
                            : absl::StrFormat("%s %s -> %s: ", bomb.name, Size(bomb.body.size()),
                                              Size(bomb.expands_to));
  auto fail = [&](const std::string& why) {
    table->Set(s + "peak RSS (VmHWM) MiB", col, "failed");
    notes->push_back(label + ", " + bomb.name + ": " + why);
  };
  auto signer = host::MakeIdentity(host::Curve::kP256, "localhost");
  if (!signer.ok()) return fail(signer.error().Text());
  httpclient::testing::TLSOptions tls;
  tls.cert_pem = signer->cert_pem;
  tls.key_pem = signer->key_pem;
  httpclient::testing::Server endpoint(
      [&bomb](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        httpclient::Header header;
        header.Set("Content-Type", "application/json");
        w.CloseAfter();
        if (!bomb.body.empty()) return w.Respond(400, bomb.body, header);
        w.WriteHead(400, header, int64_t(bomb.plain_size));
        const std::string filler(size_t{64} * 1024, 'x');
        for (size_t sent = 0; sent < bomb.plain_size; sent += filler.size()) w.Write(filler);
      },
      httpclient::testing::Options{tls, ""});
  auto token = host::MakeWrappingToken(*signer, endpoint.URL(), "bomb", 300);
  if (!token.ok()) return fail(token.error().Text());
  TempDir dir;
  const auto start = Clock::now();
  auto proc = StartPlugin(plugin, dir, signer->cert_pem, *token);
  if (!proc.ok()) return fail(proc.error().Text());
  long peak_kib = 0;
  ExitInfo exit = (*proc)->WaitExit(120s, &peak_kib);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!exit.ended) (void)(*proc)->Stop();
  const PluginProcess::Stderr err = (*proc)->StderrSummary();
  endpoint.Stop();

  table->Set(s + "peak RSS (VmHWM) MiB", col, MiB(peak_kib));
  table->Set(s + "CPU s / wall s", col, absl::StrFormat("%.2f / %.2f", exit.cpu_seconds, seconds));
  table->Set(s + "exit", col,
             !exit.ended ? "running after 120 s"
                         : (exit.signaled ? "signal " : "status ") + std::to_string(exit.status));
  table->Set(s + "standard error: bytes / longest line", col,
             absl::StrFormat("%d / %d", err.bytes, err.longest_line));
  // The error of a log line in JSON, or the whole line.
  std::string_view line = err.first_line;
  if (size_t at = line.find("\"error\":\""); at != std::string_view::npos)
    line.remove_prefix(at + 9);
  notes->push_back(absl::StrFormat("%s, %s: %s", label, bomb.name, line.substr(0, 200)));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t streams = 100000;
  std::string only;
  std::vector<std::pair<std::string, std::string>> plugins;  // label, path
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--streams" && i + 1 < argc) {
      streams = std::atoll(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (auto eq = a.find('='); eq != std::string::npos && a[0] != '-') {
      plugins.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      std::fprintf(stderr,
                   "usage: hostile_load [--streams N] [--only h2|ATTACK|bombs] LABEL=PATH...\n");
      return 2;
    }
  }
  auto chosen = [&](const AttackInfo& a) { return only.empty() || only == "h2" || only == a.name; };
  const bool known = only.empty() || only == "h2" || only == "bombs" ||
                     std::any_of(std::begin(kAttacks), std::end(kAttacks),
                                 [&](const AttackInfo& a) { return only == a.name; });
  if (plugins.empty() || streams <= 0 || !known) {
    std::fprintf(stderr,
                 "usage: hostile_load [--streams N] [--only h2|ATTACK|bombs] LABEL=PATH...\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a plugin that drops the connection must not end the tool

  std::vector<std::string> labels;
  for (auto& [label, path] : plugins) labels.push_back(label);
  Table table(labels);
  std::vector<std::string> notes;
  for (const AttackInfo& attack : kAttacks) {
    if (!chosen(attack)) continue;
    const bool stream_attack =
        attack.attack == Attack::kStreams || attack.attack == Attack::kStreamsNoAck;
    const int64_t count = stream_attack ? streams : attack.default_count;
    for (size_t i = 0; i < plugins.size(); ++i) {
      MeasureFlood(plugins[i].first, plugins[i].second, attack, count, &table, i, &notes);
    }
  }
  if (only.empty() || only == "bombs") {
    for (const Bomb& bomb : Bombs()) {
      for (size_t i = 0; i < plugins.size(); ++i) {
        MeasureBomb(plugins[i].first, plugins[i].second, bomb, &table, i, &notes);
      }
    }
  }
  table.Print();
  if (!notes.empty())
    std::printf("\nnotes (for a bomb: the error the plugin logged first, 200 bytes at most):\n");
  for (auto& n : notes) std::printf("  %s\n", n.c_str());
  return 0;
}
