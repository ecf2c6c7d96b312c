// Small text helpers: white-space trimming, cutting lists of statements, and Go-style quoting
// of texts inside error messages.
//
// All functions are pure and never fail; they may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strutil {

// `in` without leading and trailing white space: ASCII space, tab, line feed, vertical tab,
// form feed, carriage return and the other Unicode white-space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8.
std::string_view TrimSpace(std::string_view in);

// Trims `in`; an empty result gives an empty list. Otherwise splits at every `sep` (an empty
// `sep` splits into UTF-8 characters) and trims every piece. Empty pieces stay in the list.
std::vector<std::string> ParseStringSlice(std::string_view in, std::string_view sep);

// Cuts a statement text into statements: trims it (empty gives an empty list); replaces valid
// standard base64 (with "=" padding, line breaks inside ignored) by its decoded bytes; returns
// the elements of a JSON array of strings (null elements as empty texts) without cutting them,
// or an empty list for the JSON document "null"; otherwise `ParseStringSlice(text, sep)`.
// Malformed base64 or JSON only selects the next rule.
std::vector<std::string> ParseArbitraryStringSlice(std::string_view in, std::string_view sep);

// Decodes standard base64 with "=" padding, ignoring "\r" and "\n" anywhere. Returns false (and
// leaves `out` unspecified) on any other deviation.
bool DecodeStdBase64(std::string_view in, std::string& out);

// `in` in double quotes, escaped as Go's strconv.Quote does: backslash and quote escaped,
// control characters as \a \b \f \n \r \t \v or \xNN, invalid UTF-8 bytes as \xNN, and
// non-printing code points (C1 controls, format characters and separators) as \uNNNN.
std::string Quote(std::string_view in);

// True when the texts are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A JSON reader's error message without the piece of input it quotes ("; last read: '...'"):
// what was read may be part of a password, a key or a token, so no error text may carry it.
// The reader's own words before and after the quote are kept.
std::string WithoutQuotedInput(std::string_view message);

}  // namespace strutil
