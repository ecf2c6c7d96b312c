#include "helper/strutil/strutil.h"

#include <cstdint>

#include "nlohmann/json.hpp"

namespace strutil {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (0 for an invalid
// sequence) and stores the code point.
size_t DecodeRune(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Code points that Go's strconv.Quote writes as \u escapes.
bool IsNonPrinting(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x205F || c == 0x3000 || c == 0xA0;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = DecodeRune(s, cp);
    if (n == 0 || !IsSpace(cp)) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last sequence: at most 4 bytes back, past continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    size_t n = DecodeRune(s.substr(start), cp);
    if (n != s.size() - start || !IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view in) { return TrimRight(TrimLeft(in)); }

std::vector<std::string> ParseStringSlice(std::string_view in, std::string_view sep) {
  in = TrimSpace(in);
  std::vector<std::string> out;
  if (in.empty()) return out;
  if (sep.empty()) {
    while (!in.empty()) {
      char32_t cp;
      size_t n = DecodeRune(in, cp);
      if (n == 0) n = 1;
      out.emplace_back(TrimSpace(in.substr(0, n)));
      in.remove_prefix(n);
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = in.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(TrimSpace(in.substr(pos)));
      return out;
    }
    out.emplace_back(TrimSpace(in.substr(pos, next - pos)));
    pos = next + sep.size();
  }
}

bool DecodeStdBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int quad = 0;     // characters of the current group seen
  int padding = 0;  // "=" seen in the current group
  bool finished = false;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (finished) return false;  // nothing may follow a padded group
    if (c == '=') {
      if (quad < 2) return false;
      ++padding;
      ++quad;
    } else {
      if (padding > 0) return false;
      int v = Base64Value(c);
      if (v < 0) return false;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++quad;
    }
    if (quad == 4) {
      acc <<= 6 * padding;
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(acc & 0xFF));
      finished = padding > 0;
      acc = 0, quad = 0, padding = 0;
    }
  }
  return quad == 0;
}

namespace {

// The elements of a JSON array of strings (null elements as empty texts), an empty list for the
// document "null"; false for anything else.
bool ParseJsonStringList(std::string_view text, std::vector<std::string>& out) {
  if (text.empty() || (text.front() != '[' && text.front() != 'n')) return false;
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  out.clear();
  if (json.is_null()) return true;
  if (!json.is_array()) return false;
  out.reserve(json.size());
  for (const auto& element : json) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else if (element.is_null()) {
      out.emplace_back();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> ParseArbitraryStringSlice(std::string_view in, std::string_view sep) {
  in = TrimSpace(in);
  std::vector<std::string> out;
  if (in.empty()) return out;
  // "null" is also valid base64; as a document of its own it means "no statements".
  if (in == "null") return out;
  std::string text;
  if (!DecodeStdBase64(in, text)) text.assign(in);
  if (ParseJsonStringList(text, out)) return out;
  return ParseStringSlice(text, sep);
}

std::string Quote(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() + 2);
  out.push_back('"');
  while (!in.empty()) {
    char32_t cp;
    size_t n = DecodeRune(in, cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(in[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      in.remove_prefix(1);
      continue;
    }
    if (n > 1) {
      if (IsNonPrinting(cp)) {
        char buf[12];
        int len = cp > 0xFFFF ? snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp))
                              : snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out.append(buf, static_cast<size_t>(len));
      } else {
        out.append(in.substr(0, n));
      }
      in.remove_prefix(n);
      continue;
    }
    const char c = in[0];
    in.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string WithoutQuotedInput(std::string_view message) {
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t quoted = message.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(message);
  // The quote may itself hold "'; expected ", so the reader's continuation is found from the end.
  static constexpr std::string_view kExpected = "'; expected ";
  const size_t expected = message.rfind(kExpected);
  std::string out(message.substr(0, quoted));
  if (expected != std::string_view::npos && expected > quoted) {
    out += message.substr(expected + 1);
  }
  return out;
}

}  // namespace strutil
