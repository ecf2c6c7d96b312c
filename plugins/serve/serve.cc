#include "plugins/serve/serve.h"

#include <memory>
#include <string>
#include <utility>

#include "bootstrap/env.h"
#include "bootstrap/tls.h"
#include "dbplugin/database.h"
#include "dbplugin/plugin.h"
#include "helper/iox/writer.h"

namespace plugins {

plugin::TLSProviderFunc PluginTLSProvider(std::optional<api::TLSConfig> tlsConfig) {
  pluginutil::TLSProviderFunc provider = pluginutil::TarvoPluginTLSProvider(std::move(tlsConfig));
  if (!provider) return nullptr;
  return [provider = std::move(provider)]() -> fault::Result<std::optional<plugin::TLSConfig>> {
    fault::Result<plugin::TLSConfig> got = provider();
    if (!got.ok()) return got.error();
    return std::optional<plugin::TLSConfig>(std::move(got).value());
  };
}

void Serve(std::any plugin, std::optional<api::TLSConfig> tlsConfig) {
  plugin::TLSProviderFunc tls_provider = PluginTLSProvider(std::move(tlsConfig));

  if (fault::Error err = pluginutil::OptionallyEnableMlock()) {
    (void)iox::Stdout()->Write(err.Text() + "\n");
    return;
  }

  if (auto* db = std::any_cast<std::shared_ptr<plugindb::Database>>(&plugin); db && *db) {
    plugindb::Serve(*db, std::move(tls_provider));
    return;
  }
  (void)iox::Stdout()->Write("Unsupported plugin type\n");
}

}  // namespace plugins
