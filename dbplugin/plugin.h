// The database plugin's serving configuration: what makes a process a database plugin of the
// Tarvo server, and the framework adapter that serves a `Database` over gRPC (plugin side) or
// builds a `Database` client over the plugin channel (host side).
//
// `GRPCDatabasePlugin::GRPCServer` registers `dbplugin.Database` over an error-sanitizing
// wrapper (URL rule only) around `Impl`; `GRPCClient` returns a `std::shared_ptr<Database>`
// (a `gRPCClient`) in the `std::any`. It has no net/rpc side: the database plugin is served over
// gRPC only. The adapter holds only `Impl` and may be shared.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "dbplugin/database.h"
#include "dbplugin/handshake.h"
#include "pluginframework/plugin.h"

namespace plugindb {

// The handshake record: protocol version 4, the cookie of handshake.h.
plugin::HandshakeConfig HandshakeConfig();

class GRPCDatabasePlugin : public plugin::GRPCPlugin {
 public:
  explicit GRPCDatabasePlugin(std::shared_ptr<Database> impl) : Impl(std::move(impl)) {}

  fault::Result<std::any> GRPCClient(const callctx::Context& done,
                                     std::shared_ptr<plugin::GRPCBroker> broker,
                                     std::shared_ptr<grpc::Channel> conn) override;
  fault::Error GRPCServer(std::shared_ptr<plugin::GRPCBroker> broker,
                          plugin::GRPCServerHandle& server) override;

  const std::shared_ptr<Database> Impl;  // null on the host side
};

// The plugin sets of protocol versions 3 and 4, each mapping "database" to its own adapter
// over `db`. The host uses the same sets (with a null `db`) to dispense.
std::map<int, plugin::PluginSet> VersionedPlugins(std::shared_ptr<Database> db);

// Serves `db` as the database plugin, over gRPC (the only protocol server it offers), until
// serving ends: until the host ends the process, or a SIGTERM. `tls_provider` may be empty: the
// plugin then serves without TLS. `after_handshake`, when given, runs once the handshake line is
// written (see ServeConfig::AfterHandshake). Start-up failures are logged by the plugin server and
// returned.
fault::Error Serve(std::shared_ptr<Database> db, plugin::TLSProviderFunc tls_provider,
                   std::function<void()> after_handshake = nullptr);

}  // namespace plugindb
