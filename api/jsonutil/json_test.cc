/*
 * Checks JSON decoding from text, a stream and gzip input, mostly by decoding a short document and
 * comparing fields or the Dump text. The failure table pairs inputs with expected errors, and its
 * loop also confirms that the output value was not touched. The nesting limit is tried from both
 * sides.
 */
#include "api/jsonutil/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/testutil/gzip.h"

namespace jsonutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Gzip;

// The marker byte and the compressed bytes after it.
std::string Marked(char marker, const std::string& body) {
  std::string out(1, marker);
  out.append(body);
  return out;
}

// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and 0.10 would
// lose its last zero if it were stored as a double.
TEST(DecodeJSONTest, NumbersKeepTheirTextAndStayApartFromStrings) {
  Value v;
  ASSERT_FALSE(DecodeJSON(
      R"({"int":42,"neg":-3,"exp":1.5e3,"frac":0.10,"big":18446744073709551616,"str":"42",
          "list":[1,true,null,{"x":2}]})",
      &v));
  struct Case {
    const char* key;
    const char* text;
  } numbers[] = {{"int", "42"},
                 {"neg", "-3"},
                 {"exp", "1.5e3"},
                 {"frac", "0.10"},
                 {"big", "18446744073709551616"}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.key);
    const Value* f = v.Field(c.key);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->AsNumberText(), nullptr);
    EXPECT_EQ(*f->AsNumberText(), c.text);
    EXPECT_EQ(f->AsString(), nullptr);
  }
  ASSERT_NE(v.Field("str")->AsString(), nullptr);
  EXPECT_EQ(v.Field("str")->AsNumberText(), nullptr);
  EXPECT_EQ(v.Field("list")->Dump(), R"([1,true,null,{"x":2}])");
}

// Data and data differ only in case, so each lookup must prefer the exact name; lease_id has no
// exact match and is found by ignoring case.
TEST(DecodeJSONTest, FieldMatchesExactlyThenIgnoringCase) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"({"Data":1,"data":2,"LEASE_ID":"x"})", &v));
  EXPECT_EQ(*v.Field("data")->AsNumberText(), "2");
  EXPECT_EQ(*v.Field("Data")->AsNumberText(), "1");
  EXPECT_EQ(*v.Field("lease_id")->AsString(), "x");
  EXPECT_EQ(v.Field("missing"), nullptr);
}

// The leading spaces have to be skipped, and the second object must not cause an error.
TEST(DecodeJSONTest, ReadsOneValueAndIgnoresTheRest) {
  std::istringstream in(R"(  {"a":"b"} {"second":1})");
  Value v;
  ASSERT_FALSE(DecodeJSONFromReader(&in, &v));
  EXPECT_EQ(v.Dump(), R"({"a":"b"})");
}

TEST(DecodeJSONTest, CompressedInput) {
  Value v;
  ASSERT_FALSE(DecodeJSON(Marked('G', Gzip(R"({"errors":["a"]})")), &v));
  EXPECT_EQ(v.Dump(), R"({"errors":["a"]})");
}

TEST(DecodeJSONTest, Failures) {
  // Every case starts from a copy of this value, so even a partial write on failure shows up in
  // the comparison at the end of the loop.
  Value untouched = Value::String("keep");
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // exact, or a prefix when ending in "*"
  } cases[] = {
      {"empty", "", "'data' being decoded is nil"},
      {"canary only", "G", "failed to decompress JSON: invalid 'data' after the canary"},
      {"plain text starting with S", "Server is down", "failed to decompress JSON: snappy: *"},
      {"gzip of nothing", Marked('G', Gzip("")), "decompressed data being decoded is invalid"},
      {"white space only", " \n\t ", "EOF"},
      {"not json", "<html>", "*"},
      {"truncated", R"({"a":)", "*"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = untouched;
    fault::Error err = DecodeJSON(c.input, &v);
    ASSERT_TRUE(err);
    if (c.want.back() == '*') {
      EXPECT_THAT(err.Text(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(v, untouched);
  }
  Value v;
  EXPECT_TRUE(fault::Is(DecodeJSON("   ", &v), ErrEndOfInput));
  EXPECT_EQ(DecodeJSON("{}", nullptr).Text(), "output parameter 'out' is nil");
  EXPECT_EQ(DecodeJSONFromReader(nullptr, &v).Text(), "'io.Reader' being decoded is nil");
}

// The innermost bracket opens with 9999 containers on the stack, just under the limit; the failure
// table uses 10001 brackets, where the last one is refused.
TEST(DecodeJSONTest, DeepButAllowedNesting) {
  Value v;
  ASSERT_FALSE(DecodeJSON(std::string(10000, '[') + std::string(10000, ']'), &v));
}

// The input has b first but the dump has a first, and the quote and newline must come out escaped
// again.
TEST(ValueTest, DumpEscapesAndSortsMembers) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"({"b":"q\"uote\n","a":[]})", &v));
  EXPECT_EQ(v.Dump(), R"({"a":[],"b":"q\"uote\n"})");
}

}  // namespace
}  // namespace jsonutil
