// A plugin's standard-error line as the host reads it back into a log record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pluginframework/log_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)plugin::ParseJSONLogLine(bytes);
  (void)plugin::ParseJSONTimestamp(bytes);
  return 0;
}
