// The wrapping token: its signed payload and its claims, read before any signature check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bootstrap/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pluginutil::ParseSignedPayload(bytes);
  (void)pluginutil::ParseUnverifiedClaims(bytes);
  return 0;
}
