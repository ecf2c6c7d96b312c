/*
 * Connects a database, the TLS bootstrap and the memory-locking switch to the plugin server.
 * `Serve` builds the TLS provider first, then applies memory locking, and only then hands the
 * database over, so a refusal comes before any serving starts. The provider and the last callback
 * share one library holder.
 */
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

plugin::TLSProviderFunc PluginTLSProvider(std::optional<api::TLSConfig> tlsConfig,
                                          pluginutil::LibraryHold keep_library) {
  pluginutil::TLSProviderFunc provider =
      pluginutil::TarvoPluginTLSProvider(std::move(tlsConfig), std::move(keep_library));
  // Wrapping an empty provider in the lambda would give a function that tests as set and fails
  // when called, so "no TLS" has to be passed on here.
  if (!provider) return nullptr;
  return [provider = std::move(provider)]() -> fault::Result<std::optional<plugin::TLSConfig>> {
    fault::Result<plugin::TLSConfig> got = provider();
    if (!got.ok()) return got.error();
    return std::optional<plugin::TLSConfig>(std::move(got).value());
  };
}

fault::Error Serve(std::shared_ptr<plugindb::Database> db,
                   std::optional<api::TLSConfig> tlsConfig) {
  // libcurl, loaded for the TLS bootstrap's request, is unloaded once the host has the
  // handshake line rather than before it.
  auto library = std::make_shared<std::shared_ptr<const void>>();
  plugin::TLSProviderFunc tls_provider = PluginTLSProvider(std::move(tlsConfig), library);

  if (fault::Error err = pluginutil::OptionallyEnableMlock()) {
    (void)iox::Stdout()->Write(err.Text() + "\n");
    return err;
  }

  if (db) {
    // The callback owns a share of the holder, which therefore outlives this function's local
    // variable.
    return plugindb::Serve(std::move(db), std::move(tls_provider), [library] { library->reset(); });
  }
  (void)iox::Stdout()->Write(ErrUnsupportedPluginType.Text() + "\n");
  return ErrUnsupportedPluginType;
}

}  // namespace plugins
