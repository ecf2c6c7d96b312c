// The plugin host client: launches a plugin program (or re-attaches to a running one), reads
// and checks its handshake line, relays its standard error into the host's logger, and opens
// the protocol client through which the host dispenses the plugin's objects.
//
// Thread-safety: every operation may be called from any thread; `Start` and `Client` serialise
// on the client's lock. Ownership: the client owns the plugin process and every thread it
// starts (exit watcher, standard-error relay, standard-output reader, re-attach poller). The
// destructor kills a plugin it launched that is still running and joins all of them; a
// re-attached process is left running.
//
// After a failed `Start` the launched process is killed and reaped. `Kill` asks the plugin to
// stop before it forces it: it closes the protocol client, gives the plugin 250 ms to exit by
// itself (a net/rpc plugin ends when its host's connection goes), then sends SIGTERM (on which a
// plugin served by this framework stops serving and exits with status 0), and waits up to
// `ClientConfig::KillGrace` for the process to exit; only then does it log "plugin failed to
// exit gracefully", send SIGKILL and remove a socket file the killed plugin left in the
// temporary directory (named "plugin" and nine digits). A host that holds dispensed objects
// closes them (for a database, its `Close`) before `Kill`, while the channel is still up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/iox/writer.h"
#include "helper/locks/locks.h"
#include "pluginframework/listener.h"
#include "pluginframework/plugin.h"
#include "pluginframework/tls_config.h"

namespace plugin {

// The program to launch. `Args` includes argv[0] (the path when empty); `Env` entries come
// first in the child's environment, before the host's own.
struct Command {
  std::string Path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

struct ReattachConfig {
  plugin::Protocol Protocol;
  NetAddr Addr;
  pid_t Pid = 0;
};

// A hash function instance: bytes in, digest out.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Update(std::string_view bytes) = 0;
  virtual std::string Digest() = 0;
};
std::unique_ptr<Hasher> NewSHA256();

// "no checksum provided", "no hash implementation provided"
extern const fault::Error ErrSecureConfigNoChecksum;
extern const fault::Error ErrSecureConfigNoHash;

struct SecureConfig {
  std::string Checksum;  // raw digest bytes
  std::function<std::unique_ptr<Hasher>()> Hash;
  // True when the digest of the file at `path` equals Checksum (constant-time comparison).
  fault::Result<bool> Check(const std::string& path) const;
};

// The protocol client of a started plugin.
class ClientProtocol {
 public:
  virtual ~ClientProtocol() = default;
  virtual fault::Error Close() = 0;
  virtual fault::Result<std::any> Dispense(const std::string& name) = 0;
  virtual fault::Error Ping() = 0;
};

// What a protocol client is made from: the done signal (ends when the plugin process ends), the
// plugin's address, the channel's TLS configuration, the negotiated plugin set, and the writers
// that receive the plugin's standard output and error where the protocol carries them (null:
// dropped).
struct ProtocolClientParams {
  callctx::Context done;
  NetAddr addr;
  std::optional<plugin::TLSConfig> tls;
  PluginSet plugins;
  std::shared_ptr<iox::Writer> sync_stdout, sync_stderr;
};

// Connects the protocol client of one protocol.
using ProtocolClientFactory =
    std::function<fault::Result<std::unique_ptr<ClientProtocol>>(const ProtocolClientParams&)>;

// The protocol clients a host offers, by protocol.
using ProtocolClients = std::map<Protocol, ProtocolClientFactory>;

// gRPC's client only (`GRPCClient`). A host that talks to net/rpc plugins adds
// `NetRPCProtocolClient` of pluginframework/netrpc/plugin.h under "netrpc".
ProtocolClients DefaultProtocolClients();

struct ClientConfig : HandshakeConfig {
  std::optional<PluginSet> Plugins;
  std::optional<std::map<int, PluginSet>> VersionedPlugins;
  std::optional<Command> Cmd;
  std::optional<plugin::ReattachConfig> Reattach;
  std::optional<plugin::SecureConfig> SecureConfig;
  std::optional<plugin::TLSConfig> TLSConfig;
  bool Managed = false;
  unsigned MinPort = 10000, MaxPort = 25000;
  std::chrono::milliseconds StartTimeout = std::chrono::minutes(1);
  // How long `Kill` waits after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
  std::shared_ptr<iox::Writer> Stderr;  // raw stderr lines; default: dropped
  // Receive a net/rpc plugin's standard output and error; default: dropped.
  std::shared_ptr<iox::Writer> SyncStdout, SyncStderr;
  std::vector<Protocol> AllowedProtocols = {kProtocolNetRPC, kProtocolGRPC};
  // The protocol client for the plugin's protocol comes from here; a protocol without one fails
  // `GetClient` ("unknown server protocol: netrpc").
  ProtocolClients clients = DefaultProtocolClients();
  std::shared_ptr<logging::Logger> Logger;  // default: "plugin" at Trace on iox::Stderr()
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Launches or re-attaches; returns the plugin's address. Later calls return the first result.
  fault::Result<NetAddr> Start();
  // Starts, then returns the protocol client (created once; owned by this client; valid until
  // the client is destroyed).
  fault::Result<ClientProtocol*> GetClient();
  void Kill();
  bool Exited();
  // The wait status (waitpid) of a launched plugin that has exited; none before, or for a
  // re-attached process. `WaitStatusError` of process.h reads it.
  std::optional<int> ExitStatus();
  int NegotiatedVersion();
  plugin::Protocol Protocol();  // empty when Start fails
  std::optional<plugin::ReattachConfig> ReattachConfig();

