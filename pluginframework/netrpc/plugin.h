// The net/rpc side of a plugin, and the net/rpc entries of the framework's protocol tables.
//
// A plugin that serves over net/rpc implements `NetRPCPlugin` (besides `GRPCPlugin` when it
// serves over both; it then answers `Plugin::Side` for both protocols itself). The net/rpc server
// and client find that side with `NetRPCSide`; a plugin without one is refused when it is
// dispensed over net/rpc ("net/rpc plugin protocol not supported").
//
// `NetRPCProtocolServer` goes into `ServeConfig::Servers` under "netrpc" (an `RPCServer`, through
// TLS on every accepted connection when the provider gives a configuration);
// `NetRPCProtocolClient` into `ClientConfig::Clients` under "netrpc" (an `RPCClient` over a
// dialled connection, relaying the plugin's output to `SyncStdout`/`SyncStderr`). Only programs
// that link this target speak net/rpc.
#pragma once

#include <any>
#include <memory>

#include "helper/fault/error.h"
#include "pluginframework/client.h"
#include "pluginframework/plugin.h"

namespace netrpc {
class Client;
}

namespace plugin {

// The net/rpc transport's connection broker (mux_broker.h).
class MuxBroker;

// "net/rpc plugin protocol not supported"
extern const fault::Error ErrNetRPCUnsupported;

class NetRPCPlugin : public virtual Plugin {
 public:
  // The host-side object over the RPC client of its brokered stream (shared with the object,
  // which may keep it). The broker stays valid for as long as the host's protocol client.
  virtual fault::Result<std::any> Client(MuxBroker& broker,
                                         std::shared_ptr<netrpc::Client> client) = 0;
  // The object to serve: a `std::shared_ptr<netrpc::Receiver>` (or to a const one), served as
  // the service "Plugin" on the object's brokered stream.
  virtual fault::Result<std::any> Server(MuxBroker& broker) = 0;

  std::any Side(const Protocol& protocol) override {
    if (protocol != kProtocolNetRPC) return {};
    return static_cast<NetRPCPlugin*>(this);
  }
};

// The plugin's net/rpc side, or nullptr when it does not serve over net/rpc.
inline NetRPCPlugin* NetRPCSide(Plugin& p) { return SideOf<NetRPCPlugin>(p, kProtocolNetRPC); }

ProtocolServerFactory NetRPCProtocolServer();
ProtocolClientFactory NetRPCProtocolClient();

}  // namespace plugin
