// Small text checks for tests of formatted output. Pure functions.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// True when `s` has the shape `shape`, where '9' stands for any digit and every other character
// for itself.
inline bool HasShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// The lines of `text`, without their line ends; a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testutil
