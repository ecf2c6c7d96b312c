// netrpc-test-plugin: a plugin program served over net/rpc, for hosts inside and outside the
// project. It uses the database plugin's cookie and offers protocol version 1 with one plugin,
// "echo" (see netrpc_echo_plugin.h).
#include "dbplugin/handshake.h"
#include "pluginframework/server.h"
#include "pluginframework/testdata/netrpc_echo_plugin.h"

int main() {
  plugin::ServeConfig config;
  config.ProtocolVersion = 1;
  config.MagicCookieKey = plugindb::kMagicCookieKey;
  config.MagicCookieValue = plugindb::kMagicCookieValue;
  config.VersionedPlugins.emplace();
  (*config.VersionedPlugins)[1]["echo"] = std::make_shared<plugintest::NetRPCEchoPlugin>();
  plugin::Serve(std::move(config));
  return 0;
}
