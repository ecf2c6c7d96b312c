/*
 * Runs the parsers through tables whose rows give an input and either the wanted value or the
 * exact error text. ExpectResult judges a row, and SCOPED_TRACE adds the row's name or input to a
 * failure, since the rows of a table share one assertion. Inputs that need a particular variant
 * alternative are written with an explicit type, because the alternative decides whether a parser
 * converts or refuses them. The last test covers FromJson and feeds its output to the duration
 * parser.
 */
#include "helper/parseutil/parseutil.h"

#include <gtest/gtest.h>

#include <limits>

#include "nlohmann/json.hpp"

namespace parseutil {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Checks a parse result against a table row: the error text when the row names one (nullptr:
// success), the value otherwise.
template <typename T, typename W>
void ExpectResult(const fault::Result<T>& got, const char* error, const W& want) {
  if (error) {
    // A fatal assertion returns from this helper before the error is read. The caller's loop goes
    // on, so one bad row does not hide the rows after it.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), error);
  } else {
    // Guards the dereference below: *got is read only when there is a value.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

struct DurationCase {
  const char* name;
  // Rows rely on Value's implicit constructors. A string literal picks the const char* one;
  // without it, the pointer would convert to bool.
  Value in;
  // Not looked at when error is set, so failing rows leave it as {}.
  Duration want;
  const char* error;  // nullptr: success
};

// The rows sit on both sides of each limit. 9223372036 seconds is the last count whose nanoseconds
// fit, and 9223372037 fails from text as it does from an integer. In "2562047h2562047h" each half
// is 9223369200000000000 ns and fits alone, so only the check on the sum can refuse it. "1d" and
// "1ds" differ in their last letter, which sends the first to the integer parser and the second to
// the duration parser.
TEST(ParseDurationSecondTest, Table) {
  const DurationCase cases[] = {
      {"plain seconds", "30", seconds(30), nullptr},
      {"negative seconds", "-5", seconds(-5), nullptr},
      {"seconds unit", "30s", seconds(30), nullptr},
      {"minutes", "1m", minutes(1), nullptr},
      {"milliseconds", "250ms", milliseconds(250), nullptr},
      {"compound", "1h30m", minutes(90), nullptr},
      {"fraction", "1.5h", minutes(90), nullptr},
      {"micro us", "10us", microseconds(10), nullptr},
      {"micro sign", "10\xC2\xB5s", microseconds(10), nullptr},
      {"greek mu", "10\xCE\xBCs", microseconds(10), nullptr},
      {"nanoseconds", "7ns", nanoseconds(7), nullptr},
      {"empty text", "", nanoseconds(0), nullptr},
      {"json number", JsonNumber{"30"}, seconds(30), nullptr},
      {"int32", int32_t{3}, seconds(3), nullptr},
      {"int64", int64_t{-3}, seconds(-3), nullptr},
      {"uint32", uint32_t{4}, seconds(4), nullptr},
      {"uint64", uint64_t{5}, seconds(5), nullptr},
      {"largest seconds", int64_t{9223372036}, seconds(9223372036), nullptr},
      {"fraction text", "1.5", {}, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"day unit", "1d", {}, "strconv.ParseInt: parsing \"1d\": invalid syntax"},
      {"last char decides", "2h0", {}, "strconv.ParseInt: parsing \"2h0\": invalid syntax"},
      {"unknown unit", "1ds", {}, "time: unknown unit \"ds\" in duration \"1ds\""},
      {"non-ascii unit quoted bytewise",
       "1\xC3\xA9s",
       {},
       "time: unknown unit \"\\xc3\\xa9s\" in duration \"1\\xc3\\xa9s\""},
      {"no number", "ms", {}, "time: invalid duration \"ms\""},
      {"dot only", ".s", {}, "time: invalid duration \".s\""},
      {"sign only", "-s", {}, "time: invalid duration \"-s\""},
      {"unit overflow", "9999999999h", {}, "time: invalid duration \"9999999999h\""},
      {"sum overflow", "2562047h2562047h", {}, "time: invalid duration \"2562047h2562047h\""},
      {"seconds overflow text", "9223372037", {}, "duration of 9223372037 seconds is out of range"},
      {"seconds overflow int64",
       int64_t{-9223372037},
       {},
       "duration of -9223372037 seconds is out of range"},
      {"seconds overflow uint64",
       std::numeric_limits<uint64_t>::max(),
       {},
       "duration of 18446744073709551615 seconds is out of range"},
      {"double", 30.0, {}, "could not parse duration from input"},
      {"bool", true, {}, "could not parse duration from input"},
      {"absent", Value(), {}, "could not parse duration from input"},
      {"int8", int8_t{1}, {}, "could not parse duration from input"},
      {"uint16", uint16_t{1}, {}, "could not parse duration from input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(ParseDurationSecond(c.in), c.error, c.want);
  }
}

// Calls ParseGoDuration directly, because ParseDurationSecond would answer "" itself and send "0",
// "1" and "1h30" to the integer parser. The three long rows surround the 64-bit limit: ending in
// 807 the value is INT64_MAX, while ending in 808 it is one more and passes only with a minus
// sign. In the row with the long fraction, f is 1 and scale is 10^21, which adds far less than a
// nanosecond and is cut to 0.
TEST(ParseGoDurationTest, GrammarEdges) {
  const struct {
    const char* in;
    int64_t want_ns;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+1.5s", 1500000000, nullptr},
      {"1.s", 1000000000, nullptr},
      {".5s", 500000000, nullptr},
      {"-1h2m3.5s", -(3600 + 120 + 3) * 1000000000LL - 500000000, nullptr},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max(), nullptr},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min(), nullptr},
      {"2562047h47m16.854775808s", 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"1.000000000000000000001s", 1000000000, nullptr},  // fraction precision just stops
      {"", 0, "time: invalid duration \"\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1h30", 0, "time: missing unit in duration \"1h30\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1\"s\\", 0, "time: unknown unit \"\\\"s\\\\\" in duration \"1\\\"s\\\\\""},
      {"x1s", 0, "time: invalid duration \"x1s\""},
      {"1s ", 0, "time: unknown unit \"s \" in duration \"1s \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // want_ns is a plain count so that the limits can be written as integers; Duration wraps it
    // without scaling.
    ExpectResult(ParseGoDuration(c.in), c.error, Duration(c.want_ns));
  }
}

// The large numbers each reach a different check. 9223372036854775808 fits in uint64_t and is
// refused by the sign test after the loop, whereas 18446744073709551616 wraps on its last digit
// inside the loop. The row of twenty nines with an "x" shows that the overflow is reported before
// the bad character is seen. As a uint64_t, the largest value is accepted and comes out as -1.
TEST(ParseIntTest, Table) {
  const struct {
    const char* name;
    // The explicit widths in the rows matter: int32_t{1} would be accepted where int16_t{1} is
    // refused.
    Value in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"negative", "-7", -7, nullptr},
      {"plus sign", "+7", 7, nullptr},
      {"empty", "", 0, nullptr},
      {"max", "9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"min", "-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"json number", JsonNumber{"42"}, 42, nullptr},
      {"int32", int32_t{-1}, -1, nullptr},
      {"int64", int64_t{1} << 40, int64_t{1} << 40, nullptr},
      {"uint32", std::numeric_limits<uint32_t>::max(), 4294967295LL, nullptr},
      {"uint64 keeps bits", std::numeric_limits<uint64_t>::max(), -1, nullptr},
      {"hex", "0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"sign only", "-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"underscore", "1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"space", " 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"quoted in error", "a\"\n", 0, "strconv.ParseInt: parsing \"a\\\"\\n\": invalid syntax"},
      {"json float", JsonNumber{"1.5"}, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"above max", "9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"below min", "-9223372036854775809", 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"beyond uint64", "18446744073709551616", 0,
       "strconv.ParseInt: parsing \"18446744073709551616\": value out of range"},
      {"range wins over late syntax", "99999999999999999999x", 0,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"bool", true, 0, "could not parse value from input"},
      {"double", 1.0, 0, "could not parse value from input"},
      {"int16", int16_t{1}, 0, "could not parse value from input"},
      {"absent", Value(), 0, "could not parse value from input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(ParseInt(c.in), c.error, c.want);
  }
}

// Covers what sets ParseBool apart from the other two: absent, double and 8 or 16-bit inputs are
// accepted here. The number 2 is true as an int32_t but an error as a JsonNumber, since the latter
// must match one of the listed spellings.
TEST(ParseBoolTest, Table) {
  const struct {
    const char* name;
    Value in;
    bool want;
    // The texts start with '' because that pair of quotes is a fixed part of the message, not the
    // input; the input appears later, in the ParseBool reason.
    const char* error;
  } cases[] = {
      {"true text", "true", true, nullptr},
      {"T", "T", true, nullptr},
      {"TRUE", "TRUE", true, nullptr},
      {"one", "1", true, nullptr},
      {"False", "False", false, nullptr},
      {"f", "f", false, nullptr},
      {"empty", "", false, nullptr},
      {"absent", Value(), false, nullptr},
      {"bool", true, true, nullptr},
      {"int 2", int32_t{2}, true, nullptr},
      {"int8 0", int8_t{0}, false, nullptr},
      {"uint16", uint16_t{7}, true, nullptr},
      {"double 0", 0.0, false, nullptr},
      {"double half", 0.5, true, nullptr},
      {"json number one", JsonNumber{"1"}, true, nullptr},
      {"yes", "yes", false,
       "cannot parse '' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"tRUE", "tRUE", false,
       "cannot parse '' as bool: strconv.ParseBool: parsing \"tRUE\": invalid syntax"},
      {"json number two", JsonNumber{"2"}, false,
       "cannot parse '' as bool: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {"list", OtherKind{"[]interface {}"}, false,
       "'' expected type 'bool', got unconvertible type '[]interface {}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(ParseBool(c.in), c.error, c.want);
  }
}

TEST(FromJsonTest, KindsOfADecodedDocument) {
  auto doc = nlohmann::json::parse(R"({"s":"30","n":30,"b":true,"z":null,"l":[1],"o":{}})");
  // Comparing the storage checks the alternative as well as the content, so a number decoded as
  // int64_t would not equal Value(30.0).
  EXPECT_EQ(FromJson(doc["s"]).storage(), Value("30").storage());
  EXPECT_EQ(FromJson(doc["n"]).storage(), Value(30.0).storage());
  EXPECT_EQ(FromJson(doc["b"]).storage(), Value(true).storage());
  // A JSON null gives the same state as a default-constructed Value.
  EXPECT_TRUE(FromJson(doc["z"]).IsAbsent());
  EXPECT_EQ(FromJson(doc["l"]).TypeName(), "[]interface {}");
  EXPECT_EQ(FromJson(doc["o"]).TypeName(), "map[string]interface {}");
  // A JSON number read from a document is a double, which durations refuse.
  EXPECT_EQ(ParseDurationSecond(FromJson(doc["n"])).error().Text(),
            "could not parse duration from input");
  // Thirty seconds in nanoseconds: the quoted "30" stays text and is therefore accepted, unlike
  // the bare number above.
  EXPECT_EQ(ParseDurationSecond(FromJson(doc["s"]))->count(), 30000000000);
}

}  // namespace
}  // namespace parseutil
