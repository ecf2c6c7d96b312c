// User-name templates: whatever the template, the maximum length and the display and role names,
// a name generated is one Oracle takes unquoted (a letter first, then letters, digits, "_", "$"
// and "#", lower case as the template makes them), no longer than the maximum, and no reserved
// word. Input: one byte for the maximum (1 to 128), then the template, the display name and the
// role name, separated by newlines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "oracle/reserved_words.h"
#include "oracle/username_template.h"

namespace {

std::string_view Next(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view field = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return field;
}

[[noreturn]] void Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "generated name %s: \"%s\"\n", what, name.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int max_length = 1 + data[0] % 128;
  const std::string_view text = Next(in);
  plugindb::UsernameConfig config;
  config.DisplayName = std::string(Next(in));
  config.RoleName = std::string(in);
  auto tmpl = oracle::UsernameTemplate::Parse(text, max_length);
  if (!tmpl.ok()) return 0;
  auto name = tmpl->Generate(config, 1700000000);
  if (!name.ok()) return 0;
  const std::string& n = *name;
  if (n.empty()) Fail("is empty", n);
  if (n.size() > static_cast<size_t>(max_length)) Fail("is too long", n);
  if (n[0] < 'a' || n[0] > 'z') Fail("does not begin with a letter", n);
  for (char c : n) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
    if (!ok) Fail("holds a character outside the unquoted identifier's", n);
  }
  if (oracle::IsReservedWord(n)) Fail("is a reserved word", n);
  return 0;
}
