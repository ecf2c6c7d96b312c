#include "pluginframework/server.h"

#include <errno.h>
#include <fcntl.h>
#include <grpc/grpc.h>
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
#include <map>
#include <thread>

#include "absl/strings/escaping.h"
#include "helper/iox/writer.h"
#include "helper/locks/locks.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"
#include "logging/global.h"
#include "logging/log.h"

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

// gRPC's own diagnostics go to the structured logger, never raw to standard error.
locks::Mutex g_grpc_log_mu;
std::shared_ptr<logging::Logger> g_grpc_logger ABSL_GUARDED_BY(g_grpc_log_mu);

void GrpcLogFunction(gpr_log_func_args* args) {
  std::shared_ptr<logging::Logger> logger;
  {
    locks::MutexLock lock(g_grpc_log_mu);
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
  locks::MutexLock lock(g_grpc_log_mu);
  g_grpc_logger = std::move(logger);
}

// SIGINT and SIGTERM: the handlers only wake the watcher thread, by writing one byte that names
// the signal (at most one pending byte for SIGINT); the watcher logs each interrupt and stops
// serving on a terminate signal.
constexpr char kInterruptByte = 'I';
constexpr char kTerminateByte = 'T';
std::atomic<int> g_interrupt_fd{-1};
std::atomic<bool> g_interrupt_pending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGINT handler may only touch lock-free atomics");

extern "C" void OnInterrupt(int) {
  int saved = errno;
  if (!g_interrupt_pending.exchange(true)) {
    char b = kInterruptByte;
    (void)!::write(g_interrupt_fd.load(), &b, 1);
  }
  errno = saved;
}

extern "C" void OnTerminate(int) {
  int saved = errno;
  char b = kTerminateByte;
  (void)!::write(g_interrupt_fd.load(), &b, 1);
  errno = saved;
}

void SetSignalAction(int signal, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signal, &sa, nullptr);
}

// Owns the self-pipe of SIGINT and SIGTERM and the handlers that write to it. Once `Install`
// succeeded, each signal makes `read_fd()` readable. On destruction SIGINT is left ignored (an
// interrupt never ends the plugin, not even while it returns from `Serve`), SIGTERM gets its
// default action back, the handlers' globals are reset and the pipe is closed.
class InterruptPipe {
 public:
  InterruptPipe() = default;
  ~InterruptPipe() {
    if (!read_.valid()) return;
    SetSignalAction(SIGINT, SIG_IGN);
    SetSignalAction(SIGTERM, SIG_DFL);
    g_interrupt_fd.store(-1);
    g_interrupt_pending.store(false);
  }
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;

  // Opens the pipe and installs the handler; false (nothing installed) when no pipe can be made.
  bool Install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    g_interrupt_fd.store(write_.get());
    SetSignalAction(SIGINT, OnInterrupt);
    SetSignalAction(SIGTERM, OnTerminate);
    return true;
  }

  int read_fd() const { return read_.get(); }

  struct Received {
    bool interrupt = false;
    bool terminate = false;
  };
  // Empties the pipe, says which signals arrived, and re-arms the SIGINT handler.
  Received Drain() {
    Received got;
    char buf[16];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        (buf[i] == kTerminateByte ? got.terminate : got.interrupt) = true;
      }
    }
    if (got.interrupt) g_interrupt_pending.store(false);
    return got;
  }

 private:
  UniqueFd read_, write_;
};