 private:
  fault::Result<NetAddr> StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  fault::Result<NetAddr> Launch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  fault::Result<NetAddr> DoReattach() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  // Launch's steps: the plugin's first line of output (or why there is none), and the address
  // and protocol it announces, checked against the configuration.
  fault::Result<std::string> AwaitHandshakeLine() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  fault::Result<NetAddr> AcceptHandshake(const std::string& line) ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  // The threads Launch starts: one reaps the process and signals its exit, one relays its
  // standard error into the logger, one keeps the first line of its standard output.
  void WatchExit(pid_t pid, const std::string& path);
  void RelayStderr(UniqueFd fd, std::shared_ptr<logging::Logger> plugin_logger);
  void ReadStdout(UniqueFd fd);
  void KillProcessLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(l_);
  void WaitDoneLogging();
  bool WaitExitedFor(std::chrono::milliseconds d);
  void JoinThreads();

  ClientConfig config_;
  std::shared_ptr<logging::Logger> logger_;

  locks::Mutex l_;  // Start/Client serialise on it
  std::optional<NetAddr> address_ ABSL_GUARDED_BY(l_);
  pid_t process_ ABSL_GUARDED_BY(l_) = -1;
  bool launched_ ABSL_GUARDED_BY(l_) = false;  // our child (not re-attached)
  plugin::Protocol protocol_ ABSL_GUARDED_BY(l_);
  int negotiated_version_ ABSL_GUARDED_BY(l_) = 0;
  std::unique_ptr<ClientProtocol> client_ ABSL_GUARDED_BY(l_);

  callctx::Context done_ctx_;
  callctx::CancelFunc cancel_done_;

  // Events of the process and its outputs.
  locks::Mutex state_mu_;
  locks::CondVar state_cv_;
  bool exited_ ABSL_GUARDED_BY(state_mu_) = false;
  std::optional<int> wait_status_ ABSL_GUARDED_BY(state_mu_);
  bool done_logging_ ABSL_GUARDED_BY(state_mu_) = false;
  bool stop_poll_ ABSL_GUARDED_BY(state_mu_) = false;
  std::optional<std::string> first_line_ ABSL_GUARDED_BY(state_mu_);
  UniqueFd exit_event_;  // eventfd, signalled once the process has exited

  std::thread exit_watcher_, stderr_relay_, stdout_reader_, reattach_poller_;
};

}  // namespace plugin
