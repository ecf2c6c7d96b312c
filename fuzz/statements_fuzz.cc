// Statement cutting and filling: a statement element (base64, a JSON list or text cut at ";")
// and its placeholders, filled with values that themselves look like placeholders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dbhelper/dbutil/dbutil.h"
#include "helper/strutil/strutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> values = {
      {"name", "{{password}}"}, {"password", "p{{name}}"}, {"expiration", "2026-12-20"}};
  for (const std::string& stmt : strutil::ParseArbitraryStringSlice(bytes, ";")) {
    (void)dbutil::QueryHelper(stmt, values);
  }
  (void)strutil::ParseStringSlice(bytes, ",");
  return 0;
}
