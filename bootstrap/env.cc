#include "bootstrap/env.h"

#include <cstdlib>
#include <cstring>

#include "helper/memlock/memlock.h"

namespace pluginutil {

bool InMetadataMode() {
  const char* v = std::getenv(PluginMetadataModeEnv);
  return v != nullptr && std::strcmp(v, "true") == 0;
}

fault::Error OptionallyEnableMlock() {
  const char* v = std::getenv(PluginMlockEnabled);
  if (v == nullptr || std::strcmp(v, "true") != 0) return {};
  return memlock::LockMemory();
}

}  // namespace pluginutil
