/*
 * Launches or re-attaches to a plugin process, reads its handshake and hands out a protocol client
 * for it. Start, GetClient and Protocol go through StartLocked, which leads to Launch or
 * DoReattach under l_. A launched process has three threads that reap it, relay its standard error
 * and read its standard output; a re-attached one has a polling thread. These threads report
 * through fields guarded by state_mu_ and must not take l_, because Launch holds l_ while it waits
 * for them. Kill copies what it needs under l_ and then waits without it.
 */
#include "pluginframework/client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "helper/strutil/strutil.h"
#include "logging/log.h"
#include "pluginframework/grpc_client.h"
#include "pluginframework/handshake_line.h"
#include "pluginframework/log_entry.h"
#include "pluginframework/process.h"

extern char** environ;

namespace plugin {

const fault::Error ErrSecureConfigNoChecksum = fault::New("no checksum provided");
const fault::Error ErrSecureConfigNoHash = fault::New("no hash implementation provided");

namespace {

// How long Kill waits for a plugin to exit by itself once its protocol client is closed.
constexpr std::chrono::milliseconds kSelfExitWait{250};

// Wraps one OpenSSL digest context, owned from construction to destruction. An instance serves one
// digest: after Digest has finalised the context, no further Update may follow, so each check
// needs a new hasher.
class SHA256Hasher : public Hasher {
 public:
  SHA256Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~SHA256Hasher() override { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view bytes) override {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  }
  std::string Digest() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// "/opt/plugins/demo" gives "demo", and a path without a slash comes back unchanged. Launch names
// the plugin's logger with the result.
std::string Basename(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A logging value for any JSON value, owning its texts.
logging::Value JSONToValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return logging::Value(std::string(j.get_ref<const std::string&>()));
    case nlohmann::json::value_t::boolean:
      return logging::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return logging::Value(j.get<int64_t>());
    // Kept apart from the signed case so that values above the int64_t maximum are not turned
    // negative.
    case nlohmann::json::value_t::number_unsigned:
      return logging::Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return logging::Value(j.get<double>());
    case nlohmann::json::value_t::array: {
      logging::ValueList list;
      // Nested arrays and objects are converted by recursion, so the result has the same depth as
      // the JSON.
      for (const auto& e : j) list.push_back(JSONToValue(e));
      return logging::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      logging::ValueMap map;
      for (const auto& [k, v] : j.items()) map.emplace(k, JSONToValue(v));
      return logging::Value(std::move(map));
    }
    // JSON null ends up here and becomes a default-constructed value.
    default:
      return logging::Value();
  }
}

// The longest line of a plugin's output that is passed on whole; a longer one is passed on cut
// to this length, followed by `kCutLineMark`, and the rest of it is dropped.
constexpr size_t kMaxOutputLine = size_t{64} * 1024;
// Ends in "\n" so that a cut line still reaches the callback as a complete line. The number in the
// text is written out by hand and has to change together with kMaxOutputLine.
constexpr std::string_view kCutLineMark = " [line cut: longer than 65536 bytes]\n";

// Reads `fd` (non-blocking) until end of input, or until `exit_fd` is signalled and nothing more
// is buffered; calls `on_line` for each line (the "\n" included) and for a final partial one.
void ReadLines(int fd, int exit_fd, const std::function<void(std::string)>& on_line,
               bool deliver_final_empty) {
  std::string pending;
  char buf[4096];
  bool exited = false;
  bool cutting = false;  // a line was cut: the rest of it, up to its "\n", is dropped
  for (;;) {
    // After the exit signal there is no more polling: the loop reads what is buffered and stops at
    // EAGAIN. Waiting for end of input alone could hang, since a process started by the plugin may
    // have inherited the write end and still hold it open.
    if (!exited) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The eventfd is polled but not read here, so it stays readable and one signal reaches both
      // reader threads.
      if (fds[1].revents != 0) exited = true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view in(buf, static_cast<size_t>(n));
      // The rest of a cut line is dropped chunk by chunk; whatever follows its "\n" in the same
      // chunk is the start of the next line and is kept.
      if (cutting) {
        const size_t nl = in.find('\n');
        if (nl == std::string_view::npos) continue;
        in.remove_prefix(nl + 1);
        cutting = false;
      }
      pending.append(in);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        on_line(pending.substr(0, nl + 1));
        pending.erase(0, nl + 1);
      }
      // Only an unfinished line can be left in pending here. With full 4096-byte reads, sixteen of
      // them reach 65536 bytes and pass; the seventeenth makes 69632, so the line is cut to 65536,
      // marked and delivered.
      if (pending.size() > kMaxOutputLine) {
        // A line without end must not grow without bound: its start goes on, marked.
        pending.resize(kMaxOutputLine);
        pending.append(kCutLineMark);
        on_line(std::move(pending));
        // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
        pending.clear();
        cutting = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Before the exit signal, EAGAIN only means that poll woke without data for this descriptor,
    // so the loop goes back to waiting.
    if (n < 0 && errno == EAGAIN && !exited) continue;
    break;  // end of input, an error, or exited with nothing more buffered
  }
  if (!pending.empty() || deliver_final_empty) on_line(pending);
}

// The child's environment: the command's own entries, the host's, then the handshake cookie,
// the port range and the versions the host accepts.
std::vector<std::string> PluginEnvironment(const ClientConfig& config) {
  // The map iterates in ascending order, so keys 2 and 1 give "PLUGIN_PROTOCOL_VERSIONS=1,2".
  // VersionedPlugins must hold a value by now; StartLocked sees to that before it calls Launch.
  std::vector<int> versions;
  for (const auto& [v, set] : *config.VersionedPlugins) versions.push_back(v);
  std::vector<std::string> env = config.Cmd->env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(absl::StrFormat("%s=%s", config.MagicCookieKey, config.MagicCookieValue));
  env.push_back(absl::StrFormat("PLUGIN_MIN_PORT=%d", config.MinPort));
  env.push_back(absl::StrFormat("PLUGIN_MAX_PORT=%d", config.MaxPort));
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + absl::StrJoin(versions, ","));
  return env;
}

// Without a secure configuration every program passes.
fault::Error VerifyChecksum(const std::optional<SecureConfig>& secure, const std::string& path) {
  if (!secure) return {};
  // Two failures are kept apart: the check could not be carried out (an error), or it ran and the
  // digest differs (false). Either one stops Launch before a process is created.
  auto ok = secure->Check(path);
  if (!ok.ok()) return fault::Errorf("error verifying checksum: %s", ok.error().Text());
  if (!*ok) return fault::New("checksums did not match");
  return {};
}

// A pipe for one of the child's outputs; the host's read end does not block.
fault::Error OpenOutputPipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of other programs the host executes; a stray copy of a
  // write end would delay end of input. Only the read end is made non-blocking afterwards, so the
  // plugin's own writes still block normally.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fault::Errorf("pipe: %s", std::strerror(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  return {};
}

