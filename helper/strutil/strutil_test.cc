#include "helper/strutil/strutil.h"

#include <gtest/gtest.h>

namespace strutil {
namespace {

using List = std::vector<std::string>;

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

TEST(ParseArbitraryStringSliceTest, Rules) {
  const std::string block = "BEGIN x := 1; y := 2; END;";
  const std::string json = R"(["BEGIN x := 1; y := 2; END;", "GRANT CONNECT TO {{name}}"])";
  // base64 of `json`, with a line break inside.
  const std::string b64 =
      "WyJCRUdJTiB4IDo9IDE7IHkgOj0gMjsgRU5EOyIsICJHUkFOVCBDT05ORUNUIFRPIHt7bmFtZX19Il0=";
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

TEST(DecodeStdBase64Test, StrictAlphabetAndPadding) {
  const struct {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},           {"YQ==", true, "a"},         {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},    {"YW\nJj\r\n", true, "abc"}, {"YQ", false, ""},
      {"YQ=", false, ""},       {"Y===", false, ""},         {"YW-j", false, ""},
      {"YWJj YWJj", false, ""}, {"YQ==\nYQ==", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    ASSERT_EQ(DecodeStdBase64(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(QuoteTest, EscapesAsGoDoes) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\a\x01\x7f", "\"\\n\\t\\a\\x01\\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // printable code points stay
      {"\xff", "\"\\xff\""},
      {"\xC2\xA0\xEF\xBB\xBF", "\"\\u00a0\\ufeff\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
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
