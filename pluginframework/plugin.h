// What a plugin program hands to the plugin server, and the contracts plugin objects and
// protocol servers implement.
//
// A plugin object derives from `Plugin`, which names no transport. It serves over a protocol by
// implementing that protocol's side: `GRPCPlugin` here, `NetRPCPlugin` of the net/rpc transport
// (pluginframework/netrpc/plugin.h, a target of its own). A protocol's server and client find
// their side with the interface query `Plugin::Side`; `GRPCSide` does it for gRPC. All plugins
// of one set must serve over the same protocol.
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

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "pluginframework/listener.h"
#include "pluginframework/tls_config.h"

namespace grpc {
class Channel;
}
namespace logging {
class Logger;
}

namespace plugin {

class GRPCBroker;
class GRPCServerHandle;
struct GRPCServerOptions;

// The core protocol version, first field of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;

// The wire protocols. A handshake line without a protocol field means net/rpc.
using Protocol = std::string;
inline const Protocol kProtocolNetRPC = "netrpc";
inline const Protocol kProtocolGRPC = "grpc";

struct HandshakeConfig {
  unsigned ProtocolVersion = 0;  // version of the unversioned plugin set
  std::string MagicCookieKey;    // environment variable that must carry the cookie
  std::string MagicCookieValue;  // the value it must hold
};

// A plugin object, whatever it serves over.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The interface query: the plugin's side for `protocol`, as a pointer to that protocol's side
  // interface (`GRPCPlugin*` for "grpc", `NetRPCPlugin*` for "netrpc"), or an empty value when
  // the plugin does not serve over it. Each side interface answers for its own protocol; a
  // plugin that implements two sides answers for both (see `SideOf`).
  virtual std::any Side(const Protocol& /*protocol*/) { return {}; }
};

// `plugin`'s side `S` for `protocol`, or nullptr when it has none.
template <class S>
S* SideOf(Plugin& plugin, const Protocol& protocol) {
  std::any side = plugin.Side(protocol);
  S* const* got = std::any_cast<S*>(&side);
  return got != nullptr ? *got : nullptr;
}

// The gRPC side of a plugin.
//
// `GRPCServer` runs once on the plugin side while the server is assembled: it registers the
// plugin's services on `server` (which keeps them alive for as long as it serves). `GRPCClient`
// runs on the host side and builds the host-side object over `conn`; `done` ends when the
// plugin process ends. Both may keep the broker.
class GRPCPlugin : public virtual Plugin {
 public:
  virtual fault::Result<std::any> GRPCClient(const callctx::Context& done,
                                             std::shared_ptr<GRPCBroker> broker,
                                             std::shared_ptr<grpc::Channel> conn) = 0;
  virtual fault::Error GRPCServer(std::shared_ptr<GRPCBroker> broker, GRPCServerHandle& server) = 0;

  std::any Side(const Protocol& protocol) override {
    if (protocol != kProtocolGRPC) return {};
    return static_cast<GRPCPlugin*>(this);
  }
};

// The plugin's gRPC side, or nullptr when it does not serve over gRPC.
inline GRPCPlugin* GRPCSide(Plugin& p) { return SideOf<GRPCPlugin>(p, kProtocolGRPC); }

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

// Builds a gRPC server from options (see grpc_server.h for `DefaultGRPCServer`).
using GRPCServerFactory =
    std::function<std::unique_ptr<GRPCServerHandle>(const GRPCServerOptions&)>;

// Returns the TLS configuration of the plugin channel; no value and no error means no TLS.
using TLSProviderFunc = std::function<fault::Result<std::optional<TLSConfig>>()>;

// What each protocol server implements. `Init` runs once before `Config`; `Serve` runs on its
// own thread and returns when the server's done signal fires.
class ServerProtocol {
 public:
  virtual ~ServerProtocol() = default;
  virtual std::string Config() = 0;
  virtual fault::Error Init() = 0;
  virtual void Serve(Listener& listener) = 0;
  // True when the server passes the plugin's standard output and error on to the host (it reads
  // the output pipes itself); otherwise the plugin server drains and drops them.
  virtual bool RelaysOutput() const { return false; }
};

// What a protocol server is made from: the negotiated plugin set, the channel's TLS
// configuration, the read ends of the output pipes (held, not owned), the done signal and what
// raises it.
struct ProtocolServerParams {
  PluginSet plugins;
  std::optional<TLSConfig> tls;
  int stdout_fd = -1;
  int stderr_fd = -1;
  callctx::Context done;
  callctx::CancelFunc fire_done;
};

// Makes the (not yet initialised) protocol server of one protocol.
using ProtocolServerFactory =
    std::function<std::unique_ptr<ServerProtocol>(const ProtocolServerParams&)>;

// The protocol servers a plugin program offers, by protocol.
using ProtocolServers = std::map<Protocol, ProtocolServerFactory>;

struct ServeConfig : HandshakeConfig {
  TLSProviderFunc TLSProvider;       // optional
  std::optional<PluginSet> Plugins;  // served as ProtocolVersion
  std::optional<std::map<int, PluginSet>> VersionedPlugins;
  // The protocol servers offered (gRPC: `GRPCProtocolServer` of grpc_server.h; net/rpc:
  // `NetRPCProtocolServer` of pluginframework/netrpc/plugin.h). A set whose plugins have a gRPC
  // side is served over gRPC when it is offered, any other set over net/rpc.
  ProtocolServers servers;
  std::shared_ptr<logging::Logger> Logger;  // default: JSON at Trace on stderr
  // Optional: runs once, on the serving thread, right after the handshake line is written and
  // before serving begins; for clean-up the host need not wait for (the TLS bootstrap's library).
  std::function<void()> after_handshake;
};

}  // namespace plugin