// One line of the plugin's standard error: copied raw to `raw`, then logged through
// `plugin_logger`, as the entry it is when it is a JSON log line, else at Debug as it stands.
void RelayStderrLine(const std::string& line, iox::Writer& raw, logging::Logger& plugin_logger) {
  (void)raw.Write(line);
  std::string trimmed(strutil::TrimRightASCIISpace(line));
  auto entry = ParseJSONLogLine(trimmed);
  if (!entry) {
    // A blank line ("\n") is trimmed to nothing but still logged, as an empty message.
    if (!trimmed.empty() || !line.empty()) plugin_logger.Debug(trimmed);
    return;
  }
  // The logger takes a flat list in which keys and values alternate, so each key must be followed
  // at once by its value. The entry's timestamp goes last, as an ordinary pair.
  std::vector<logging::Value> pairs;
  for (auto& kv : entry->KVPairs) {
    pairs.emplace_back(std::move(kv.Key));
    pairs.push_back(JSONToValue(kv.Value));
  }
  pairs.emplace_back("timestamp");
  pairs.emplace_back(FormatTextTimestamp(entry->Timestamp));
  logging::Level level = logging::LevelFromString(entry->Level);
  // An entry whose level is not recognised is not logged; by then its raw text has already gone to
  // the raw writer.
  if (level == logging::Level::NoLevel) return;
  plugin_logger.Log(level, entry->Message, std::span<const logging::Value>(pairs));
}

