#include "pluginframework/server.h"

#include <errno.h>
#include <fcntl.h>
#include <grpc/support/log.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "helper/iox/writer.h"
#include "helper/strutil/strutil.h"
#include "logging/global.h"
#include "logging/log.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/rpc_server.h"

namespace plugin {

namespace {

constexpr char kMisconfiguredText[] =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
constexpr char kNotAPluginText[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

[[noreturn]] void Fail(std::string_view text) {
  (void)iox::Stderr()->Write(text);
  std::exit(1);
}

std::optional<int> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > (int64_t{1} << 31)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int>(v);
}

// gRPC's own diagnostics go to the structured logger, never raw to standard error.
std::mutex g_grpc_log_mu;
std::shared_ptr<logging::Logger> g_grpc_logger;  // guarded by g_grpc_log_mu

void GrpcLogFunction(gpr_log_func_args* args) {
  std::shared_ptr<logging::Logger> logger;
  {
    std::lock_guard<std::mutex> lock(g_grpc_log_mu);
    logger = g_grpc_logger;
  }
  if (!logger || args == nullptr || args->message == nullptr) return;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      logger->Debug(args->message);
      break;
    case GPR_LOG_SEVERITY_INFO:
      logger->Info(args->message);
      break;
    default:
      logger->Error(args->message);
      break;
  }
}

void SetGrpcLogger(std::shared_ptr<logging::Logger> logger) {
  std::lock_guard<std::mutex> lock(g_grpc_log_mu);
  g_grpc_logger = std::move(logger);
}

// SIGINT: the handler only wakes the watcher thread (one pending notification at most); the
// watcher logs each one. On destruction SIGINT stays ignored.
int g_interrupt_fd = -1;
std::atomic<bool> g_interrupt_pending{false};

extern "C" void OnInterrupt(int) {
  int saved = errno;
  if (!g_interrupt_pending.exchange(true)) {
    char b = 1;
    (void)!::write(g_interrupt_fd, &b, 1);
  }
  errno = saved;
}

class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      logger_->Error("cannot watch interrupt signals", {"error", std::strerror(errno)});
      return;
    }
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    g_interrupt_fd = write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    thread_ = std::thread([this] { Loop(); });
  }

  ~InterruptWatcher() {
    if (!thread_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Loop() {
    int64_t count = 0;
    for (;;) {
      pollfd fds[2] = {{read_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char buf[16];
      while (::read(read_.get(), buf, sizeof buf) > 0) {
      }
      g_interrupt_pending.store(false);
      ++count;
      logger_->Debug("plugin received interrupt signal, ignoring", {"count", count});
    }
  }

  std::shared_ptr<logging::Logger> logger_;
  UniqueFd read_, write_, stop_;
  std::thread thread_;  // last: started after the descriptors exist
};

// Reads and drops whatever reaches the read ends of the output pipes, so that a write to the
// swapped standard writers never blocks.
class PipeDrainer {
 public:
  PipeDrainer(int a, int b) : a_(a), b_(b), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~PipeDrainer() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Loop() {
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      pollfd fds[3] = {
          {a_open ? a_ : -1, POLLIN, 0}, {b_open ? b_ : -1, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
          (i == 0 ? a_open : b_open) = false;
      }
    }
  }

  const int a_, b_;
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

NegotiatedProtocol ProtocolVersion(ServeConfig& config) {
  NegotiatedProtocol result;
  result.version = static_cast<int>(config.ProtocolVersion);
  if (config.Plugins) result.plugins = *config.Plugins;
  result.protocol = kProtocolNetRPC;

  std::vector<int> host_versions;
  const char* env = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  if (env != nullptr && *env != '\0') {
    std::string_view list(env);
    for (;;) {
      size_t comma = list.find(',');
      std::string_view piece = list.substr(0, comma);
      if (auto v = ParseInt(piece)) {
        host_versions.push_back(*v);
      } else {
        (void)iox::Stderr()->Write(
            absl::StrFormat("server sent invalid plugin version %s", strutil::Quote(piece)));
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  if (!config.VersionedPlugins) config.VersionedPlugins.emplace();
  if (config.Plugins) {
    (*config.VersionedPlugins)[static_cast<int>(config.ProtocolVersion)] = *config.Plugins;
  }
  for (auto it = config.VersionedPlugins->rbegin(); it != config.VersionedPlugins->rend(); ++it) {
    result.version = it->first;
    result.plugins = it->second;
    if (config.GRPCServer && !it->second.empty()) {
      Plugin* any = it->second.begin()->second.get();
      result.protocol = AsGRPCPlugin(any) != nullptr ? kProtocolGRPC : kProtocolNetRPC;
    }
    if (std::find(host_versions.begin(), host_versions.end(), it->first) != host_versions.end()) {
      return result;
    }
  }
  return result;
}

void Serve(ServeConfig config) {
  if (config.MagicCookieKey.empty() || config.MagicCookieValue.empty()) Fail(kMisconfiguredText);
  const char* cookie = std::getenv(config.MagicCookieKey.c_str());
  if (cookie == nullptr || config.MagicCookieValue != cookie) Fail(kNotAPluginText);

  NegotiatedProtocol negotiated = ProtocolVersion(config);

  std::shared_ptr<iox::Writer> stderr_writer = iox::Stderr();
  logging::SetPlainOutput(stderr_writer);

  std::shared_ptr<logging::Logger> logger = config.Logger;
  if (!logger) {
    logging::LoggerOptions opts;
    opts.Level = logging::Trace;
    opts.Output = stderr_writer;
    opts.JSONFormat = true;
    logger = logging::New(opts);
  }
  SetGrpcLogger(logger);
  gpr_set_log_function(GrpcLogFunction);
  struct GrpcLogReset {
    ~GrpcLogReset() { SetGrpcLogger(nullptr); }
  } grpc_log_reset;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Fail(absl::StrFormat("Error preparing plugin: %s\n", std::strerror(errno)));
  }
  UniqueFd out_read(out_pipe[0]);
  auto out_writer = std::make_shared<iox::FdWriter>(out_pipe[1], /*owns_fd=*/true);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Fail(absl::StrFormat("Error preparing plugin: %s\n", std::strerror(errno)));
  }
  UniqueFd err_read(err_pipe[0]);
  auto err_writer = std::make_shared<iox::FdWriter>(err_pipe[1], /*owns_fd=*/true);

  auto listener_or = ServerListener();
  if (!listener_or.ok()) {
    logger->Error("plugin init error", {"error", listener_or.error()});
    return;
  }
  // Destroying the listener on every way out closes it and removes the socket file; everything
  // that uses it is made after it and destroyed before it.
  std::unique_ptr<Listener> listener = std::move(*listener_or);

  std::optional<TLSConfig> tls;
  if (config.TLSProvider) {
    auto provided = config.TLSProvider();
    if (!provided.ok()) {
      logger->Error("plugin tls init", {"error", provided.error()});
      return;
    }
    tls = std::move(*provided);
  }

  auto [done, fire_done] = callctx::WithCancel(callctx::Context::Background());
  callctx::ScopedCancel done_guard(fire_done);

  std::unique_ptr<ServerProtocol> server;
  if (negotiated.protocol == kProtocolGRPC) {
    server = std::make_unique<GRPCServer>(negotiated.plugins, config.GRPCServer, tls, done,
                                          out_read.get(), err_read.get());
  } else if (negotiated.protocol == kProtocolNetRPC) {
    // TLS, when configured, is terminated on every accepted connection before it is served.
    server = std::make_unique<RPCServer>(negotiated.plugins, out_read.get(), err_read.get(), done,
                                         fire_done, tls);
  } else {
    logger->Error("protocol init", {"error", "unknown server protocol: " + negotiated.protocol});
    return;
  }
  if (fault::Error err = server->Init()) {
    logger->Error("protocol init", {"error", err});
    return;
  }

  std::string extra;
  if (std::string cfg = server->Config(); !cfg.empty()) {
    extra.push_back('|');
    extra.append(Base64Encode(cfg));
  }

  // Interrupts are ignored from before the handshake line on, so that a host that interrupts its
  // process group right after reading the line never ends the plugin.
  InterruptWatcher interrupts(logger);
  NetAddr addr = listener->Addr();
  logger->Debug("plugin address", {"network", addr.network, "address", addr.address});
  (void)iox::Stdout()->Write(absl::StrFormat("%d|%d|%s|%s|%s%s\n", kCoreProtocolVersion,
                                             negotiated.version, addr.network, addr.address,
                                             negotiated.protocol, extra));
  (void)::fsync(STDOUT_FILENO);

  // Over gRPC nothing reads the output pipes, so they are drained; over net/rpc the server
  // copies them to the host.
  std::optional<PipeDrainer> drainer;
  if (negotiated.protocol == kProtocolGRPC) drainer.emplace(out_read.get(), err_read.get());
  std::shared_ptr<iox::Writer> old_stdout = iox::Stdout();
  std::shared_ptr<iox::Writer> old_stderr = iox::Stderr();
  iox::SetStdout(out_writer);
  iox::SetStderr(err_writer);
  out_writer.reset();
  err_writer.reset();

  std::thread serving([&] { server->Serve(*listener); });
  done.Wait();
  serving.join();
  server.reset();
  iox::SetStdout(old_stdout);
  iox::SetStderr(old_stderr);
}

}  // namespace plugin
