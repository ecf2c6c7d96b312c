// The net/rpc server of the plugin server: serves a plugin set over multiplexed connections.
//
// Per connection (`ServeConn`): the host opens the control stream and then the standard-output
// and standard-error streams; the plugin copies its output pipes to the two output streams,
// runs a broker over the session, and serves "Control" (Ping, Quit) and "Dispenser"
// (Dispense) on the control stream. Each dispensed object is served as "Plugin" on its own
// brokered stream. When the control stream ends, the session is closed and every thread the
// connection started is joined before `ServeConn` returns.
//
// "Control.Quit" fires the done signal once (later quits succeed and do nothing). `Serve`
// accepts connections (through TLS when a configuration is given) until the listener fails or
// the done signal fires; it then closes the listener, gives the open connections up to two
// seconds to end by themselves (the host closes them after its quit call), closes the rest and
// joins every thread before it returns. Errors go to the plain line logger.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "helper/callctx/context.h"
#include "helper/locks/locks.h"
#include "muxer/conn.h"
#include "pluginframework/plugin.h"
#include "pluginframework/tls_config.h"

namespace plugin {

class RPCServer : public ServerProtocol {
 public:
  // `stdout_fd`/`stderr_fd`: read ends of the output pipes (held, not owned; -1 for none).
  // `done`/`fire_done`: the done signal and what raises it.
  RPCServer(PluginSet plugins, int stdout_fd, int stderr_fd, callctx::Context done,
            callctx::CancelFunc fire_done, std::optional<TLSConfig> tls = std::nullopt);
  ~RPCServer() override;

  std::string Config() override { return ""; }
  fault::Error Init() override { return {}; }
  void Serve(Listener& listener) override;
  bool RelaysOutput() const override { return true; }
  void ServeConn(const std::shared_ptr<muxer::Conn>& conn);

  // What "Control.Quit" does: raises the done signal the first time.
  void Quit();

 private:
  struct ConnThread {
    std::thread thread;
    bool finished = false;
  };

  const PluginSet plugins_;
  const int stdout_fd_, stderr_fd_;
  const callctx::Context done_;
  const std::optional<TLSConfig> tls_;

  locks::Mutex lock_;
  std::optional<callctx::CancelFunc> done_ch_ ABSL_GUARDED_BY(lock_);  // cleared once raised

  locks::Mutex conns_mu_;
  locks::CondVar conns_cv_;
  std::set<std::shared_ptr<muxer::Conn>> conns_ ABSL_GUARDED_BY(conns_mu_);  // being served
  bool stopping_ ABSL_GUARDED_BY(conns_mu_) = false;
  std::list<ConnThread> threads_ ABSL_GUARDED_BY(conns_mu_);
};

}  // namespace plugin
