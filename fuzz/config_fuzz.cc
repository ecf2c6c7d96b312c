// The configuration decoder and the lenient decoding of its values: whatever bytes the host
// sends as a configuration, decoding ends with a map or an error, and every value of a decoded
// map can be read as a duration, an integer and a boolean without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/configmap/config_map.h"
#include "helper/parseutil/parseutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto map = configmap::Decode(bytes);
  if (map.ok() && *map && map->get()->is_object()) {
    for (const auto& [key, value] : map->get()->items()) {
      const parseutil::Value v = parseutil::FromJson(value);
      (void)parseutil::ParseDurationSecond(v);
      (void)parseutil::ParseInt(v);
      (void)parseutil::ParseBool(v);
    }
    (void)configmap::Encode(*map);
  }
  (void)parseutil::ParseGoDuration(bytes);
  (void)parseutil::ParseInt64(bytes);
  (void)parseutil::ParseBoolText(bytes);
  return 0;
}