// Checks that a "tcp" address's host and port resolve.
fault::Error LookUp(const Handshake& handshake) {
  // The resolved addresses are discarded: this only makes Launch fail early, with a lookup error,
  // instead of leaving the problem to the later connection.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(handshake.host.c_str(), handshake.port.c_str(), &hints, &res);
  if (rc != 0) {
    return fault::Errorf("lookup %s: %s", handshake.addr.address, gai_strerror(rc));
  }
  ::freeaddrinfo(res);
  return {};
}

}  // namespace

std::unique_ptr<Hasher> NewSHA256() { return std::make_unique<SHA256Hasher>(); }

ProtocolClients DefaultProtocolClients() {
  return {{kProtocolGRPC,
           [](const ProtocolClientParams& p) -> fault::Result<std::unique_ptr<ClientProtocol>> {
             auto c = GRPCClient::Dial(p.done, p.addr, p.tls, p.plugins);
             if (!c.ok()) return c.error();
             return std::unique_ptr<ClientProtocol>(std::move(*c));
           }}};
}

// Streams the file through a fresh hasher in 64 KiB blocks, so its size does not matter for
// memory. A missing checksum or hash is an error rather than a mismatch, and a factory that
// returns null counts as a missing hash.
fault::Result<bool> SecureConfig::Check(const std::string& path) const {
  if (Checksum.empty()) return ErrSecureConfigNoChecksum;
  if (!Hash) return ErrSecureConfigNoHash;
  std::unique_ptr<Hasher> h = Hash();
  if (!h) return ErrSecureConfigNoHash;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fault::Errorf("open %s: %s", path, std::strerror(errno));
  UniqueFd file(fd);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault::Errorf("read %s: %s", path, std::strerror(errno));
    }
    h->Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  std::string sum = h->Digest();
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers. Checksum holds raw bytes: a SHA-256 digest has 32, so one given as 64 hex characters
  // yields false.
  return sum.size() == Checksum.size() &&
         CRYPTO_memcmp(sum.data(), Checksum.data(), sum.size()) == 0;
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  logger_ = config_.Logger;
  if (!logger_) {
    logging::LoggerOptions opts;
    opts.Name = "plugin";
    opts.Level = logging::Level::Trace;
    logger_ = logging::New(opts);
  }
  // RelayStderr dereferences this writer without a null check, so it must be set before any thread
  // starts.
  if (!config_.Stderr) config_.Stderr = std::make_shared<iox::DiscardWriter>();
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  done_ctx_ = ctx;
  cancel_done_ = cancel;
  // Created before any thread exists, since WatchExit writes to it and both output readers poll
  // it.
  exit_event_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// A launched process is ended first, because its three threads finish only once it has exited and
// joining them earlier would block. l_ is released before Kill, which takes it itself. The
// protocol client is destroyed after Kill, which uses a plain pointer to it.
Client::~Client() {
  bool kill;
  {
    locks::MutexLock lock(l_);
    kill = launched_ && process_ > 0;
  }
  if (kill) Kill();
  {
    locks::MutexLock lock(l_);
    client_.reset();
  }
  JoinThreads();
  // Ends the done signal for a re-attached process too, whose poller may have been stopped without
  // cancelling it.
  cancel_done_();
}