// Logs every interrupt at Debug with a running count, and calls `on_terminate` on a terminate
// signal, on a thread of its own from `Start` on, while it lives. The signals are caught from
// construction on: one that arrives before `Start` is handled once the thread runs.
class InterruptWatcher {
 public:
  InterruptWatcher(std::shared_ptr<logging::Logger> logger, callctx::CancelFunc on_terminate)
      : logger_(std::move(logger)), on_terminate_(std::move(on_terminate)) {
    if (!pipe_.Install()) {
      logger_->Error("cannot watch interrupt signals", {"error", std::strerror(errno)});
      return;
    }
    stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  void Start() {
    if (pipe_.read_fd() >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }

  ~InterruptWatcher() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Loop() {
    int64_t count = 0;
    for (;;) {
      pollfd fds[2] = {{pipe_.read_fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const InterruptPipe::Received got = pipe_.Drain();
      if (got.interrupt) {
        ++count;
        logger_->Debug("plugin received interrupt signal, ignoring", {"count", count});
      }
      if (got.terminate) {
        logger_->Info("plugin received terminate signal, stopping");
        on_terminate_();
      }
    }
  }

  std::shared_ptr<logging::Logger> logger_;
  const callctx::CancelFunc on_terminate_;
  InterruptPipe pipe_;  // outlives the thread
  UniqueFd stop_;
  std::thread thread_;  // last: started after the descriptors exist
};

// Points the program's standard writers (`iox::Stdout()`/`Stderr()`) at the given ones while it
// lives; restores the previous ones on destruction.
class StdWritersSwap {
 public:
  StdWritersSwap(std::shared_ptr<iox::Writer> out, std::shared_ptr<iox::Writer> err)
      : old_out_(iox::Stdout()), old_err_(iox::Stderr()) {
    iox::SetStdout(std::move(out));
    iox::SetStderr(std::move(err));
  }
  ~StdWritersSwap() {
    iox::SetStdout(old_out_);
    iox::SetStderr(old_err_);
  }
  StdWritersSwap(const StdWritersSwap&) = delete;
  StdWritersSwap& operator=(const StdWritersSwap&) = delete;

 private:
  std::shared_ptr<iox::Writer> old_out_, old_err_;
};

// Routes gRPC's own diagnostics to `logger` while it lives.
class GrpcLogRoute {
 public:
  explicit GrpcLogRoute(std::shared_ptr<logging::Logger> logger) {
    SetGrpcLogger(std::move(logger));
    gpr_set_log_function(GrpcLogFunction);
  }
  ~GrpcLogRoute() { SetGrpcLogger(nullptr); }
  GrpcLogRoute(const GrpcLogRoute&) = delete;
  GrpcLogRoute& operator=(const GrpcLogRoute&) = delete;
};

// Keeps the gRPC library initialised while it lives (grpc_init/grpc_shutdown), when `wanted`.
// Held by `Serve` from before the TLS provider runs to the end of serving: gRPC starts (its
// executor and timer threads) once, instead of starting and stopping again (joining those
// threads) around the short-lived credentials objects made before the handshake line, and
// starting anew to serve.
class GrpcLibraryHold {
 public:
  explicit GrpcLibraryHold(bool wanted) : held_(wanted) {
    if (held_) grpc_init();
  }
  ~GrpcLibraryHold() {
    if (held_) grpc_shutdown();
  }
  GrpcLibraryHold(const GrpcLibraryHold&) = delete;
  GrpcLibraryHold& operator=(const GrpcLibraryHold&) = delete;

 private:
  const bool held_;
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

// Ends the process with a fixed text unless the configuration has a cookie and the host set it.
void CheckMagicCookie(const ServeConfig& config) {
  if (config.MagicCookieKey.empty() || config.MagicCookieValue.empty()) Fail(kMisconfiguredText);
  const char* cookie = std::getenv(config.MagicCookieKey.c_str());
  if (cookie == nullptr || config.MagicCookieValue != cookie) Fail(kNotAPluginText);
}

// Sends plain log lines to standard error; returns the configured logger, or one that writes
// JSON lines at Trace to standard error.
std::shared_ptr<logging::Logger> SetUpLogging(const ServeConfig& config) {
  std::shared_ptr<iox::Writer> stderr_writer = iox::Stderr();
  logging::SetPlainOutput(stderr_writer);
  if (config.Logger) return config.Logger;
  logging::LoggerOptions opts;
  opts.Level = logging::Level::Trace;
  opts.Output = stderr_writer;
  opts.JSONFormat = true;
  return logging::New(opts);
}

// The pipes that replace the standard writers while serving: the writers feed them, the protocol
// server (or the drainer) reads them.
struct OutputPipes {
  UniqueFd out_read, err_read;
  std::shared_ptr<iox::FdWriter> out_writer, err_writer;
};

// Ends the process with "Error preparing plugin: ..." when a pipe cannot be made.
OutputPipes OpenOutputPipes() {
  OutputPipes pipes;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Fail(absl::StrFormat("Error preparing plugin: %s\n", std::strerror(errno)));
  }
  pipes.out_read.Reset(out_pipe[0]);
  pipes.out_writer = std::make_shared<iox::FdWriter>(out_pipe[1], /*owns_fd=*/true);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Fail(absl::StrFormat("Error preparing plugin: %s\n", std::strerror(errno)));
  }
  pipes.err_read.Reset(err_pipe[0]);
  pipes.err_writer = std::make_shared<iox::FdWriter>(err_pipe[1], /*owns_fd=*/true);
  return pipes;
}

// The provider's TLS configuration; none without a provider.
fault::Result<std::optional<TLSConfig>> ProvideTLS(const ServeConfig& config) {
  if (!config.TLSProvider) return std::optional<TLSConfig>();
  return config.TLSProvider();
}

// The protocol server for the negotiated protocol, from the configuration's table, initialised.
fault::Result<std::unique_ptr<ServerProtocol>> StartProtocolServer(
    const NegotiatedProtocol& negotiated, const ServeConfig& config,
    const std::optional<TLSConfig>& tls, const OutputPipes& pipes, const callctx::Context& done,
    const callctx::CancelFunc& fire_done) {
  auto offered = config.servers.find(negotiated.protocol);
  if (offered == config.servers.end() || !offered->second) {
    return fault::New("unknown server protocol: " + negotiated.protocol);
  }
  ProtocolServerParams params;
  params.plugins = negotiated.plugins;
  params.tls = tls;
  params.stdout_fd = pipes.out_read.get();
  params.stderr_fd = pipes.err_read.get();
  params.done = done;
  params.fire_done = fire_done;
  std::unique_ptr<ServerProtocol> server = offered->second(params);
  if (!server) return fault::New("no server for protocol " + negotiated.protocol);
  if (fault::Error err = server->Init()) return err;
  return server;
}

// "CORE|VERSION|NETWORK|ADDRESS|PROTOCOL", then "|" and the server's configuration in base64
// when it has one, and a newline.
std::string HandshakeLine(const NegotiatedProtocol& negotiated, const NetAddr& addr,
                          const std::string& server_config) {
  std::string extra;
  if (!server_config.empty()) {
    extra.push_back('|');
    extra.append(absl::Base64Escape(server_config));
  }
  return absl::StrFormat("%d|%d|%s|%s|%s%s\n", kCoreProtocolVersion, negotiated.version,
                         addr.network, addr.address, negotiated.protocol, extra);
}

// Runs the server on a thread of its own until the done signal fires, then joins it.
void ServeUntilDone(ServerProtocol& server, Listener& listener, const callctx::Context& done) {
  std::thread serving([&] { server.Serve(listener); });
  done.Wait();
  serving.join();
}

}  // namespace

NegotiatedProtocol ProtocolVersion(const ServeConfig& config) {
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
      if (auto v = parseutil::ParseInt32(piece); v.ok()) {
        host_versions.push_back(*v);
      } else {
        (void)iox::Stderr()->Write(
            absl::StrFormat("server sent invalid plugin version %s", strutil::Quote(piece)));
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  std::map<int, PluginSet> sets = config.VersionedPlugins.value_or(std::map<int, PluginSet>{});
  if (config.Plugins) sets[static_cast<int>(config.ProtocolVersion)] = *config.Plugins;
  const bool grpc_offered = config.servers.contains(kProtocolGRPC);
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    result.version = it->first;
    result.plugins = it->second;
    if (grpc_offered && !it->second.empty()) {
      const std::shared_ptr<Plugin>& any = it->second.begin()->second;
      result.protocol = any && GRPCSide(*any) != nullptr ? kProtocolGRPC : kProtocolNetRPC;
    }
    if (std::find(host_versions.begin(), host_versions.end(), it->first) != host_versions.end()) {
      return result;
    }
  }
  return result;
}

fault::Error Serve(const ServeConfig& config) {
  CheckMagicCookie(config);
  NegotiatedProtocol negotiated = ProtocolVersion(config);
  std::shared_ptr<logging::Logger> logger = SetUpLogging(config);
  GrpcLogRoute grpc_log(logger);
  // Before the provider and the protocol server, whose credentials take and drop references,
  // and destroyed after them.
  GrpcLibraryHold grpc_library(negotiated.protocol == kProtocolGRPC);
  OutputPipes pipes = OpenOutputPipes();
  // A start-up failure is logged and returned, under the same heading.
  auto fail = [&logger](const std::string& what, const fault::Error& err) {
    logger->Error(what, {"error", err});
    return fault::Wrapf(what + ": {{err}}", err);
  };

  auto listener_or = ServerListener();
  if (!listener_or.ok()) return fail("plugin init error", listener_or.error());
  // Destroying the listener on every way out closes it and removes the socket file; everything
  // that uses it is made after it and destroyed before it.
  std::unique_ptr<Listener> listener = std::move(*listener_or);

  auto tls = ProvideTLS(config);
  if (!tls.ok()) return fail("plugin tls init", tls.error());

  auto [done, fire_done] = callctx::WithCancel(callctx::Context::Background());
  callctx::ScopedCancel done_guard(fire_done);

  auto server_or = StartProtocolServer(negotiated, config, *tls, pipes, done, fire_done);
  if (!server_or.ok()) return fail("protocol init", server_or.error());
  std::unique_ptr<ServerProtocol> server = std::move(*server_or);
  const NetAddr addr = listener->Addr();
  const std::string handshake = HandshakeLine(negotiated, addr, server->Config());

  // Interrupts are ignored from before the handshake line on, so that a host that interrupts its
  // process group right after reading the line never ends the plugin. A terminate signal ends
  // serving as the done signal does.
  InterruptWatcher interrupts(logger, fire_done);
  logger->Debug("plugin address", {"network", addr.network, "address", addr.address});
  (void)iox::Stdout()->Write(handshake);
  (void)::fsync(STDOUT_FILENO);
  // The threads that serving needs start once the host has its line.
  interrupts.Start();
  if (config.after_handshake) config.after_handshake();

  // A server that does not pass the output on to the host (gRPC) leaves the pipes to be drained;
  // one that does (net/rpc) copies them itself.
  std::optional<PipeDrainer> drainer;
  if (!server->RelaysOutput()) {
    drainer.emplace(pipes.out_read.get(), pipes.err_read.get());
  }
  StdWritersSwap swapped(std::move(pipes.out_writer), std::move(pipes.err_writer));

  ServeUntilDone(*server, *listener, done);
  server.reset();  // before the standard writers are restored
  return {};
}

}  // namespace plugin
