// The environment variables through which the server configures a plugin at start.
#pragma once

#include "helper/fault/error.h"

namespace pluginutil {

// The response-wrapping token, a signed JWT whose "addr" claim names the server's API.
inline constexpr char PluginUnwrapTokenEnv[] = "TARVO_UNWRAP_TOKEN";
// Exactly "true": metadata mode, in which no TLS provider is built.
inline constexpr char PluginMetadataModeEnv[] = "TARVO_PLUGIN_METADATA_MODE";
// Exactly "true": the plugin locks its memory.
inline constexpr char PluginMlockEnabled[] = "TARVO_PLUGIN_MLOCK_ENABLED";

// True when `PluginMetadataModeEnv` is set to exactly "true".
bool InMetadataMode();

// Locks all current and future pages of the process (memlock::LockMemory) when
// `PluginMlockEnabled` is set to exactly "true"; any other value, or none, locks nothing and
// succeeds. The error is the operating system's text.
fault::Error OptionallyEnableMlock();

}  // namespace pluginutil