// Joins whichever threads were started. stop_poll_ ends only the re-attach poller; the other three
// end with the process, so a caller must make sure that a launched process is gone or going.
// Threads not started or already joined are skipped, so a second call does no harm.
void Client::JoinThreads() {
  {
    locks::MutexLock lock(state_mu_);
    stop_poll_ = true;
    state_cv_.notify_all();
  }
  for (std::thread* t : {&exit_watcher_, &stderr_relay_, &stdout_reader_, &reattach_poller_}) {
    if (t->joinable()) t->join();
  }
}

fault::Result<NetAddr> Client::Start() {
  locks::MutexLock lock(l_);
  return StartLocked();
}

// Does the work of Start for callers that already hold l_, such as GetClient and Protocol.
// address_ is set only on success, and from then on every call is answered from it.
fault::Result<NetAddr> Client::StartLocked() {
  if (address_) return *address_;
  // The comparison is true when both are set and also when neither is, so exactly one source for
  // the plugin passes.
  if (config_.Cmd.has_value() == config_.Reattach.has_value()) {
    return fault::New("Only one of Cmd or Reattach must be set");
  }
  if (config_.SecureConfig && config_.Reattach) {
    return fault::New("only one of Reattach or SecureConfig can be set");
  }
  if (!config_.VersionedPlugins) config_.VersionedPlugins.emplace();
  // Plugins is filed under ProtocolVersion so that later steps deal with one map. An entry already
  // there wins: with ProtocolVersion 1 and VersionedPlugins holding only 2, the host offers 1 and
  // 2.
  if (config_.Plugins &&
      !config_.VersionedPlugins->contains(static_cast<int>(config_.ProtocolVersion))) {
    (*config_.VersionedPlugins)[static_cast<int>(config_.ProtocolVersion)] = *config_.Plugins;
  }
  if (config_.Reattach) return DoReattach();
  if (process_ > 0 || exit_watcher_.joinable()) {
    return fault::New("plugin was already started and has stopped");
  }
  return Launch();
}

// Runs with l_ held until the handshake is settled, up to StartTimeout, so other methods that need
// l_ wait meanwhile, Kill among them. Exited and ExitStatus use state_mu_ and still answer.
fault::Result<NetAddr> Client::Launch() {
  const Command& cmd = *config_.Cmd;
  std::vector<std::string> env = PluginEnvironment(config_);
  if (fault::Error err = VerifyChecksum(config_.SecureConfig, cmd.Path)) return err;
  UniqueFd out_r, out_w, err_r, err_w;
  if (fault::Error err = OpenOutputPipe(out_r, out_w)) return err;
  if (fault::Error err = OpenOutputPipe(err_r, err_w)) return err;

  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.Path} : cmd.args;
  logging::ValueList arg_values(args.begin(), args.end());
  logger_->Debug("starting plugin", {"path", cmd.Path, "args", arg_values});
  auto pid = SpawnProcess(cmd.Path, args, env, out_w.get(), err_w.get());
  if (!pid.ok()) return pid.error();
  // The host must close its copies of the write ends: a pipe reports end of input only when no
  // write end is open.
  out_w.Reset();
  err_w.Reset();
  process_ = *pid;
  launched_ = true;
  logger_->Debug("plugin started", {"path", cmd.Path, "pid", static_cast<int64_t>(*pid)});

  // std::thread stores its own copy of the path, so the reference WatchExit receives stays valid
  // for the life of the thread.
  exit_watcher_ = std::thread(&Client::WatchExit, this, *pid, cmd.Path);
  stderr_relay_ =
      std::thread(&Client::RelayStderr, this, std::move(err_r), logger_->Named(Basename(cmd.Path)));
  stdout_reader_ = std::thread(&Client::ReadStdout, this, std::move(out_r));

  logger_->Debug("waiting for RPC address", {"path", cmd.Path});
  auto line = AwaitHandshakeLine();
  fault::Result<NetAddr> result = line.ok() ? AcceptHandshake(*line) : line.error();
  // A timeout, an early exit and a rejected handshake all end here, so the process does not
  // outlive a failed start.
  if (!result.ok()) {
    KillProcessLocked();
    return result.error();
  }
  address_ = *result;
  return *result;
}

