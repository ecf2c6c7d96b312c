// netrpc-test-plugin: a plugin program served over net/rpc, for hosts inside and outside the
// project. It uses the database plugin's cookie and offers protocol version 1 with one plugin,
// "echo" (see netrpc_echo_plugin.h).
#include "dbplugin/handshake.h"
#include "pluginframework/netrpc/plugin.h"
#include "pluginframework/netrpc/testdata/netrpc_echo_plugin.h"
#include "pluginframework/server.h"

int main() {
  plugin::ServeConfig config;
  config.ProtocolVersion = 1;
  config.MagicCookieKey = plugindb::kMagicCookieKey;
  config.MagicCookieValue = plugindb::kMagicCookieValue;
  config.servers = {{plugin::kProtocolNetRPC, plugin::NetRPCProtocolServer()}};
  config.VersionedPlugins.emplace();
  (*config.VersionedPlugins)[1]["echo"] = std::make_shared<plugintest::NetRPCEchoPlugin>();
  return plugin::Serve(config) ? 1 : 0;
}
