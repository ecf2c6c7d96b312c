// The host side of the gRPC protocol: one client connection to the plugin, a host-side broker
// whose stream and receive loop run on threads owned by this object, and the negotiated
// plugin set.
//
// Thread-safety: `Dispense` and `Ping` may be called from any thread; `Close` (also run by the
// destructor) closes the broker, joins its threads and drops the connection; after it,
// `Dispense` and `Ping` fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pluginframework/client.h"
#include "pluginframework/grpc_broker.h"

namespace plugin {

class GRPCClient : public ClientProtocol {
 public:
  // Connects to `addr` (blocking until the connection is up) and starts the broker.
  static fault::Result<std::unique_ptr<GRPCClient>> Dial(const callctx::Context& done,
                                                         const NetAddr& addr,
                                                         const std::optional<TLSConfig>& tls,
                                                         PluginSet plugins);
  ~GRPCClient() override;

  fault::Error Close() override;
  fault::Result<std::any> Dispense(const std::string& name) override;
  // A health Check for "plugin"; the call's error, if any.
  fault::Error Ping() override;

  std::shared_ptr<GRPCBroker> Broker() const { return broker_; }
  // The connection (null after Close).
  std::shared_ptr<grpc::Channel> Conn();

 private:
  GRPCClient(callctx::Context done, std::shared_ptr<grpc::Channel> conn, PluginSet plugins,
             const std::optional<TLSConfig>& tls);

  const callctx::Context done_;
  const PluginSet plugins_;
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> conn_;  // guarded by mu_; null after Close
  std::shared_ptr<GRPCBrokerClient> stream_end_;
  std::shared_ptr<GRPCBroker> broker_;
  std::thread stream_thread_, run_thread_;
};

// The text of a failed gRPC call: "rpc error: code = NotFound desc = unknown service".
std::string GRPCStatusText(int code, const std::string& message);

}  // namespace plugin
