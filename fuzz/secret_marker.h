// A marker planted where an input carries a secret (a password, a token), and the check that no
// error text gives it away, whole or in part.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace fuzzsecret {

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

// Stops the run when `text` (an error text, from `where`) holds kPiece bytes of the marker.
inline void CheckNoSecret(std::string_view text, const char* where) {
  for (size_t i = 0; i + kPiece <= kMarker.size(); ++i) {
    if (text.find(kMarker.substr(i, kPiece)) != std::string_view::npos) {
      std::fprintf(stderr, "secret marker in the error text of %s: %.*s\n", where,
                   static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
      __builtin_trap();
    }
  }
}

}  // namespace fuzzsecret
