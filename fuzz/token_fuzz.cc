// The wrapping token: its signed payload and its claims, read before any signature check. The
// token is a secret: every "~" of the input becomes a marker, and no error text may hold it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bootstrap/jwt.h"
#include "fuzz/secret_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (fuzz::HoldsPiece(bytes)) return 0;
  const std::string token = fuzz::Plant(bytes, '~');
  if (auto payload = pluginutil::ParseSignedPayload(token); !payload.ok()) {
    fuzz::CheckNoSecret(payload.error().Text(), "ParseSignedPayload");
  }
  pluginutil::Claims claims = pluginutil::ParseUnverifiedClaims(token);
  if (claims.parse_error) fuzz::CheckNoSecret(claims.parse_error.Text(), "claims parse");
  if (claims.claims_error) fuzz::CheckNoSecret(claims.claims_error.Text(), "claims");
  return 0;
}
