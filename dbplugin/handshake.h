// The database plugin's handshake values, shared by the host and the plugin: both must be built
// with the same cookie, which the host places in the environment variable named by the key and
// the plugin server compares before it serves.
#pragma once

namespace plugindb {

inline constexpr unsigned kHandshakeProtocolVersion = 4;
inline constexpr const char* kMagicCookieKey = "TARVO_DATABASE_PLUGIN";
inline constexpr const char* kMagicCookieValue = "926a0820-aea2-be28-51d6-83cdf00e8edb";

// The name under which the database object is served and dispensed.
inline constexpr const char* kPluginName = "database";

}  // namespace plugindb
