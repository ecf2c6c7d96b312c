/*
 * Joins a `Database` to the plugin framework at both ends of the connection. On the plugin side,
 * Serve gathers the handshake record, the versioned adapters and the gRPC server into one
 * configuration, and GRPCServer registers the wrapped backend. On the host side the same adapters
 * carry a null `Impl`, and GRPCClient turns the framework's connection into a client bound to
 * `done`.
 */
#include "dbplugin/plugin.h"

#include <utility>

#include "dbplugin/databasemiddleware.h"
#include "dbplugin/grpc_transport.h"
#include "dbplugin/server.h"
#include "grpcpp/channel.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/server.h"

namespace plugindb {

plugin::HandshakeConfig HandshakeConfig() {
  plugin::HandshakeConfig config;
  config.ProtocolVersion = kHandshakeProtocolVersion;
  config.MagicCookieKey = kMagicCookieKey;
  config.MagicCookieValue = kMagicCookieValue;
  return config;
}

fault::Result<std::any> GRPCDatabasePlugin::GRPCClient(const callctx::Context& done,
                                                       std::shared_ptr<plugin::GRPCBroker>,
                                                       std::shared_ptr<grpc::Channel> conn) {
  // Declared as the base pointer on purpose: `std::any_cast` needs the exact stored type, so
  // storing a `std::shared_ptr<gRPCClient>` would make the host's cast to
  // `std::shared_ptr<Database>` throw.
  std::shared_ptr<Database> client =
      std::make_shared<gRPCClient>(NewDatabaseClient(conn), conn, done);
  return std::any(std::move(client));
}

fault::Error GRPCDatabasePlugin::GRPCServer(std::shared_ptr<plugin::GRPCBroker>,
                                            plugin::GRPCServerHandle& server) {
  auto outer = std::make_shared<DatabaseErrorSanitizerMiddleware>(Impl, nullptr);
  RegisterDatabaseServer(server, std::make_shared<gRPCServer>(std::move(outer)));
  return {};
}

std::map<int, plugin::PluginSet> VersionedPlugins(std::shared_ptr<Database> db) {
  std::map<int, plugin::PluginSet> sets;
  // Copies `db` here and moves it only in the last use, so both adapters share one backend.
  sets[3][kPluginName] = std::make_shared<GRPCDatabasePlugin>(db);
  sets[4][kPluginName] = std::make_shared<GRPCDatabasePlugin>(std::move(db));
  return sets;
}

fault::Error Serve(std::shared_ptr<Database> db, plugin::TLSProviderFunc tls_provider,
                   std::function<void()> after_handshake) {
  plugin::ServeConfig config;
  static_cast<plugin::HandshakeConfig&>(config) = HandshakeConfig();
  config.VersionedPlugins = VersionedPlugins(std::move(db));
  config.TLSProvider = std::move(tls_provider);
  config.servers = {{plugin::kProtocolGRPC, plugin::GRPCProtocolServer()}};
  config.after_handshake = std::move(after_handshake);
  return plugin::Serve(config);
}

}  // namespace plugindb
