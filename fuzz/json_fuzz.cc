// JSON with numbers kept as text, plain or compressed (the marker byte picks the form).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/jsonutil/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  jsonutil::Value v;
  if (!jsonutil::DecodeJSON(bytes, &v)) (void)v.Dump();
  return 0;
}
