#include "plugins/serve/serve.h"

#include <memory>
#include <string>
#include <utility>

#include "bootstrap/env.h"
#include "bootstrap/tls.h"
#include "dbplugin/plugin.h"
#include "helper/iox/writer.h"

namespace plugins {

const fault::Error ErrUnsupportedPluginType = fault::New("Unsupported plugin type");

plugin::TLSProviderFunc PluginTLSProvider(std::optional<api::TLSConfig> tlsConfig) {
  pluginutil::TLSProviderFunc provider = pluginutil::TarvoPluginTLSProvider(std::move(tlsConfig));
  if (!provider) return nullptr;
  return [provider = std::move(provider)]() -> fault::Result<std::optional<plugin::TLSConfig>> {
    fault::Result<plugin::TLSConfig> got = provider();
    if (!got.ok()) return got.error();
    return std::optional<plugin::TLSConfig>(std::move(got).value());
  };
}

fault::Error Serve(std::shared_ptr<plugindb::Database> db,
                   std::optional<api::TLSConfig> tlsConfig) {
  plugin::TLSProviderFunc tls_provider = PluginTLSProvider(std::move(tlsConfig));

  if (fault::Error err = pluginutil::OptionallyEnableMlock()) {
    (void)iox::Stdout()->Write(err.Text() + "\n");
    return err;
  }

  if (db) return plugindb::Serve(std::move(db), std::move(tls_provider));
  (void)iox::Stdout()->Write(ErrUnsupportedPluginType.Text() + "\n");
  return ErrUnsupportedPluginType;
}

}  // namespace plugins
