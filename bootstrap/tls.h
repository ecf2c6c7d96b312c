// The TLS provider of the plugin channel: the wrapping token in TARVO_UNWRAP_TOKEN is unwrapped
// at the server its "addr" claim names, and the certificate and key found in the answer become
// the channel's mutual-TLS configuration (see tls_material.h).
//
// Building the provider contacts nothing; each call of the provider repeats every step,
// including the unwrap request, on a client of its own that is dropped afterwards. Error texts
// never hold the token or key material.
#pragma once

#include <functional>
#include <optional>

#include "api/client.h"
#include "helper/fault/error.h"
#include "pluginframework/tls_config.h"

namespace pluginutil {

// A TLS configuration, or an error (never both).
using TLSProviderFunc = std::function<fault::Result<plugin::TLSConfig>()>;

// The provider, capturing `apiTLSConfig` (how to reach the server's API; may be absent). In
// metadata mode (TARVO_PLUGIN_METADATA_MODE exactly "true") there is no provider: an empty
// function is returned.
TLSProviderFunc TarvoPluginTLSProvider(std::optional<api::TLSConfig> apiTLSConfig);

}  // namespace pluginutil