// The one place that reaps the child, and so the source of wait_status_. It wakes the output
// readers through the eventfd, then publishes exited_ for those waiting on state_cv_, and last
// cancels the done context given to protocol clients.
void Client::WatchExit(pid_t pid, const std::string& path) {
  int status = 0;
  bool reaped = false;
  fault::Error wait_err;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) {
      wait_err = WaitStatusError(status);
      reaped = true;
      break;
    }
    // When waitpid fails for a reason other than an interruption, the process still counts as
    // exited, but wait_status_ stays empty.
    if (errno != EINTR) {
      wait_err = fault::Errorf("wait: %s", std::strerror(errno));
      break;
    }
  }
  if (wait_err) {
    logger_->Debug("plugin process exited",
                   {"path", path, "pid", static_cast<int64_t>(pid), "error", wait_err.Text()});
  } else {
    logger_->Debug("plugin process exited", {"path", path, "pid", static_cast<int64_t>(pid)});
  }
  uint64_t one = 1;
  (void)!::write(exit_event_.get(), &one, sizeof one);
  {
    locks::MutexLock lock(state_mu_);
    exited_ = true;
    if (reaped) wait_status_ = status;
    state_cv_.notify_all();
  }
  cancel_done_();
}

void Client::RelayStderr(UniqueFd fd, std::shared_ptr<logging::Logger> plugin_logger) {
  ReadLines(
      fd.get(), exit_event_.get(),
      [&](const std::string& line) { RelayStderrLine(line, *config_.Stderr, *plugin_logger); },
      /*deliver_final_empty=*/false);
  // Set only after the last line has been relayed, so whoever waits in WaitDoneLogging knows the
  // plugin's final messages are in the log.
  locks::MutexLock lock(state_mu_);
  done_logging_ = true;
  state_cv_.notify_all();
}

// Keeps the first line for AwaitHandshakeLine and drops the later ones, but goes on reading: a
// plugin that writes more would otherwise block once the pipe is full. Output that ends without
// any line is delivered as an empty first line, which ends the handshake wait before its timeout.
void Client::ReadStdout(UniqueFd fd) {
  ReadLines(
      fd.get(), exit_event_.get(),
      [&](std::string line) {
        locks::MutexLock lock(state_mu_);
        if (!first_line_) {
          first_line_ = std::move(line);
          state_cv_.notify_all();
        }
      },
      /*deliver_final_empty=*/true);
}

fault::Result<std::string> Client::AwaitHandshakeLine() {
  locks::UniqueLock lock(state_mu_);
  bool woke = state_cv_.wait_for(lock, config_.StartTimeout,
                                 [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) {
                                   return first_line_.has_value() || exited_;
                                 });
  // The line is tested first, so a plugin that printed its handshake and then exited is judged by
  // that line.
  if (first_line_) return *first_line_;
  if (!woke) return fault::New("timeout while waiting for plugin to start");
  return fault::New("plugin exited before we could connect");
}

fault::Result<NetAddr> Client::AcceptHandshake(const std::string& line) {
  HandshakeAcceptance accept;
  for (const auto& [v, set] : *config_.VersionedPlugins) accept.versions.push_back(v);
  accept.protocols = config_.AllowedProtocols;
  auto handshake = ParseHandshake(line, accept);
  if (!handshake.ok()) return handshake.error();
  // at throws if the key is absent, so this relies on ParseHandshake accepting only versions
  // listed in accept.versions. The negotiated set replaces Plugins, from which GetClient later
  // takes it.
  config_.Plugins = config_.VersionedPlugins->at(handshake->version);
  negotiated_version_ = handshake->version;
  logger_->Debug("using plugin", {"version", handshake->version});
  if (handshake->addr.network == "tcp") {
    if (fault::Error err = LookUp(*handshake)) return err;
  }
  protocol_ = handshake->protocol;
  return handshake->addr;
}

