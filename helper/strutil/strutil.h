// Small text helpers: UTF-8 reading and the printable rule, white-space trimming, cutting lists
// of statements, strict base64 decoding, placeholder filling, and quoting of texts inside error
// messages.
//
// All functions are pure and never fail; they may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace strutil {

// Reads the UTF-8 sequence at the start of `s`: returns its length (1 to 4) and stores its code
// point in `cp`. Returns 0 and stores U+FFFD for an empty text and for an invalid sequence (a
// stray continuation byte, a cut or overlong sequence, a surrogate, a code point above
// U+10FFFF); callers take the first byte of an invalid sequence as one unit of its own.
inline size_t DecodeRune(std::string_view s, char32_t& cp) {
  cp = 0xFFFD;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  cp = c;
  return len;
}

// True for a code point that prints: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Control characters, the other spaces and separators, format characters, surrogates,
// private-use code points and non-characters do not. `Quote` escapes what does not print, and
// the API client refuses a token holding it.
bool IsPrint(char32_t cp);

// `in` without its leading and trailing ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return); the second without its trailing white space only. Other white
// space (such as U+00A0) stays: see `TrimSpace`.
std::string_view TrimASCIISpace(std::string_view in);
std::string_view TrimRightASCIISpace(std::string_view in);

// `in` without leading and trailing white space: ASCII space, tab, line feed, vertical tab,
// form feed, carriage return and the other Unicode white-space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8.
std::string_view TrimSpace(std::string_view in);

// Trims `in`; an empty result gives an empty list. Otherwise splits at every `sep` (an empty
// `sep` splits into UTF-8 characters) and trims every piece. Empty pieces stay in the list.
std::vector<std::string> ParseStringSlice(std::string_view in, std::string_view sep);

// Cuts a statement text into statements: trims it (empty gives an empty list); replaces valid
// standard base64 (`Base64Form::kStd`) by its decoded bytes; returns the elements of a JSON
// array of strings (null elements as empty texts) without cutting them, or an empty list for the
// JSON document "null"; otherwise `ParseStringSlice(text, sep)`. Malformed base64 or JSON only
// selects the next rule.
std::vector<std::string> ParseArbitraryStringSlice(std::string_view in, std::string_view sep);

// The base64 forms we read. Encoding is Abseil's: `absl::Base64Escape` writes `kStd` (without
// line breaks), `absl::WebSafeBase64Escape` writes `kRawURL`.
enum class Base64Form {
  kStd,     // standard alphabet, "=" padding required; "\r" and "\n" are ignored anywhere
  kRawURL,  // URL-safe alphabet ("-", "_"), no padding; nothing is ignored
};

// Decodes `in` strictly: a character outside the form's alphabet (blanks included), a missing,
// misplaced or extra "=", text after a padded group and a dangling final character all fail.
// On failure returns false, leaves `out` unspecified and stores in `*bad_at` (when given) the
// offset of the first offending byte, or the size of `in` when it ends too early.
bool DecodeBase64(std::string_view in, Base64Form form, std::string& out, size_t* bad_at = nullptr);

// `tpl` with the placeholders "{{key}}" of `data` filled in, in one pass over `tpl` from left to
// right: every non-overlapping placeholder of a key of `data` is replaced by its value, and no
// value is read again, so a value holding "{{key}}" keeps it whatever the key. Unknown
// placeholders stay; nothing is escaped.
std::string FillPlaceholders(std::string_view tpl, const std::map<std::string, std::string>& data);

// `in` in double quotes, with backslash escapes: backslash and quote escaped, control characters
// as \a \b \f \n \r \t \v or \xNN, invalid UTF-8 bytes as \xNN, and code points that do not print
// (`IsPrint`) as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view in);

// The most bytes of any one input an error text shows.
inline constexpr size_t kMaxQuotedInputBytes = 1024;

// `in` as an error text shows it: whole when it is at most `kMaxQuotedInputBytes` long, else its
// first bytes up to that bound (never cutting a UTF-8 sequence) and then the mark
// "...[cut: N bytes in all]". `QuoteCapped` quotes the kept bytes as `Quote` does and puts the
// mark after the closing quote. A text that names input should show it through one of these, so
// that a hostile input cannot make the text unbounded.
std::string Capped(std::string_view in);
std::string QuoteCapped(std::string_view in);

// `text` with every occurrence of a non-empty `secret` replaced by `label`, in each form a text
// may carry it in: as written, in any ASCII case, with any of its bytes percent-encoded ("%2F",
// "%2f", "+" for a space), escaped as inside a quoted text (`Quote`'s escapes and JSON's
// "\u00NN"), and, when the secret itself holds percent escapes, decoded. Occurrences are
// replaced from left to right, the longest at each place; `text` is returned unchanged when the
// secret is empty or does not occur.
std::string WithoutSecret(std::string_view text, std::string_view secret, std::string_view label);

// True when the texts are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when the JSON text `bytes` opens more than `max_depth` arrays and objects inside each
// other (counted outside strings, without parsing). Checked before parsing input whose later
// walks recurse, so that nesting cannot exhaust the stack.
bool JSONNestedDeeperThan(std::string_view bytes, int max_depth);

// A JSON reader's error message without the piece of input it quotes ("; last read: '...'"):
// what was read may be part of a password, a key or a token, so no error text may carry it.
// The reader's own words before the quote are kept, and after it its "; expected <token>" when
// the token is one the reader names, so that a quote holding that marker cannot carry input out.
std::string WithoutQuotedInput(std::string_view message);

}  // namespace strutil
