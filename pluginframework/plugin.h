// What a plugin program hands to the plugin server, and the contracts plugin objects and
// protocol servers implement.
//
// A plugin object implements `Plugin` (the net/rpc transport; embed `NetRPCUnsupportedPlugin`
// when it speaks only gRPC) and, to be served over gRPC, also `GRPCPlugin`. The framework tests
// for gRPC support with `AsGRPCPlugin`. All plugins of one set must use the same transport.
//
// Host-side objects are returned as `std::any`, holding whatever the plugin chose (typically a
// `std::shared_ptr<Interface>`); the host takes them out with `std::any_cast`.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helper/context/context.h"
#include "helper/fault/error.h"
#include "pluginframework/listener.h"
#include "pluginframework/tls_config.h"

namespace grpc {
class Channel;
}
namespace logging {
class Logger;
}
namespace netrpc {
class Client;
}

namespace plugin {

class GRPCBroker;
class GRPCServerHandle;
struct GRPCServerOptions;
// The net/rpc transport's connection broker (mux_broker.h).
class MuxBroker;

// The core protocol version, first field of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;

// The wire protocols.
using Protocol = std::string;
inline const Protocol kProtocolNetRPC = "netrpc";
inline const Protocol kProtocolGRPC = "grpc";

struct HandshakeConfig {
  unsigned ProtocolVersion = 0;  // version of the unversioned plugin set
  std::string MagicCookieKey;    // environment variable that must carry the cookie
  std::string MagicCookieValue;  // the value it must hold
};

// A plugin usable over the net/rpc transport.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The host-side object over the RPC client of its brokered stream (shared with the object,
  // which may keep it). The broker stays valid for as long as the host's protocol client.
  virtual fault::Result<std::any> Client(MuxBroker& broker,
                                         std::shared_ptr<netrpc::Client> client) = 0;
  // The object to serve: a `std::shared_ptr<netrpc::Receiver>` (or to a const one), served as
  // the service "Plugin" on the object's brokered stream.
  virtual fault::Result<std::any> Server(MuxBroker& broker) = 0;
};

// "net/rpc plugin protocol not supported"
extern const fault::Error ErrNetRPCUnsupported;

// Refuses both net/rpc operations; a gRPC-only plugin derives from it.
class NetRPCUnsupportedPlugin : public Plugin {
 public:
  fault::Result<std::any> Client(MuxBroker&, std::shared_ptr<netrpc::Client>) override {
    return ErrNetRPCUnsupported;
  }
  fault::Result<std::any> Server(MuxBroker&) override { return ErrNetRPCUnsupported; }
};

// A plugin usable over gRPC.
//
// `GRPCServer` runs once on the plugin side while the server is assembled: it registers the
// plugin's services on `server` (which keeps them alive for as long as it serves). `GRPCClient`
// runs on the host side and builds the host-side object over `conn`; `done` ends when the
// plugin process ends. Both may keep the broker.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  virtual fault::Result<std::any> GRPCClient(const callctx::Context& done,
                                             std::shared_ptr<GRPCBroker> broker,
                                             std::shared_ptr<grpc::Channel> conn) = 0;
  virtual fault::Error GRPCServer(std::shared_ptr<GRPCBroker> broker, GRPCServerHandle& server) = 0;
};

// The plugin as a GRPCPlugin, or nullptr when it does not speak gRPC.
inline GRPCPlugin* AsGRPCPlugin(Plugin* p) { return dynamic_cast<GRPCPlugin*>(p); }

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

// Builds a gRPC server from options (see grpc_server.h for `DefaultGRPCServer`).
using GRPCServerFactory =
    std::function<std::unique_ptr<GRPCServerHandle>(const GRPCServerOptions&)>;

// Returns the TLS configuration of the plugin channel; no value and no error means no TLS.
using TLSProviderFunc = std::function<fault::Result<std::optional<TLSConfig>>()>;

struct ServeConfig : HandshakeConfig {
  TLSProviderFunc TLSProvider;       // optional
  std::optional<PluginSet> Plugins;  // served as ProtocolVersion
  std::optional<std::map<int, PluginSet>> VersionedPlugins;
  GRPCServerFactory GRPCServer;             // its presence enables gRPC
  std::shared_ptr<logging::Logger> Logger;  // default: JSON at Trace on stderr
};

// What each protocol server implements. `Init` runs once before `Config`; `Serve` runs on its
// own thread and returns when the server's done signal fires.
class ServerProtocol {
 public:
  virtual ~ServerProtocol() = default;
  virtual std::string Config() = 0;
  virtual fault::Error Init() = 0;
  virtual void Serve(Listener& listener) = 0;
};

}  // namespace plugin
