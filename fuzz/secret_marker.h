// A marker planted where an input carries a secret (a password, a token), and the check that no
// error text gives it away, whole or in part.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

// Letters and digits only, so that it is a valid password, token segment and JSON string, and
// unlike any text our errors hold.
inline constexpr std::string_view kMarker = "Qx9ZkSECRETVw7Rt2Jm5";
// The shortest piece of the marker that counts as giving it away.
inline constexpr size_t kPiece = 8;

// `text` with every `placeholder` byte replaced by the marker.
inline std::string Plant(std::string_view text, char placeholder) {
  std::string out;
  for (char c : text) {
    if (c == placeholder) {
      out += kMarker;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `text` holds kPiece bytes of the marker. An input that does already (the fuzzer learns
// the marker from the checks' comparisons) plants nothing that could be told apart: targets skip
// their checks for it.
inline bool HoldsPiece(std::string_view text) {
  for (size_t i = 0; i + kPiece <= kMarker.size(); ++i) {
    if (text.find(kMarker.substr(i, kPiece)) != std::string_view::npos) return true;
  }
  return false;
}

// Stops the run when `text` (an error text, from `where`) holds kPiece bytes of the marker.
inline void CheckNoSecret(std::string_view text, const char* where) {
  if (HoldsPiece(text)) {
    std::fprintf(stderr, "secret marker in the text of %s: ", where);
    for (size_t j = 0; j < text.size() && j < 400; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (c >= 0x20 && c < 0x7f) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
    __builtin_trap();
  }
}

}  // namespace fuzz
