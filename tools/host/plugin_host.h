// Plays the server's part for one database plugin process.
//
// `PluginHost::Launch` makes the key material (a P-256 identity for its own HTTPS unwrap
// endpoint, a P-521 identity for the plugin channel), starts the unwrap endpoint, issues a
// wrapping token naming it, and launches the plugin through the framework's host client with
// the handshake cookie, the protocol versions and the token. The plugin is told to trust the
// endpoint's certificate through its "-ca-cert" flag, unless `ca_via_env` asks for TARVO_CACERT.
// The host then connects over mutual TLS (both ends present the channel certificate and trust
// only it) and dispenses the plugin's `Database`. In metadata mode no token is made and the
// channel is plain.
//
// Ownership: the host owns the plugin process, the unwrap endpoint and a private temporary
// directory (mode 0700, holding only the endpoint's public certificate), which is removed as
// soon as the plugin has handshaken, and in any case by the destructor. `Stop` (or the
// destructor) ends the plugin as the server does: the database's `Close` (the plugin closes its
// pool, ending its sessions), then the framework client's `Kill` (SIGTERM, a grace period,
// SIGKILL only for a plugin still running after it), and joins every thread. The `Database`
// stays usable until then; after the plugin ends, its calls fail with "plugin shutdown".
//
// Thread-safety: `db()` may be used from many threads at once; `Stop` is called by the owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbplugin/database.h"
#include "helper/fault/error.h"
#include "helper/iox/writer.h"
#include "logging/log.h"
#include "pluginframework/client.h"
#include "tools/host/unwrap_server.h"

namespace host {

struct PluginOptions {
  std::string path;  // the plugin executable
  // Arguments right after the program name, before the ones the host adds (for a wrapper
  // program that runs the plugin, such as a recorder in tests).
  std::vector<std::string> path_args;
  std::vector<std::string> args;  // further arguments, after the ones the host adds
  std::vector<std::string> env;   // further environment entries (they win over the host's)
  bool metadata_mode = false;     // TARVO_PLUGIN_METADATA_MODE=true, no TLS bootstrap
  bool ca_via_env = false;        // trust the endpoint through TARVO_CACERT, not -ca-cert
  std::vector<int> versions = {3, 4};
  std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
  // How long the plugin has to exit after SIGTERM before it is killed.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  std::shared_ptr<logging::Logger> logger;  // receives the plugin's log lines; default: dropped
  std::shared_ptr<iox::Writer> raw_stderr;  // every raw standard-error line; default: dropped
};

class PluginHost {
 public:
  static fault::Result<std::unique_ptr<PluginHost>> Launch(PluginOptions options);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const std::shared_ptr<plugindb::Database>& db() const { return db_; }
  plugin::Client& client() { return *client_; }
  int NegotiatedVersion() { return client_->NegotiatedVersion(); }
  // The plugin's process id (from the framework's re-attach record); -1 when unknown.
  pid_t Pid();
  // Requests answered by the unwrap endpoint (none in metadata mode).
  std::vector<std::string> UnwrapRequests() const;
  // The plugin channel's identity (the host presents it too).
  const Identity& channel() const { return channel_; }

  // The database's `Close`, once: a later call (and `Stop`) returns what the first returned.
  fault::Error CloseDatabase();

  // How the plugin ended.
  struct Ending {
    std::string close_error;         // the failure of `Close`, empty when it succeeded
    std::optional<int> wait_status;  // none when the plugin was not ours to reap
  };
  // Closes the database (unless `CloseDatabase` did), ends the plugin and waits for it; later
  // calls do nothing and return the first outcome.
  const Ending& Stop();

 private:
  PluginHost() = default;
  void RemoveTempDir();

  bool closed_ = false;
  std::string close_error_;
  std::optional<Ending> ending_;

  std::string temp_dir_;
  Identity channel_;
  std::unique_ptr<UnwrapServer> unwrap_;
  std::unique_ptr<plugin::Client> client_;
  std::shared_ptr<plugindb::Database> db_;
};

}  // namespace host
