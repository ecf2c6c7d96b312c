// The TLS provider of the plugin channel: the wrapping token in TARVO_UNWRAP_TOKEN is unwrapped
// at the server its "addr" claim names, and the certificate and key found in the answer become
// the channel's mutual-TLS configuration (see tls_material.h).
//
// Building the provider contacts nothing; each call of the provider repeats every step,
// including the unwrap request, on a client of its own that is dropped afterwards, and libcurl,
// loaded for the request, is unloaded with it (or, given a `LibraryHold`, once the caller lets
// that go). Error texts never hold the token or key material.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "api/client.h"
#include "helper/fault/error.h"
#include "pluginframework/tls_config.h"

namespace pluginutil {

// A TLS configuration, or an error (never both).
using TLSProviderFunc = std::function<fault::Result<plugin::TLSConfig>()>;

// Where a provider call leaves the library it loaded, for its caller to let go (reset) later:
// unloading libcurl's tree of libraries takes about a millisecond that the plugin's handshake
// line need not wait for.
using LibraryHold = std::shared_ptr<std::shared_ptr<const void>>;

// The provider, capturing `apiTLSConfig` (how to reach the server's API; may be absent) and
// `keep_library` (may be null: the library goes when the call returns). In metadata mode
// (TARVO_PLUGIN_METADATA_MODE exactly "true") there is no provider: an empty function is
// returned.
TLSProviderFunc TarvoPluginTLSProvider(std::optional<api::TLSConfig> apiTLSConfig,
                                       LibraryHold keep_library = nullptr);

}  // namespace pluginutil
