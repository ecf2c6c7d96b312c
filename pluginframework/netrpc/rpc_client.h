// The host side of the net/rpc transport: the protocol client over one multiplexed connection.
//
// `NewRPCClient` opens the control stream and the two output streams (in this order), starts
// the broker and the control RPC client. `Dispense` asks the plugin for an object and builds
// its host-side counterpart over a brokered stream; `Ping` checks the control stream; `Close`
// asks the plugin to quit and closes everything (first close error, else the quit's error).
//
// Thread-safety: all operations may be called from any thread. Ownership: the client owns the
// session, the broker and every thread it starts (broker receive task, output copies); the
// destructor closes and joins them. Objects made by `Dispense` use the broker and must not
// outlive the client.
#pragma once

#include <memory>
#include <thread>

#include "helper/iox/writer.h"
#include "helper/locks/locks.h"
#include "muxer/session.h"
#include "muxer/stream.h"
#include "netrpc/rpc.h"
#include "pluginframework/client.h"
#include "pluginframework/netrpc/mux_broker.h"

namespace plugin {

class RPCClient : public ClientProtocol {
 public:
  // Takes `conn`; on failure it is closed.
  static fault::Result<std::unique_ptr<RPCClient>> NewRPCClient(
      const std::shared_ptr<muxer::Conn>& conn, PluginSet plugins);
  ~RPCClient() override;

  // Starts copying the plugin's standard output to `out` and standard error to `err`.
  fault::Error SyncStreams(std::shared_ptr<iox::Writer> out, std::shared_ptr<iox::Writer> err);

  fault::Error Close() override;
  fault::Result<std::any> Dispense(const std::string& name) override;
  fault::Error Ping() override;

  MuxBroker& Broker() { return *broker_; }
  netrpc::Client& Control() { return *control_; }

 private:
  RPCClient() = default;
  void JoinThreads();

  std::shared_ptr<muxer::Session> session_;
  std::unique_ptr<MuxBroker> broker_;
  std::unique_ptr<netrpc::Client> control_;
  PluginSet plugins_;
  std::shared_ptr<muxer::Stream> stdout_, stderr_;

  locks::Mutex mu_;  // serialises starting and joining threads
  std::thread broker_thread_, stdout_thread_, stderr_thread_;
};

// Dials `addr` ("unix" path or "tcp" host:port, with keep-alive) and, when `tls` is given,
// runs the client side of TLS over it.
fault::Result<std::shared_ptr<muxer::Conn>> DialRPC(const NetAddr& addr,
                                                    const std::optional<TLSConfig>& tls);

}  // namespace plugin
