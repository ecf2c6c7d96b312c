/*
 * Metadata mode is on only when its environment variable is exactly "true".
 */
#include "helper/pluginutil/env.h"

#include <cstdlib>
#include <cstring>

namespace pluginutil {

bool InMetadataMode() {
  const char* v = std::getenv(PluginMetadataModeEnv);
  return v != nullptr && std::strcmp(v, "true") == 0;
}

}  // namespace pluginutil
