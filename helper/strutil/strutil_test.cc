#include "helper/strutil/strutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "absl/strings/escaping.h"

namespace strutil {
namespace {

using List = std::vector<std::string>;

// Both ends are trimmed by decoding whole characters. In the third row E2 80 A8 goes from the left
// as U+2028, and on the right the scan steps back from 85 to C2 to recognise U+0085. Bytes that do
// not decode stop the trimming, so they must come back unchanged.
TEST(TrimSpaceTest, AsciiAndUnicodeWhiteSpace) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\r\n\v\fx y\n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\xC2", "x\xC2"},                  // a cut sequence stays
      {"\xA0x", "\xA0x"},                  // a lone continuation byte stays
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The last column keeps leading white space, which tells the two functions apart. The bytes C2 A0
// must survive both, as they are white space only to `TrimSpace`.
TEST(TrimASCIISpaceTest, OnlyAsciiWhiteSpace) {
  const struct {
    const char* in;
    const char* both;
    const char* right;
  } cases[] = {
      {" \t\r\n\v\fx y \t\r\n\v\f", "x y", " \t\r\n\v\fx y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space stays
      {"   ", "", ""},
      {"", "", ""},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    // `PrintToString` escapes control characters, which would be unreadable in a plain trace.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimASCIISpace(c.in), c.both);
    EXPECT_EQ(TrimRightASCIISpace(c.in), c.right);
  }
}

// A separator at the end leaves an empty last piece, but a text that is blank throughout gives no
// pieces at all, because it is trimmed before splitting. With an empty separator the two bytes C3
// A9 must stay together as one character.
TEST(ParseStringSliceTest, SplitsAndTrims) {
  const struct {
    const char* in;
    const char* sep;
    List want;
  } cases[] = {
      {"a; b ;c", ";", {"a", "b", "c"}},
      {"CREATE USER x; GRANT y;", ";", {"CREATE USER x", "GRANT y", ""}},
      {"a;;b", ";", {"a", "", "b"}},
      {" \n ", ";", {}},
      {"a, b", ", ", {"a", "b"}},
      {"ab\xC3\xA9", "", {"a", "b", "\xC3\xA9"}},
      {"'x;y'", ";", {"'x", "y'"}},  // no regard to quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseStringSlice(c.in, c.sep), c.want);
  }
}

// Follows a text through each rule and each fallback. Where an array holds a number, "a;b" has
// already been collected when the number is met; the expected pieces show that this partial list
// is dropped and the text is cut afresh. The two null rows reach the empty list differently: the
// bare word is caught before decoding, while "bnVsbA==" is decoded and then read as JSON.
TEST(ParseArbitraryStringSliceTest, Rules) {
  // Cutting this at ";" would give four pieces, the last one empty, so finding it whole proves
  // that array elements are not split.
  const std::string block = "BEGIN x := 1; y := 2; END;";
  const std::string json = R"(["BEGIN x := 1; y := 2; END;", "GRANT CONNECT TO {{name}}"])";
  // base64 of `json`, with a line break inside.
  const std::string b64 =
      "WyJCRUdJTiB4IDo9IDE7IHkgOj0gMjsgRU5EOyIsICJHUkFOVCBDT05ORUNUIFRPIHt7bmFtZX19Il0=";
  // The break falls between two groups of four; breaks inside a group are covered by the decoder's
  // own test. The newlines a row puts around this text are trimmed before decoding.
  const std::string b64_broken = b64.substr(0, 20) + "\r\n" + b64.substr(20);
  const struct {
    const char* name;
    std::string in;
    List want;
  } cases[] = {
      {"plain text", "CREATE USER a; GRANT b;", {"CREATE USER a", "GRANT b", ""}},
      {"json array kept whole", json, {block, "GRANT CONNECT TO {{name}}"}},
      {"base64 json", b64, {block, "GRANT CONNECT TO {{name}}"}},
      {"base64 with line breaks", "\n" + b64_broken + "\n", {block, "GRANT CONNECT TO {{name}}"}},
      {"base64 text is cut", "YTtiOw==", {"a", "b", ""}},  // "a;b;"
      {"json null elements", R"(["a", null])", {"a", ""}},
      {"json null document", "null", {}},
      {"base64 json null document", "bnVsbA==", {}},
      {"json string is cut", R"("a;b")", {"\"a", "b\""}},
      {"json array of numbers is cut", "[1;2]", {"[1", "2]"}},
      {"json array with a number", R"(["a;b", 1])", {"[\"a", "b\", 1]"}},
      {"json trailing text is cut", R"(["a"];x)", {"[\"a\"]", "x"}},
      {"white space only", " \t\n ", {}},
      {"bad padding is text", "YQ=x", {"YQ=x"}},
      {"padding in the middle is text", "YQ==YQ==", {"YQ==YQ=="}},
      {"invalid utf-8 json is text", "[\"\xff\"]", {"[\"\xff\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseArbitraryStringSlice(c.in, ";"), c.want);
  }
}

// Each failing row fixes the reported offset as well as the refusal. A wrong character is reported
// where it stands, an early end as the size of the input, and text after padding at the first "=":
// "aGVsbG8=aGVs" gives 7, not 8. The values 62, 63, 62, 63 make the bytes FB FF BF in both forms,
// written "+/+/" in one and "-_-_" in the other.
TEST(DecodeBase64Test, StrictForms) {
  constexpr auto kStd = Base64Form::kStd;
  constexpr auto kURL = Base64Form::kRawURL;
  // No row can have an offset this large, so the value can mark success in the same column.
  constexpr size_t kOk = SIZE_MAX;
  const struct {
    Base64Form form;
    std::string in;
    size_t bad_at;  // kOk when the text decodes
    const char* want;
  } cases[] = {
      {kStd, "", kOk, ""},
      {kStd, "YQ==", kOk, "a"},
      {kStd, "YWI=", kOk, "ab"},
      {kStd, "YWJj", kOk, "abc"},
      {kStd, "aGVsbG8=", kOk, "hello"},
      {kStd, "YW\nJj\r\n", kOk, "abc"},  // line breaks anywhere are ignored
      {kStd, "aGVs\nbG8=", kOk, "hello"},
      {kStd, "YQ=\n=", kOk, "a"},
      {kStd, "+/+/", kOk, "\xFB\xFF\xBF"},
      {kStd, "YQ", 2, ""},            // padding required
      {kStd, "aGVsbG8", 7, ""},       //
      {kStd, "YQ=", 3, ""},           // padding cut short
      {kStd, "Y===", 1, ""},          // "=" after one character
      {kStd, "a===", 1, ""},          //
      {kStd, "aGVsbG8==", 8, ""},     // one "=" too many
      {kStd, "YW-j", 2, ""},          // URL-safe character
      {kStd, "aGV$bG8=", 3, ""},      // outside every alphabet
      {kStd, "YWJj YWJj", 4, ""},     // a blank is no line break
      {kStd, "\tYWJj", 0, ""},        //
      {kStd, "YQ==\nYQ==", 2, ""},    // text after a padded group
      {kStd, "aGVsbG8=aGVs", 7, ""},  //
      {kStd, "YWJj=", 4, ""},         // "=" after a whole group
      {kURL, "aGVsbG8", kOk, "hello"},
      {kURL, "-_-_", kOk, "\xFB\xFF\xBF"},
      {kURL, "YWI", kOk, "ab"},
      {kURL, "aGVsbG8=", 7, ""},  // no padding in this form
      {kURL, "a", 1, ""},         // dangling character
      {kURL, "aGVsbG8a", kOk, "hello\x1A"},
      {kURL, "+/+/", 0, ""},   // standard alphabet
      {kURL, "YW\nI", 2, ""},  // line breaks are not ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    size_t at = kOk;
    // A wrong verdict ends the test, since neither the output nor the offset would then mean
    // anything.
    ASSERT_EQ(DecodeBase64(c.in, c.form, out, &at), c.bad_at == kOk);
    if (c.bad_at == kOk) {
      EXPECT_EQ(out, c.want);
    } else {
      // The output is left unchecked on failure because its content is unspecified then.
      EXPECT_EQ(at, c.bad_at);
    }
  }
}

// The encoders are Abseil's; these are the forms our readers and the handshake line rely on.
TEST(DecodeBase64Test, ReadsWhatTheEncodersWrite) {
  // These 36 bytes divide evenly by three, so the 48 characters carry no padding.
  EXPECT_EQ(absl::Base64Escape("{\"stdout_addr\":\"\",\"stderr_addr\":\"\"}\n"),
            "eyJzdGRvdXRfYWRkciI6IiIsInN0ZGVycl9hZGRyIjoiIn0K");
  EXPECT_EQ(absl::Base64Escape("a"), "YQ==");
  EXPECT_EQ(absl::Base64Escape("ab"), "YWI=");
  EXPECT_EQ(absl::Base64Escape(""), "");
  EXPECT_EQ(absl::WebSafeBase64Escape("a"), "YQ");
  // FB FF splits into 62, 63 and 60, the last filled up with two zero bits, hence "-", "_" and
  // "8".
  EXPECT_EQ(absl::WebSafeBase64Escape("\xFB\xFF"), "-_8");
  // The lengths cover every remainder modulo three, so each kind of tail goes through both forms.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xFB\xFF\xBF\x00"}) {
    SCOPED_TRACE(s);
    std::string out;
    ASSERT_TRUE(DecodeBase64(absl::Base64Escape(s), Base64Form::kStd, out));
    EXPECT_EQ(out, s);
    ASSERT_TRUE(DecodeBase64(absl::WebSafeBase64Escape(s), Base64Form::kRawURL, out));
    EXPECT_EQ(out, s);
  }
}

// The invalid rows reach different checks. C0 AF decodes to 0x2F, below the two-byte minimum 0x80;
// ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, one past the limit. In the
// second row the "x" after the character must not count towards the length.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  const struct {
    std::string in;
    size_t len;  // 0: invalid
    char32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},                  // stray continuation byte
      {"\xC3", 0, 0},                  // cut
      {"\xE2\x82", 0, 0},              // cut
      {"\xC0\xAF", 0, 0},              // overlong
      {"\xE0\x80\xAF", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},          // surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xC3(", 0, 0},                 // not a continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // Starts at a value other than U+FFFD, so the check below proves that the function stored it.
    char32_t cp = 0;
    ASSERT_EQ(DecodeRune(c.in, cp), c.len);
    EXPECT_EQ(cp, c.len > 0 ? c.cp : 0xFFFD);
  }
}

// One rule for quoting and for the API client's token check. The cases marked "was printable"
// used to pass one of two tables and fail the other.
TEST(IsPrintTest, LettersMarksNumbersPunctuationSymbolsAndTheSpace) {
  // Many rows stand on either side of a range's edge, which guards both the bounds and the
  // ascending order the lookup needs: U+180E is refused and U+180F prints. U+FFFD prints although
  // U+FFFE does not, so a replacement character that was really in the text is not mistaken for an
  // invalid byte.
  const struct {
    char32_t cp;
    bool print;
  } cases[] = {
      {' ', true},
      {'~', true},
      {'a', true},
      {0x1F, false},
      {0x7F, false},
      {0x80, false},
      {0x9F, false},
      {0xA0, false},
      {0xA1, true},
      {0xAD, false},
      {0xE9, true},
      {0x300, true},
      {0x5D0, true},
      {0x1680, false},
      {0x2000, false},
      {0x200B, false},
      {0x2010, true},
      {0x2027, true},
      {0x2028, false},
      {0x202E, false},
      {0x2030, true},
      {0x205F, false},
      {0x2064, false},
      {0x2070, true},
      {0x3000, false},
      {0x4E2D, true},
      {0xE000, false},
      {0xF8FF, false},
      {0xF900, true},
      {0xFEFF, false},
      {0xFFFB, false},
      {0xFFFD, true},
      {0x1F600, true},
      {0x10000, true},
      // was printable for quoting, not for the token check
      {0x202F, false},    // narrow no-break space: a separator
      {0x600, false},     // Arabic number sign: a format character
      {0x605, false},     //
      {0xF0000, false},   // supplementary private use
      {0x10FFFD, false},  //
      {0xFFFE, false},    // non-characters
      {0x1FFFF, false},   //
      // format characters neither table had
      {0x61C, false},
      {0x6DD, false},
      {0x70F, false},
      {0x8E2, false},
      {0x180E, false},
      {0xFDD0, false},
      {0x110BD, false},
      {0x13430, false},
      {0x1BCA0, false},
      {0x1D173, false},
      {0xE0001, false},
      {0xE0041, false},
      // their neighbours print
      {0x606, true},
      {0x61B, true},
      {0x6DE, true},
      {0x180F, true},
      {0xFDCF, true},
      {0xFDF0, true},
      {0xE0100, true},
  };
  for (const auto& c : cases) {
    // The cast gives the stream a plain integer to print in hexadecimal.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(IsPrint(c.cp), c.print);
  }
}

TEST(FillPlaceholdersTest, OnePassPlainSubstitution) {
  using Data = std::map<std::string, std::string>;
  const struct {
    const char* name;
    const char* tpl;
    Data data;
    const char* want;
  } cases[] = {
      {"every occurrence",
       "DROP USER {{name}}; -- {{name}}",
       {{"name", "bob"}},
       "DROP USER bob; -- bob"},
      {"several keys",
       "{{username}}/{{password}}@db",
       {{"password", "p"}, {"username", "u"}},
       "u/p@db"},
      {"unknown and malformed stay",
       "{{ name }} {{NAME}} {{other}} {{name",
       {{"name", "x"}},
       "{{ name }} {{NAME}} {{other}} {{name"},
      {"no escaping", "{{password}}", {{"password", "a'b\"c%41\\"}}, "a'b\"c%41\\"},
      {"own placeholder kept", "{{name}}", {{"name", "{{name}}!"}}, "{{name}}!"},
      {"a later key does not fill an earlier value",
       "{{a}}",
       {{"a", "{{b}}"}, {"b", "x"}},
       "{{b}}"},
      {"earlier key does not fill a later value", "{{b}}", {{"a", "x"}, {"b", "{{a}}"}}, "{{a}}"},
      {"non-overlapping, left to right", "{{{{a}}}}", {{"a", "a"}}, "{{a}}"},
      {"empty map", "{{name}}", {}, "{{name}}"},
      {"empty key", "{{}}", {{"", "e"}}, "e"},
      {"a password naming the user name stays as it is",
       "ALTER USER {{username}} IDENTIFIED BY \"{{password}}\"",
       {{"password", "x{{username}}y"}, {"username", "bob"}},
       "ALTER USER bob IDENTIFIED BY \"x{{username}}y\""},
      {"a user name naming the password stays as it is",
       "{{username}}/{{password}}",
       {{"password", "secret"}, {"username", "{{password}}"}},
       "{{password}}/secret"},
      {"a value closing a placeholder opened before it",
       "{{a}}b}}",
       {{"a", "{{"}, {"b", "x"}},
       "{{b}}"},
      {"unclosed opening before a placeholder", "{{ {{{a}}", {{"a", "x"}}, "{{ {x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillPlaceholders(c.tpl, c.data), c.want);
  }
}

// Escapes show bytes where decoding fails and code points where it succeeds: the lone byte FF
// becomes \xff, while F3 B0 80 80 decodes to U+F0000 and takes the eight-digit form.
TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  const struct {
    // A `std::string`, so that the last row can hold a NUL; its explicit length of 3 keeps the "b"
    // behind it.
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\a\x01\x7f", "\"\\n\\t\\a\\x01\\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // printable code points stay
      {"\xff", "\"\\xff\""},
      {"\xC2\xA0\xEF\xBB\xBF", "\"\\u00a0\\ufeff\""},
      {"\xE2\x80\xAF\xD8\x80", "\"\\u202f\\u0600\""},  // narrow no-break space, Arabic number sign
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},         // supplementary private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // an emoji prints
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},         // a surrogate is three bad bytes
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) {
    // Traces the expected text, as the input may hold bytes that do not display.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(CappedTest, LongInputIsCutAndMarked) {
  const std::string kib(kMaxQuotedInputBytes, 'a');
  const std::string e_acute = "\xC3\xA9";
  const struct {
    const char* name;
    std::string in;
    std::string capped;
    std::string quoted;
  } cases[] = {
      {"short", "a\"b", "a\"b", "\"a\\\"b\""},
      {"empty", "", "", "\"\""},
      {"exactly the bound", kib, kib, "\"" + kib + "\""},
      {"one byte over", kib + "b", kib + "...[cut: 1025 bytes in all]",
       "\"" + kib + "\"...[cut: 1025 bytes in all]"},
      {"a hundred thousand bytes", std::string(100000, 'a'), kib + "...[cut: 100000 bytes in all]",
       "\"" + kib + "\"...[cut: 100000 bytes in all]"},
      // A two-byte character across the bound is left out whole.
      {"no cut inside a character", kib.substr(1) + e_acute + "z",
       kib.substr(1) + "...[cut: 1026 bytes in all]",
       "\"" + kib.substr(1) + "\"...[cut: 1026 bytes in all]"},
      {"a character ending at the bound stays", kib.substr(2) + e_acute + "z",
       kib.substr(2) + e_acute + "...[cut: 1025 bytes in all]",
       "\"" + kib.substr(2) + e_acute + "\"...[cut: 1025 bytes in all]"},
      // Bytes that are no character are cut where the bound falls, and escaped when quoted.
      {"invalid bytes", std::string(2000, '\x80'),
       std::string(1024, '\x80') + "...[cut: 2000 bytes in all]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capped(c.in), c.capped);
    if (!c.quoted.empty()) {
      EXPECT_EQ(QuoteCapped(c.in), c.quoted);
    }
  }
  // What is escaped grows, but the input shown stays within the bound.
  const std::string quoted = QuoteCapped(std::string(5000, '\n'));
  EXPECT_EQ(quoted, Quote(std::string(kMaxQuotedInputBytes, '\n')) + "...[cut: 5000 bytes in all]");
}

TEST(WithoutSecretTest, EveryFormOfTheSecretGoes) {
  const struct {
    const char* name;
    std::string text;
    std::string secret;
    std::string want;
  } cases[] = {
      {"as written", "user x/Pa55w0rd denied (Pa55w0rd)", "Pa55w0rd", "user x/[p] denied ([p])"},
      {"upper-cased by the database", "ORA-01918: user 'PA55W0RD' does not exist", "Pa55w0rd",
       "ORA-01918: user '[p]' does not exist"},
      {"percent-encoded", "oracle://x:a%2Fb%3Ac%25@db", "a/b:c%", "oracle://x:[p]@db"},
      {"percent-encoded, lower-case hex", "x:a%2fb%3ac%25@db", "a/b:c%", "x:[p]@db"},
      {"partly percent-encoded", "x:a%2Fb:c%25@db", "a/b:c%", "x:[p]@db"},
      {"a space as plus", "q=a+b", "a b", "q=[p]"},
      {"percent-decoded", "login a/b failed", "a%2Fb", "login [p] failed"},
      {"quoted", "value \"a\\\"b\\\\c\\nd\" refused", "a\"b\\c\nd", "value \"[p]\" refused"},
      {"quoted, a control byte", "\"a\\x01b\" or \"a\\u0001b\"",
       "a\x01"
       "b",
       "\"[p]\" or \"[p]\""},
      {"quoted, a code point that does not print", "\"a\\u200bb\"",
       "a\xE2\x80\x8B"
       "b",
       "\"[p]\""},
      {"overlapping, left to right", "aaaa", "aa", "[p][p]"},
      {"absent", "nothing here", "secret", "nothing here"},
      {"empty secret", "anything", "", "anything"},
      {"a piece of it only", "Pa55w0", "Pa55w0rd", "Pa55w0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutSecret(c.text, c.secret, "[p]"), c.want);
  }
}

TEST(WithoutQuotedInputTest, DropsOnlyTheQuotedPiece) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"syntax error while parsing value - invalid literal; last read: 'secr'; expected ']'",
       "syntax error while parsing value - invalid literal; expected ']'"},
      // The quote itself may look like the reader's continuation.
      {"parse error - invalid string; last read: '\"a'; expected b'; expected end of input",
       "parse error - invalid string; expected end of input"},
      {"parse error - unexpected end of input; last read: '\"secret",
       "parse error - unexpected end of input"},
      // A quote that ends in the reader's marker, where the reader adds nothing: what follows
      // the marker is the input's, not one of the reader's words, and goes too.
      {"parse error - invalid string; last read: '\"a'; expected b",
       "parse error - invalid string"},
      {"parse error - invalid string; last read: '\"pw'; expected secret'",
       "parse error - invalid string"},
      {"syntax error; last read: '\"x'; expected '[', '{', or a literal",
       "syntax error; expected '[', '{', or a literal"},
      {"no quote here", "no quote here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(WithoutQuotedInput(c.message), c.want);
  }
}

}  // namespace
}  // namespace strutil
