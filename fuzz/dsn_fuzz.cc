// The Oracle driver's connection string and its query-text rewriting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/oci8/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto dsn = oci8::ParseDSN(bytes); dsn.ok()) {
    (void)oci8::AttachIdentifier(*dsn, std::chrono::seconds(5), true);
  }
  (void)oci8::PercentDecode(bytes, true);
  (void)oci8::QuestionToPositional(bytes);
  return 0;
}
