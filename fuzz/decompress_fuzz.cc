// The four decompressors behind the marker byte, bounded in output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/compressutil/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small limit keeps each run fast; the bound itself is what is exercised.
  (void)compressutil::Decompress(bytes, 1 << 20);
  return 0;
}