fault::Result<NetAddr> Client::DoReattach() {
  const plugin::ReattachConfig& r = *config_.Reattach;
  // Signal 0 only tests whether the process exists; a refusal such as EPERM still means it does.
  // Pids of zero or below are rejected because kill would address process groups with them.
  if (r.Pid <= 0 || (::kill(r.Pid, 0) != 0 && errno == ESRCH)) {
    return fault::New("Reattachment process not found");
  }
  bool reachable = false;
  if (r.Addr.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero, which the zeroed structure
    // supplies. A longer path is not probed and counts as unreachable.
    if (r.Addr.address.size() < sizeof sa.sun_path) {
      std::memcpy(sa.sun_path, r.Addr.address.data(), r.Addr.address.size());
      UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      reachable =
          probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
  } else if (r.Addr.network == "tcp") {
    std::string hostport = r.Addr.address;
    size_t colon = hostport.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (colon != std::string::npos &&
        ::getaddrinfo(hostport.substr(0, colon).c_str(), hostport.substr(colon + 1).c_str(), &hints,
                      &res) == 0) {
      // Tries the resolved addresses in turn until one accepts. The connection is only a probe and
      // closes at the end of each round.
      for (addrinfo* ai = res; ai && !reachable; ai = ai->ai_next) {
        UniqueFd probe(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        reachable = probe.valid() && ::connect(probe.get(), ai->ai_addr, ai->ai_addrlen) == 0;
      }
      ::freeaddrinfo(res);
    }
  }
  if (!reachable) {
    ::kill(r.Pid, SIGKILL);
    return fault::New("Reattachment process not found");
  }
  // waitpid works only for the host's own children, so this process is checked once a second, and
  // its exit may be noticed up to about a second late. Waiting on the condition variable instead
  // of sleeping lets JoinThreads stop the thread at once.
  reattach_poller_ = std::thread([this, pid = r.Pid] {
    locks::UniqueLock lock(state_mu_);
    for (;;) {
      if (state_cv_.wait_for(lock, std::chrono::seconds(1),
                             [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) { return stop_poll_; }))
        return;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      lock.unlock();
      logger_->Debug("reattached plugin process exited");
      lock.lock();
      exited_ = true;
      // There is no standard-error relay for a re-attached process, so the poller sets this
      // itself; otherwise Kill would wait in WaitDoneLogging forever.
      done_logging_ = true;
      state_cv_.notify_all();
      lock.unlock();
      cancel_done_();
      return;
    }
  });
  address_ = r.Addr;
  process_ = r.Pid;
  // A configuration that names no protocol is taken to mean net/rpc.
  protocol_ = r.Protocol.empty() ? kProtocolNetRPC : r.Protocol;
  return r.Addr;
}

// Cleans up after a failed Launch while l_ stays held, which works because the threads it waits
// for need only state_mu_. SIGKILL comes first, since the relay and the watcher finish only when
// the process ends.
void Client::KillProcessLocked() {
  if (process_ > 0 && launched_) {
    ::kill(process_, SIGKILL);
    WaitDoneLogging();
    JoinThreads();
  }
  process_ = -1;
}

void Client::WaitDoneLogging() {
  locks::UniqueLock lock(state_mu_);
  state_cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) { return done_logging_; });
}

bool Client::WaitExitedFor(std::chrono::milliseconds d) {
  locks::UniqueLock lock(state_mu_);
  return state_cv_.wait_for(lock, d,
                            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) { return exited_; });
}

// Calls StartLocked rather than Start because l_ is already held. The client is stored only when
// its factory succeeds, so after a failure the next call tries again.
fault::Result<ClientProtocol*> Client::GetClient() {
  locks::MutexLock lock(l_);
  auto addr = StartLocked();
  if (!addr.ok()) return addr.error();
  if (client_) return client_.get();
  auto offered = config_.clients.find(protocol_);
  if (offered == config_.clients.end() || !offered->second) {
    return fault::Errorf("unknown server protocol: %s", protocol_);
  }
  ProtocolClientParams params;
  params.done = done_ctx_;
  params.addr = *addr;
  params.tls = config_.TLSConfig;
  // After a launch this is the negotiated set; after a re-attach it is the set from the
  // configuration, or an empty one.
  params.plugins = config_.Plugins.value_or(PluginSet{});
  params.sync_stdout = config_.SyncStdout;
  params.sync_stderr = config_.SyncStderr;
  auto c = offered->second(params);
  if (!c.ok()) return c.error();
  if (!*c) return fault::Errorf("no client for protocol %s", protocol_);
  client_ = std::move(*c);
  return client_.get();
}

