// JSON with numbers kept as text, plain or compressed (the marker byte picks the form); a decoded
// value is copied, compared and written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/jsonutil/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  jsonutil::Value v;
  if (jsonutil::DecodeJSON(bytes, &v)) return 0;
  // Copies, comparisons and writing walk values without recursion: a copy equals its original
  // and writes the same text.
  const jsonutil::Value copy = v;
  if (!(copy == v) || copy.Dump() != v.Dump()) __builtin_trap();
  return 0;
}
