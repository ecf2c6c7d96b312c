// The configuration decoder and the lenient decoding of its values: whatever bytes the host
// sends as a configuration, decoding ends with a map or an error, and every value of a decoded
// map can be read as a duration, an integer and a boolean without a crash. A configuration
// carries the root password: a document that begins (or, after an odd first byte, ends) with a
// "password" member holding a marker fails, if at all, with an error text without the marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/secret_marker.h"
#include "helper/configmap/config_map.h"
#include "helper/parseutil/parseutil.h"

namespace {

void ReadValues(const configmap::ConfigMap& map) {
  if (!map || !map->is_object()) return;
  for (const auto& [key, value] : map->items()) {
    const parseutil::Value v = parseutil::FromJson(value);
    (void)parseutil::ParseDurationSecond(v);
    (void)parseutil::ParseInt(v);
    (void)parseutil::ParseBool(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto map = configmap::Decode(bytes);
  if (map.ok()) {
    ReadValues(*map);
    if (*map && map->get()->is_object()) (void)configmap::Encode(*map);
  }
  (void)parseutil::ParseGoDuration(bytes);
  (void)parseutil::ParseInt64(bytes);
  (void)parseutil::ParseBoolText(bytes);

  if (fuzz::HoldsPiece(bytes)) return 0;
  if (bytes.empty()) return 0;
  const std::string member = "\"password\":\"" + std::string(fuzz::kMarker) + "\"";
  const std::string_view rest = bytes.substr(1);
  const std::string doc =
      (bytes[0] & 1) == 0 ? "{" + member + std::string(rest) : std::string(rest) + member + "}";
  auto planted = configmap::Decode(doc);
  if (!planted.ok()) fuzz::CheckNoSecret(planted.error().Text(), "configmap::Decode");
  return 0;
}