void Client::Kill() {
  pid_t pid;
  std::optional<NetAddr> addr;
  bool launched;
  ClientProtocol* protocol_client;
  {
    locks::MutexLock lock(l_);
    pid = process_;
    addr = address_;
    launched = launched_;
    protocol_client = client_.get();  // destroyed only by the destructor, after Kill
  }
  // Nothing was started, or an earlier Kill has already finished.
  if (pid <= 0) return;
  if (protocol_client != nullptr) {
    if (fault::Error err = protocol_client->Close()) {
      logger_->Warn("error closing client during Kill", {"err", err});
    }
  }
  // A plugin that ends when its host's connection goes (net/rpc plugins do) gets a moment to do
  // so, as a SIGTERM would race its own clean exit; the others are asked with SIGTERM, on which
  // they stop serving and exit by themselves.
  if (!WaitExitedFor(kSelfExitWait)) ::kill(pid, SIGTERM);
  // Returns at once if the process has already exited. With the default grace of 5 s, a plugin
  // that ignores SIGTERM gets SIGKILL about 5.25 s after its client was closed.
  if (!WaitExitedFor(config_.kill_grace)) {
    logger_->Warn("plugin failed to exit gracefully",
                  {"pid", static_cast<int64_t>(pid), "grace_ms",
                   static_cast<int64_t>(config_.kill_grace.count())});
    ::kill(pid, SIGKILL);
    WaitDoneLogging();
    // A killed plugin cannot remove its socket; remove it if it is plainly one of ours.
    struct stat st;
    // lstat does not follow symbolic links, so a link at this path fails the socket test and is
    // left alone.
    if (addr && addr->network == "unix" && IsFrameworkSocketPath(addr->address) &&
        ::lstat(addr->address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(addr->address.c_str());
    }
  }
  WaitDoneLogging();
  if (launched) {
    // The exit watcher has reaped (or is about to reap) the child.
    locks::UniqueLock lock(state_mu_);
    // The relay can finish before WatchExit has published the exit, so done_logging_ alone is not
    // enough. After this wait, ExitStatus has the status if the child was reaped.
    state_cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_) { return exited_; });
  }
  locks::MutexLock lock(l_);
  // Forgets the pid, which the system may give to another process, so that a later Kill sends no
  // signal to it.
  process_ = -1;
}

bool Client::Exited() {
  locks::MutexLock lock(state_mu_);
  return exited_;
}

std::optional<int> Client::ExitStatus() {
  locks::MutexLock lock(state_mu_);
  return wait_status_;
}

// Stays 0 until a handshake has been accepted, and also for a re-attached plugin, which has no
// handshake.
int Client::NegotiatedVersion() {
  locks::MutexLock lock(l_);
  return negotiated_version_;
}

plugin::Protocol Client::Protocol() {
  locks::MutexLock lock(l_);
  // Asking for the protocol starts the plugin if it is not running yet, so this call can block as
  // long as Start.
  if (!StartLocked().ok()) return "";
  return protocol_;
}

std::optional<plugin::ReattachConfig> Client::ReattachConfig() {
  locks::MutexLock lock(l_);
  if (!address_) return std::nullopt;
  // A launched plugin that Kill has ended still has an address but no process to attach to.
  if (config_.Cmd && process_ <= 0) return std::nullopt;
  if (config_.Reattach) return config_.Reattach;
  return plugin::ReattachConfig{protocol_, *address_, process_};
}

}  // namespace plugin
