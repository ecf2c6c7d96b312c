// The serving dispatcher: turns a plugin value into a served plugin process.
//
// `Serve` builds the plugin channel's TLS provider (none in metadata mode), applies the
// memory-locking switch and serves the database as the database plugin; a null database is
// refused. The two refusals (memory locking failed; no database) are one line each on the
// program's standard output (`iox::Stdout()`);
// nothing else is written there by this package. Called once, on the main thread; it returns
// when serving ends (no error) or was refused or could not start (the reason: the memory-lock
// error, `ErrUnsupportedPluginType`, or the plugin server's start-up error).
#pragma once

#include <memory>
#include <optional>

#include "api/client.h"
#include "bootstrap/tls.h"
#include "dbplugin/database.h"
#include "pluginframework/plugin.h"

namespace plugins {

// "Unsupported plugin type"
extern const fault::Error ErrUnsupportedPluginType;

// Serves `db`; `tlsConfig` says how the TLS provider reaches the server's API.
fault::Error Serve(std::shared_ptr<plugindb::Database> db, std::optional<api::TLSConfig> tlsConfig);

// The TLS provider of the plugin channel in the framework's form: the bootstrap of
// pluginutil::TarvoPluginTLSProvider (leaving its library in `keep_library` when given), or an
// empty function in metadata mode.
plugin::TLSProviderFunc PluginTLSProvider(std::optional<api::TLSConfig> tlsConfig,
                                          pluginutil::LibraryHold keep_library = nullptr);

}  // namespace plugins
