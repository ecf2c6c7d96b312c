// URL parsing, unescaping and query parsing; a parsed URL must print again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/urlutil/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto url = urlutil::Parse(bytes);
  if (url.ok()) (void)url->String();
  (void)urlutil::PathUnescape(bytes);
  (void)urlutil::QueryUnescape(bytes);
  (void)urlutil::ParseQuery(bytes);
  return 0;
}
