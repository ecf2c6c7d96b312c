// The serving dispatcher: turns a plugin value into a served plugin process.
//
// `Serve` builds the plugin channel's TLS provider (none in metadata mode), applies the
// memory-locking switch and serves the value by its kind: a `std::shared_ptr<plugindb::Database>`
// is served as the database plugin; any other value is refused. The two refusals (memory locking
// failed; unsupported kind) are one line each on the program's standard output (`iox::Stdout()`);
// nothing else is written there by this package. Called once, on the main thread; it returns
// when serving ends or was refused.
#pragma once

#include <any>
#include <optional>

#include "api/client.h"
#include "pluginframework/plugin.h"

namespace plugins {

// `plugin` is a value of any kind; `tlsConfig` says how the TLS provider reaches the server's API.
void Serve(std::any plugin, std::optional<api::TLSConfig> tlsConfig);

// The TLS provider of the plugin channel in the framework's form: the bootstrap of
// pluginutil::TarvoPluginTLSProvider, or an empty function in metadata mode.
plugin::TLSProviderFunc PluginTLSProvider(std::optional<api::TLSConfig> tlsConfig);

}  // namespace plugins
