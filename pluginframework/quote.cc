/*
 * Builds a double-quoted, escaped copy of a text in one pass over its bytes.
 */
#include "pluginframework/quote.h"

#include "absl/strings/str_format.h"

namespace plugin {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes of 0x80 and above would be negative and wrongly pass the `<
    // 0x20` test below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape: byte 0x01 becomes \x01, and 0x7f becomes
        // \x7f.
        if (c < 0x20 || c == 0x7f) {
          out += absl::StrFormat("\\x%02x", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace plugin
