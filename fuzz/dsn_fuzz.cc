// The Oracle driver's connection string and its query-text rewriting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/oci8/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)oci8::ParseDSN(bytes);
  (void)oci8::PercentDecode(bytes, true);
  (void)oci8::QuestionToPositional(bytes);
  return 0;
}
