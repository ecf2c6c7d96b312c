// Password policies: a policy the checks accept gives passwords that meet it: its length, a
// letter first, at least the minimum count of each class, and no character outside the letters,
// digits and its special characters. Input: one byte each for the length (0 to 135, so that
// refused lengths are tried too) and the four minimums (0 to 31), then the special characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dbhelper/credsutil/password_policy.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& password) {
  std::fprintf(stderr, "password %s: \"%s\"\n", what, password.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  credsutil::PasswordPolicy policy;
  policy.length = data[0] % 136;
  policy.min_upper = data[1] % 32;
  policy.min_lower = data[2] % 32;
  policy.min_digits = data[3] % 32;
  policy.min_special = data[4] % 32;
  policy.special_chars = std::string(reinterpret_cast<const char*>(data) + 5, size - 5);
  auto gen = credsutil::PasswordGenerator::New(policy);
  if (!gen.ok()) return 0;
  for (int round = 0; round < 4; ++round) {
    auto pw = gen->Generate();
    if (!pw.ok()) return 0;
    const std::string& p = *pw;
    if (p.size() != static_cast<size_t>(policy.length)) Fail("has the wrong length", p);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(p[0])) Fail("does not begin with a letter", p);
    int64_t upper = 0, lower = 0, digits = 0, special = 0;
    for (char c : p) {
      if (c >= 'A' && c <= 'Z') {
        ++upper;
      } else if (c >= 'a' && c <= 'z') {
        ++lower;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else if (policy.special_chars.find(c) != std::string::npos) {
        ++special;
      } else {
        Fail("holds a character the policy does not allow", p);
      }
    }
    if (upper < policy.min_upper) Fail("has too few upper-case letters", p);
    if (lower < policy.min_lower) Fail("has too few lower-case letters", p);
    if (digits < policy.min_digits) Fail("has too few digits", p);
    if (special < policy.min_special) Fail("has too few special characters", p);
  }
  return 0;
}
