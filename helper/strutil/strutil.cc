#include "helper/strutil/strutil.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "absl/strings/ascii.h"
#include "nlohmann/json.hpp"

namespace strutil {
namespace {

// The U+2000 range stops at U+200A: the zero-width space U+200B is no white space here, so
// trimming keeps it although `IsPrint` rejects it.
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

// Code points from U+0080 up that do not print, as inclusive ranges in ascending order: C1
// controls and the no-break space, the soft hyphen, format characters (Arabic number signs and
// marks, the Mongolian vowel separator, zero-width and directional marks, the byte order mark,
// interlinear annotation, Egyptian, shorthand and musical format controls, language tags), the
// other spaces and the line and paragraph separators, surrogates and private use, and the
// non-characters U+FDD0-U+FDEF (the last two of every plane are tested apart).
constexpr std::pair<char32_t, char32_t> kNotPrinting[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = DecodeRune(s, cp);
    // An invalid sequence (`n` of 0) ends the trimming, so broken bytes are kept rather than
    // skipped.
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
    // The sequence must reach exactly to the end. For the bytes C2 85 85 the scan backs up to C2,
    // but only two of the three bytes decode, so the stray last byte stays and trimming stops.
    if (n != s.size() - start || !IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of every byte in an alphabet, -1 outside it.
constexpr std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  // Zero is the value of "A", so bytes outside the alphabet need a mark of their own.
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

constexpr std::array<int8_t, 256> kStdValues = Reverse(kStdAlphabet);
constexpr std::array<int8_t, 256> kURLValues = Reverse(kURLAlphabet);

}  // namespace

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The mask drops the plane and the lowest bit, so one test covers both: 0x1FFFF & 0xFFFE is
  // 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF and their kin in every plane
  for (const auto& [first, last] : kNotPrinting) {
    // Relies on the table's ascending order: a code point below the next range lies in a gap and
    // prints. U+2010 passes the range ending at U+200F and is below U+2028, so it prints.
    if (cp < first) return true;
    if (cp <= last) return false;
  }
  return true;
}

std::string_view TrimASCIISpace(std::string_view in) {
  const absl::string_view out = absl::StripAsciiWhitespace(absl::string_view(in.data(), in.size()));
  return std::string_view(out.data(), out.size());
}

std::string_view TrimRightASCIISpace(std::string_view in) {
  const absl::string_view out =
      absl::StripTrailingAsciiWhitespace(absl::string_view(in.data(), in.size()));
  return std::string_view(out.data(), out.size());
}

std::string_view TrimSpace(std::string_view in) { return TrimRight(TrimLeft(in)); }

std::vector<std::string> ParseStringSlice(std::string_view in, std::string_view sep) {
  in = TrimSpace(in);
  std::vector<std::string> out;
  if (in.empty()) return out;
  if (sep.empty()) {
    while (!in.empty()) {
      char32_t cp;
      size_t n = DecodeRune(in, cp);
      // An invalid byte becomes a piece of its own; without this step `in` would never shrink and
      // the loop would not end.
      if (n == 0) n = 1;
      // White space between characters is trimmed to an empty piece: "a b" gives "a", "" and "b".
      out.emplace_back(TrimSpace(in.substr(0, n)));
      in.remove_prefix(n);
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = in.find(sep, pos);
    if (next == std::string_view::npos) {
      // `pos` may equal the size here, when the text ends in `sep`; `substr` then gives an empty
      // last piece, so "a;" yields "a" and "".
      out.emplace_back(TrimSpace(in.substr(pos)));
      return out;
    }
    out.emplace_back(TrimSpace(in.substr(pos, next - pos)));
    pos = next + sep.size();
  }
}

// Collects 6-bit values in `acc` and writes three bytes for every four of them. `in` must not
// point into `out`, which is cleared before the first character is read.
bool DecodeBase64(std::string_view in, Base64Form form, std::string& out, size_t* bad_at) {
  const bool std_form = form == Base64Form::kStd;
  const std::array<int8_t, 256>& values = std_form ? kStdValues : kURLValues;
  const auto fail = [&](size_t at) {
    if (bad_at != nullptr) *bad_at = at;
    return false;
  };
  out.clear();
  // The 2 covers an unpadded tail: 7 characters give 7 / 4 * 3 + 2 = 5 bytes.
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int n = 0;     // sextets in acc
  int pads = 0;  // "=" seen
  size_t pad_at = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (std_form && (c == '\r' || c == '\n')) continue;
    if (c == '=' && std_form) {
      // Padding can only follow two or three characters of a group; after a whole group `n` is
      // back at 0, so "YWJj=" fails at 4.
      if (n < 2) return fail(i);
      if (pads == 0) pad_at = i;
      ++pads;
      if (n + pads > 4) return fail(i);
      continue;
    }
    // Once padding was seen, only more "=" or line breaks may follow. The error points at the
    // first "=", not at the later character: "YQ==YQ==" reports 2.
    if (pads > 0) return fail(pad_at);
    const int8_t v = values[static_cast<uint8_t>(c)];
    // In the URL form "=" lands here too, since neither alphabet holds it.
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  // A started group must be filled up by padding: "YQ=" has 2 + 1 and fails, "YQ==" has 2 + 2 and
  // passes.
  if (std_form && n != 0 && n + pads != 4) return fail(in.size());
  // Reached with one character left only in the URL form; its 6 bits cannot make a byte.
  if (n == 1) return fail(in.size());
  // Two characters hold 12 bits, of which the upper 8 are the byte: "YQ" is 24 and 16, so `acc` is
  // 1552, and 1552 >> 4 is 97, "a".
  if (n == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  if (n == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return true;
}

std::string FillPlaceholders(std::string_view tpl, const std::map<std::string, std::string>& data) {
  size_t longest_key = 0;
  for (const auto& entry : data) longest_key = std::max(longest_key, entry.first.size());
  std::string out;
  out.reserve(tpl.size());
  size_t pos = 0;
  size_t close = 0;  // the first "}}" at or after pos + 2, once looked for
  while (pos < tpl.size()) {
    const size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(tpl.substr(pos, open - pos));
    if (close < open + 2) close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    const size_t key_size = close - (open + 2);
    if (key_size <= longest_key) {
      const auto it = data.find(std::string(tpl.substr(open + 2, key_size)));
      if (it != data.end()) {
        out += it->second;  // a value is never read for placeholders
        pos = close + 2;
        continue;
      }
    }
    // Not a placeholder of ours from here: its first brace is text, and one may start after it.
    out.push_back('{');
    pos = open + 1;
  }
  out.append(tpl.substr(std::min(pos, tpl.size())));
  return out;
}

namespace {

// The elements of a JSON array of strings (null elements as empty texts), an empty list for the
// document "null"; false for anything else.
bool ParseJsonStringList(std::string_view text, std::vector<std::string>& out) {
  // Only "[" or "n" can begin an accepted document, so ordinary statements skip the parser.
  // Decoded base64 is not trimmed first, so a leading blank also ends here.
  if (text.empty() || (text.front() != '[' && text.front() != 'n')) return false;
  // With exceptions off, a syntax error yields a discarded value, which is neither null nor an
  // array and so falls out below as false.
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
      // `out` may already hold earlier elements here; the caller must not use it after false.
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
  // A failed decoding may leave bytes in `text`, so it is overwritten as a whole. A blank or ";"
  // already rules base64 out, which sends usual statement lists down this path.
  if (!DecodeBase64(in, Base64Form::kStd, text)) text.assign(in);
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
      if (!IsPrint(cp)) {
        char buf[12];
        // The longer form takes 10 characters and a terminator, which fits the 12 bytes.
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

namespace {

// The first bytes of `in` within the bound, not ending inside a UTF-8 sequence; empty when `in`
// is within the bound as a whole (nothing to cut).
size_t CutAt(std::string_view in) {
  if (in.size() <= kMaxQuotedInputBytes) return in.size();
  size_t cut = kMaxQuotedInputBytes;
  // Step back over continuation bytes to the start of the sequence the bound falls in, then keep
  // that sequence only when it ends within the bound.
  size_t start = cut;
  while (start > 0 && start > cut - 4 && (static_cast<unsigned char>(in[start]) & 0xC0) == 0x80) {
    --start;
  }
  char32_t cp;
  const size_t n = DecodeRune(in.substr(start), cp);
  if (n > 0 && start + n > cut) cut = start;
  return cut;
}

std::string CutMark(size_t total) { return "...[cut: " + std::to_string(total) + " bytes in all]"; }

}  // namespace

std::string Capped(std::string_view in) {
  const size_t cut = CutAt(in);
  if (cut == in.size()) return std::string(in);
  return std::string(in.substr(0, cut)) + CutMark(in.size());
}

std::string QuoteCapped(std::string_view in) {
  const size_t cut = CutAt(in);
  if (cut == in.size()) return Quote(in);
  return Quote(in.substr(0, cut)) + CutMark(in.size());
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two hex digits at `at` give, or -1.
int HexByte(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  const int hi = HexValue(text[at]), lo = HexValue(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lengths of the forms of the byte `b` that begin at `text[pos]`, at most one of each.
void FormsAt(std::string_view text, size_t pos, unsigned char b, std::vector<size_t>& out) {
  if (pos >= text.size()) return;
  const char c = text[pos];
  if (FoldASCII(c) == FoldASCII(static_cast<char>(b)) || (b == ' ' && c == '+')) out.push_back(1);
  if (c == '%' && HexByte(text, pos + 1) == b) out.push_back(3);
  if (c != '\\' || pos + 1 >= text.size()) return;
  static constexpr std::string_view kEscapes = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
  for (size_t i = 0; i < kEscapes.size(); i += 2) {
    if (text[pos + 1] == kEscapes[i] && static_cast<unsigned char>(kEscapes[i + 1]) == b) {
      out.push_back(2);
    }
  }
  if (text[pos + 1] == 'x' && HexByte(text, pos + 2) == b) out.push_back(4);
  if (text[pos + 1] == 'u' && HexByte(text, pos + 2) == 0 && HexByte(text, pos + 4) == b) {
    out.push_back(6);
  }
}

// The end of the longest form of `secret` that begins at `text[start]`, or `start` for none.
size_t SecretEndAt(std::string_view text, size_t start, std::string_view secret,
                   const std::vector<std::string>& whole_forms) {
  size_t best = start;
  for (const std::string& form : whole_forms) {
    if (text.size() - start >= form.size() &&
        EqualFoldASCII(text.substr(start, form.size()), form)) {
      best = std::max(best, start + form.size());
    }
  }
  // Every place a form of the secret's first bytes can end, byte by byte.
  std::vector<size_t> ends = {start}, next, lengths;
  for (char b : secret) {
    next.clear();
    for (size_t at : ends) {
      lengths.clear();
      FormsAt(text, at, static_cast<unsigned char>(b), lengths);
      for (size_t n : lengths) {
        if (std::find(next.begin(), next.end(), at + n) == next.end()) next.push_back(at + n);
      }
    }
    if (next.empty()) return best;
    ends.swap(next);
  }
  return std::max(best, *std::max_element(ends.begin(), ends.end()));
}

}  // namespace

std::string WithoutSecret(std::string_view text, std::string_view secret, std::string_view label) {
  if (secret.empty()) return std::string(text);
  // Forms that do not go byte by byte: the quoted form (a code point that does not print is one
  // escape) and, for a secret holding escapes, its decoded bytes.
  std::vector<std::string> whole_forms;
  const std::string quoted = Quote(secret);
  whole_forms.push_back(quoted.substr(1, quoted.size() - 2));
  if (secret.find('%') != std::string_view::npos) {
    std::string decoded;
    for (size_t i = 0; i < secret.size(); ++i) {
      const int byte = secret[i] == '%' ? HexByte(secret, i + 1) : -1;
      if (byte >= 0) {
        decoded.push_back(static_cast<char>(byte));
        i += 2;
      } else {
        decoded.push_back(secret[i] == '+' ? ' ' : secret[i]);
      }
    }
    if (!decoded.empty()) whole_forms.push_back(std::move(decoded));
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = SecretEndAt(text, pos, secret, whole_forms);
    if (end > pos) {
      out += label;
      pos = end;
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

// Bytes from 0x80 up are compared as they are, so accented letters differing in case are unequal.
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

bool JSONNestedDeeperThan(std::string_view bytes, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and expose later
        // brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first level too many: with a `max_depth` of 1, the second "[" of "[[1]]"
      // gives true.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string WithoutQuotedInput(std::string_view message) {
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t quoted = message.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(message);
  // The quote may itself hold "'; expected ", so the reader's continuation is found from the end
  // and kept only when it names one of the reader's own tokens: nothing of the input can follow.
  static constexpr std::string_view kExpected = "'; expected ";
  static constexpr std::string_view kReaderTokens[] = {"<uninitialized>",
                                                       "true literal",
                                                       "false literal",
                                                       "null literal",
                                                       "string literal",
                                                       "number literal",
                                                       "'['",
                                                       "'{'",
                                                       "']'",
                                                       "'}'",
                                                       "':'",
                                                       "','",
                                                       "<parse error>",
                                                       "end of input",
                                                       "'[', '{', or a literal",
                                                       "unknown token"};
  const size_t expected = message.rfind(kExpected);
  std::string out(message.substr(0, quoted));
  if (expected != std::string_view::npos && expected > quoted) {
    const std::string_view token = message.substr(expected + kExpected.size());
    if (std::find(std::begin(kReaderTokens), std::end(kReaderTokens), token) !=
        std::end(kReaderTokens)) {
      out += message.substr(expected + 1);
    }
  }
  return out;
}

}  // namespace strutil
