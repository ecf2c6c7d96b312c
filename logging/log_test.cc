/*
 * Tests the structured logger through its public interface by reading back the lines it writes.
 * Captured joins a logger to an in-memory writer; the tests then parse the text as JSON, or cut
 * off the timestamp and compare the rest exactly. Stamps come from the real clock, so tests that
 * check them read the clock before and after the call and accept either second. Other groups cover
 * thresholds, derived loggers, values that log while being rendered, concurrent writers, failing
 * outputs, the line-logger adapter and the printf-like formatter.
 */
#include "logging/log.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/global.h"
#include "logging/stdlog.h"
#include "nlohmann/json.hpp"
#include "tests/testutil/text.h"

namespace logging {
namespace {

// The wall clock's current second. time() reads a coarse clock that can lag the precise one the
// logger stamps lines with by a tick, which would make a line look later than "after".
time_t PreciseNow() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::HasShape;
using testutil::Lines;
using json = nlohmann::json;

// Sets TZ for the scope of a test and restores it after.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied into a string because the setenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to reread TZ by itself, so each change of the variable is
    // followed by tzset().
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must restore with unsetenv; an empty TZ
  // is a different setting.
  std::optional<std::string> old_;
};

// strftime of `t` in local time, with %z rendered as "+0100", or as "+01:00" when `colon`.
std::string Strftime(time_t t, const char* layout, bool colon = false) {
  tm local{};
  localtime_r(&t, &local);
  char buf[128];
  strftime(buf, sizeof buf, layout, &local);
  std::string s = buf;
  const long off = local.tm_gmtoff;
  char zone[16];
  if (off == 0) {
    snprintf(zone, sizeof zone, "Z");
  } else {
    // labs keeps the minus sign out of the numbers: -12600 seconds gives '-', 3 and 30, so
    // "-0330", or "-03:30" with the colon.
    snprintf(zone, sizeof zone, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", off < 0 ? '-' : '+',
             std::labs(off) / 3600, std::labs(off) / 60 % 60);
  }
  // "ZONE" holds no percent sign, so strftime copies it unchanged and it can be swapped for the
  // offset here. A layout without it is returned as strftime made it.
  const size_t at = s.find("ZONE");
  if (at != std::string::npos) s.replace(at, 4, zone);
  return s;
}

// Holds its own reference to the writer, so the text can be read at any time, also while the
// logger is still in use.
struct Captured {
  std::shared_ptr<iox::StringWriter> out = std::make_shared<iox::StringWriter>();
  std::shared_ptr<Logger> logger;
  explicit Captured(LoggerOptions opts) {
    // Replaces any output named in the options, and must happen before the options are moved into
    // New.
    opts.Output = out;
    logger = New(std::move(opts));
  }
  std::string Text() const { return out->Contents(); }
  // The only line, parsed.
  json Json() const {
    std::vector<std::string> lines = Lines(out->Contents());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in this function. With no line at all the result is a null JSON value, and the caller's
    // own checks fail instead of the parser.
    EXPECT_EQ(lines.size(), 1u) << out->Contents();
    return lines.empty() ? json() : json::parse(lines[0]);
  }
};

// The text form after the timestamp and its blank.
std::string AfterStamp(const std::string& line) {
  // Relies on the stamp itself holding no blank, as is the case for the default layout. A line
  // without a blank comes back whole.
  const size_t blank = line.find(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

TEST(JSONFormTest, EveryKeyAndTheTimestampInANonUTCZone) {
  ScopedZone zone("Europe/Berlin");
  Captured c({.Level = Level::Trace, .JSONFormat = true, .IncludeLocation = true});
  auto logger = c.logger->Named("plugin");
  const time_t before = PreciseNow();
  // Must stay directly above the logging call, whose line number it predicts for the "@caller"
  // check.
  const int line = __LINE__ + 1;
  logger->Debug("plugin address", {"network", "unix", "address", "/tmp/plugin123456789"});
  const time_t after = PreciseNow();

  const std::string raw = c.Text();
  ASSERT_EQ(raw.back(), '\n');
  json j = c.Json();
  EXPECT_EQ(j["@level"], "debug");
  EXPECT_EQ(j["@message"], "plugin address");
  EXPECT_EQ(j["@module"], "plugin");
  EXPECT_EQ(j["@caller"], std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(j["network"], "unix");
  EXPECT_EQ(j["address"], "/tmp/plugin123456789");
  // Five "@" keys (level, message, timestamp, module, caller) and the two pairs; an unexpected
  // extra key would make the count wrong.
  EXPECT_EQ(j.size(), 7u) << raw;

  const std::string stamp = j["@timestamp"];
  ASSERT_TRUE(HasShape(stamp, "9999-99-99T99:99:99.999999+99:99")) << stamp;
  EXPECT_THAT(stamp.substr(0, 19), ::testing::AnyOf(Strftime(before, "%Y-%m-%dT%H:%M:%S"),
                                                    Strftime(after, "%Y-%m-%dT%H:%M:%S")));
  // Berlin is one or two hours ahead of UTC depending on the season in which the test runs, so
  // both offsets are accepted. The zone starts at 26, after the date, time and six fraction
  // digits.
  EXPECT_THAT(stamp.substr(26), ::testing::AnyOf("+01:00", "+02:00"));
}

// Keys are expected in byte order: '@' comes before the capitals, those before '_', and that
// before the small letters. So "@zz" follows "@timestamp" although it is a caller's pair.
TEST(JSONFormTest, KeysSortedAndOmittedWhenEmpty) {
  Captured c({.JSONFormat = true});
  c.logger->Info("m", {"zeta", 1, "Alpha", 2, "@zz", 3, "_x", 4, "beta", 5});
  std::vector<std::string> lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 1u);
  // The ordered variant keeps the keys as they stand in the line; the plain json type sorts them
  // and would hide a wrong order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("@level", "@message", "@timestamp", "@zz", "Alpha", "_x",
                                           "beta", "zeta"));  // no @module, no @caller
}

TEST(JSONFormTest, TimestampAndTextStampPerZone) {
  struct Case {
    const char* zone;
    std::vector<std::string> json_zones;
    std::vector<std::string> text_zones;
  } cases[] = {
      {"UTC", {"Z"}, {"Z"}},
      {"Asia/Kolkata", {"+05:30"}, {"+0530"}},
      {"America/St_Johns", {"-03:30", "-02:30"}, {"-0330", "-0230"}},
  };
  // One pair of clock readings brackets both loggers, so each of the two stamps must match the
  // second before or the second after. St John's lists two offsets because it has daylight time.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.zone);
    ScopedZone zone(tc.zone);
    Captured js({.JSONFormat = true});
    Captured text({});
    const time_t before = PreciseNow();
    js.logger->Info("x");
    text.logger->Info("x");
    const time_t after = PreciseNow();

    const std::string stamp = js.Json()["@timestamp"];
    // 26 characters up to the microseconds and at least one for the zone, so that the substr calls
    // below stay in range.
    ASSERT_GE(stamp.size(), 27u);
    ASSERT_TRUE(HasShape(stamp.substr(0, 26), "9999-99-99T99:99:99.999999")) << stamp;
    EXPECT_THAT(stamp.substr(0, 19), ::testing::AnyOf(Strftime(before, "%Y-%m-%dT%H:%M:%S"),
                                                      Strftime(after, "%Y-%m-%dT%H:%M:%S")));
    EXPECT_THAT(tc.json_zones, ::testing::Contains(stamp.substr(26)));

    const std::string line = text.Text();
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    // Two blanks follow "[INFO]" because the shorter tags are padded to the width of "[ERROR]"
    // before the separating blank.
    EXPECT_EQ(line.substr(blank), " [INFO]  x\n");
    const std::string text_stamp = line.substr(0, blank);
    ASSERT_TRUE(HasShape(text_stamp.substr(0, 23), "9999-99-99T99:99:99.999")) << line;
    EXPECT_THAT(text_stamp.substr(0, 19), ::testing::AnyOf(Strftime(before, "%Y-%m-%dT%H:%M:%S"),
                                                           Strftime(after, "%Y-%m-%dT%H:%M:%S")));
    // The text stamp has three fraction digits, so its zone starts at 23 instead of 26.
    EXPECT_THAT(tc.text_zones, ::testing::Contains(text_stamp.substr(23)));
  }
}

// Malformed UTF-8 gives one replacement character per bad byte, so the surrogate case yields three
// and the overlong case two. Valid text passes through, except for the HTML characters and the two
// Unicode separators, which are escaped. The float 0.1f must print as 0.1, not with the extra
// digits it would show once widened to double.
TEST(JSONFormTest, PairValues) {
  // Some literals below are split in two because a hex escape takes in every hex digit that
  // follows: "\xff" and "b" written together would be read as one escape.
  struct Case {
    const char* name;
    Value value;
    std::string raw;  // the value's JSON text as written
  } cases[] = {
      {"text", "plain", R"("plain")"},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"controls", std::string("q\"b\\n\n\t\x01"), R"("q\"b\\n\n\t\u0001")"},
      {"bad utf8",
       std::string("a\xff"
                   "b"),
       R"("a\ufffdb")"},
      {"utf8", "grüße", "\"grüße\""},
      {"line separator", "a\u2028b", R"("a\u2028b")"},
      {"paragraph separator", "\u2029", R"("\u2029")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut sequence",
       std::string("\xe2\x82"
                   "x"),
       R"("\ufffd\ufffdx")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"four bytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"int8", static_cast<int8_t>(-8), "-8"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"double", 1.5, "1.5"},
      {"double tenth", 0.1, "0.1"},
      {"float tenth", 0.1f, "0.1"},
      {"double large", 1e21, "1e+21"},
      {"double small", 1e-7, "1e-7"},
      {"double plain", 123456789.0, "123456789"},
      {"nan", std::nan(""), R"("NaN")"},
      {"inf", std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {"-inf", -std::numeric_limits<double>::infinity(), R"("-Inf")"},
      {"bool", true, "true"},
      {"absent", nullptr, "null"},
      {"no error", fault::Error(), "null"},
      {"error", fault::New("bad <thing>"), R"("bad \u003cthing\u003e")"},
      {"format", Format("%s=%d", "n", 7), R"("n=7")"},
      {"list", ValueList{"a", 1, nullptr, fault::New("e")}, R"(["a",1,null,"e"])"},
      {"map", ValueMap{{"b", 2}, {"a", ValueList{true}}}, R"({"a":[true],"b":2})"},
      {"trace as value", CapturedStacktrace{"t1\nt2\n"}, R"("t1\nt2\n")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c({.JSONFormat = true});
    c.logger->Info("m", {"k", tc.value});
    const std::string raw = c.Text();
    // The leading comma and the closing brace pin the whole value: "k" must be the last member and
    // nothing may follow its text. It comes last because it sorts after the "@" keys.
    EXPECT_THAT(raw, HasSubstr(",\"k\":" + tc.raw + "}\n")) << raw;
    // Checks the whole line, since a matching fragment does not show that the rest is valid JSON.
    EXPECT_TRUE(json::accept(raw));
  }
}

// The second "a" wins over the first, and a pair may even replace "@message". The key 42 is not
// text, so it is skipped together with its value. The trace stands alone without a key and is
// stored under "stacktrace".
TEST(JSONFormTest, PairsReplaceAndSkip) {
  Captured c({.JSONFormat = true});
  c.logger->Warn("original", {"a", 1, 42, "non-text key", "a", 2, "@message", "replaced",
                              CapturedStacktrace{"frame\n"}});
  json j = c.Json();
  EXPECT_EQ(j["a"], 2);
  EXPECT_EQ(j["@message"], "replaced");
  EXPECT_EQ(j["@level"], "warn");
  EXPECT_EQ(j["stacktrace"], "frame\n");
  EXPECT_FALSE(j.contains("42"));
  // "@level", "@message", "@timestamp", "a" and "stacktrace".
  EXPECT_EQ(j.size(), 5u) << j.dump();
}

TEST(JSONFormTest, OddPairsAndLevelNames) {
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{Level::NoLevel, "all"},       {Level::Trace, "trace"}, {Level::Debug, "debug"},
               {Level::Info, "info"},         {Level::Warn, "warn"},   {Level::Error, "error"},
               {static_cast<Level>(9), "all"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c({.JSONFormat = true});
    // At the default threshold of Info the lines for NoLevel, Trace and Debug would be dropped and
    // there would be nothing to parse.
    c.logger->SetLevel(Level::NoLevel);
    // A key without a value still appears, with "<unknown>" in the value's place. Levels without a
    // name of their own, such as 9, are written as "all".
    c.logger->Log(tc.level, "m", {"lonely"});
    json j = c.Json();
    EXPECT_EQ(j["@level"], tc.name);
    EXPECT_EQ(j["lonely"], "<unknown>");
  }
}

// A blank, tab or newline puts a value in quotes, a quote character alone does not, and nothing
// inside is escaped. An inner list is first rendered as [x y] and then quoted for its blank.
// Doubles turn to exponent form sooner than in JSON: 1234567.0 becomes 1.234567e+06. A trace is
// written below the line, and when it is the value of a pair its key is not shown.
TEST(TextFormTest, Rendering) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::string want;  // after the timestamp
  } cases[] = {
      {"no pairs", {}, "[INFO]  msg\n"},
      {"missing value", {"k"}, "[INFO]  msg: k=<unknown>\n"},
      {"two pairs",
       {"network", "unix", "address", "/tmp/p"},
       "[INFO]  msg: network=unix address=/tmp/p\n"},
      {"blank", {"k", "a b"}, "[INFO]  msg: k=\"a b\"\n"},
      {"tab", {"k", "a\tb"}, "[INFO]  msg: k=\"a\tb\"\n"},
      {"quote only", {"k", "a\"b"}, "[INFO]  msg: k=a\"b\n"},
      {"newline", {"k", "a\nb"}, "[INFO]  msg: k=\"a\nb\"\n"},
      {"list",
       {"k", ValueList{"a b", "c", 3, 1.5, ValueList{"x", "y"}}},
       "[INFO]  msg: k=[\"a b\", c, 3, 1.5, \"[x y]\"]\n"},
      {"numbers",
       {"i", -3, "u", 7u, "d", 2.5, "plain", 123456.0, "big", 1234567.0, "small", 1e-5, "f", 0.1f,
        "nan", std::nan("")},
       "[INFO]  msg: i=-3 u=7 d=2.5 plain=123456 big=1.234567e+06 small=1e-05 f=0.1 nan=NaN\n"},
      {"others",
       {"t", true, "n", nullptr, "e", fault::New("it broke")},
       "[INFO]  msg: t=true n=<nil> e=\"it broke\"\n"},
      {"format",
       {"f", Format("%s has %d item(s)", "cart", 3)},
       "[INFO]  msg: f=\"cart has 3 item(s)\"\n"},
      {"map", {"m", ValueMap{{"b", 1}, {"a", "x"}}}, "[INFO]  msg: m=\"map[a:x b:1]\"\n"},
      {"non-text key", {7, "seven"}, "[INFO]  msg: 7=seven\n"},
      {"trace last",
       {"k", "v", CapturedStacktrace{"frame 1\nframe 2\n"}},
       "[INFO]  msg: k=v\nframe 1\nframe 2\n"},
      {"trace as value",
       {"k", "v", "s", CapturedStacktrace{"frame\n"}},
       "[INFO]  msg: k=v\nframe\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c({});
    c.logger->Info("msg", tc.pairs);
    EXPECT_EQ(AfterStamp(c.Text()), tc.want);
  }
}

// Named joins names with a dot while ResetNamed drops the earlier ones, so "a.b" is followed by
// plain "c". The caller positions are offsets from `line`, so adding a line between the logging
// calls changes the expected numbers.
TEST(TextFormTest, TagsNamesAndCaller) {
  Captured c({.Level = Level::Trace, .IncludeLocation = true});
  auto logger = c.logger->Named("a")->Named("b");
  const int line = __LINE__ + 1;
  logger->Trace("t");
  logger->ResetNamed("c")->Error("e");
  // NoLevel is 0 and lies below Trace, so the next message passes only once the threshold is
  // NoLevel too.
  c.logger->SetLevel(Level::NoLevel);
  c.logger->Log(Level::NoLevel, "n");
  std::vector<std::string> lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 3u);
  const std::string where = " logging/log_test.cc:";
  EXPECT_EQ(AfterStamp(lines[0]), "[TRACE]" + where + std::to_string(line) + ": a.b: t");
  EXPECT_EQ(AfterStamp(lines[1]), "[ERROR]" + where + std::to_string(line + 1) + ": c: e");
  EXPECT_EQ(AfterStamp(lines[2]), "[?????]" + where + std::to_string(line + 3) + ": n");
}

TEST(TextFormTest, CustomTimeFormat) {
  ScopedZone zone("Asia/Kolkata");
  Captured c({.TimeFormat = "2006|01|02|15|04|05|Jan|Mon|MST|Z07:00|.999999999|3PM"});
  const time_t before = PreciseNow();
  c.logger->Info("x");
  const time_t after = PreciseNow();
  const std::string line = c.Text();
  // The fraction ".999999999" drops trailing zeros (and its dot when all are zero).
  const size_t frac_start =
      line.find("|.") == std::string::npos ? line.find("||") + 1 : line.find("|.") + 1;
  // When the fraction is empty the line holds "||" and both indexes point at the second bar, which
  // makes `frac` an empty string.
  const size_t frac_end = line.find('|', frac_start);
  ASSERT_NE(frac_end, std::string::npos) << line;
  // Ends before the bar that precedes the fraction, so the text compared below holds whole seconds
  // only.
  const std::string head = line.substr(0, frac_start - 1);
  const std::string frac = line.substr(frac_start, frac_end - frac_start);
  // A dot and at most nine digits.
  EXPECT_LE(frac.size(), 10u);
  EXPECT_TRUE(frac.empty() || (frac[0] == '.' && frac.back() != '0')) << frac;
  // "IST" can be written literally because the test fixes the zone, while ZONE is replaced by the
  // offset with its colon, "+05:30".
  EXPECT_THAT(head, ::testing::AnyOf(Strftime(before, "%Y|%m|%d|%H|%M|%S|%b|%a|IST|ZONE", true),
                                     Strftime(after, "%Y|%m|%d|%H|%M|%S|%b|%a|IST|ZONE", true)));
  // The dash in "%-I" is a glibc extension that drops the leading zero, as the layout's "3PM"
  // does.
  EXPECT_THAT(line.substr(frac_end + 1),
              ::testing::AnyOf(Strftime(before, "%-I%p") + " [INFO]  x\n",
                               Strftime(after, "%-I%p") + " [INFO]  x\n"));
}

// The level is set through one derived logger and its effect is observed on the origin and on a
// sibling, in both directions: first raised to Error, then lowered to NoLevel.
TEST(LevelTest, ThresholdIsSharedByDerivedLoggers) {
  Captured c({});
  auto named = c.logger->Named("sub");
  auto with = c.logger->With({"k", "v"});
  EXPECT_EQ(c.logger->GetLevel(), Level::Info);  // the default
  c.logger->Debug("dropped");
  named->SetLevel(Level::Error);
  c.logger->Info("dropped");
  with->Warn("dropped");
  with->Error("kept 1");
  EXPECT_TRUE(c.logger->IsError());
  EXPECT_FALSE(c.logger->IsWarn());

  named->SetLevel(Level::NoLevel);
  EXPECT_FALSE(c.logger->IsTrace());
  EXPECT_TRUE(c.logger->IsDebug());
  c.logger->Trace("kept 2");
  c.logger->Log(Level::NoLevel, "kept 3");
  std::vector<std::string> lines = Lines(c.Text());
  // The three dropped messages leave no trace, so the kept ones are the only lines and can be
  // checked by index.
  ASSERT_EQ(lines.size(), 3u) << c.Text();
  EXPECT_THAT(lines[0], HasSubstr("kept 1: k=v"));
  EXPECT_THAT(lines[1], HasSubstr("[TRACE] kept 2"));
  EXPECT_THAT(lines[2], HasSubstr("[?????] kept 3"));
}

TEST(LevelTest, Predicates) {
  struct Case {
    Level threshold;
    bool trace, debug, info, warn, error;
  } cases[] = {{Level::Trace, true, true, true, true, true},
               {Level::Debug, false, true, true, true, true},
               {Level::Info, false, false, true, true, true},
               {Level::Warn, false, false, false, true, true},
               {Level::Error, false, false, false, false, true},
               {Level::NoLevel, false, true, true, true, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.threshold));
    auto logger = New({.Output = std::make_shared<iox::DiscardWriter>()});
    // Set here and not in the options, where NoLevel would select the default, Info, and the last
    // row could not be tested.
    logger->SetLevel(tc.threshold);
    EXPECT_EQ(logger->IsTrace(), tc.trace);
    EXPECT_EQ(logger->IsDebug(), tc.debug);
    EXPECT_EQ(logger->IsInfo(), tc.info);
    EXPECT_EQ(logger->IsWarn(), tc.warn);
    EXPECT_EQ(logger->IsError(), tc.error);
  }
}

// White space is trimmed at the ends only, so "in fo" is not a level, and the whole word must
// match, so "warning" is not taken for "warn".
TEST(LevelTest, FromString) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"trace", Level::Trace},     {"Debug", Level::Debug},  {"  WARN \t", Level::Warn},
               {"\nerror\n", Level::Error}, {"info", Level::Info},    {"warning", Level::NoLevel},
               {"", Level::NoLevel},        {"in fo", Level::NoLevel}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(LevelFromString(tc.text), tc.want);
  }
}

// An error whose text counts how often it was asked for.
class CountingError : public fault::ErrorValue {
 public:
  explicit CountingError(std::atomic<int>* calls) : calls_(calls) {}
  std::string Text() const override {
    ++*calls_;
    return "counted";
  }

 private:
  // Points at the test's counter, which must outlive the error. Text is const but can still raise
  // the count through the pointer.
  std::atomic<int>* calls_;
};

TEST(LevelTest, NothingIsFormattedBelowTheThreshold) {
  std::atomic<int> calls{0};
  fault::Error err = fault::Make<CountingError>(&calls);
  for (bool json_form : {false, true}) {
    Captured c({.JSONFormat = json_form});
    // The error is passed both directly and inside a Format, so the count stays at zero only if
    // neither is rendered when the arguments are built.
    c.logger->Debug("dropped", {"err", err, "f", Format("%v", err)});
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(c.Text(), "");
  }
  Captured c({});
  c.logger->Info("kept", {"err", err});
  // Exactly one: the text is asked for once per line, and the counter is shown to work, which
  // gives the zeros above their meaning.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(c.Text(), HasSubstr("kept: err=counted\n"));
}

// An error whose text is itself logged through `logger` as it is asked for.
class LoggingError : public fault::ErrorValue {
 public:
  explicit LoggingError(Logger* logger) : logger_(logger) {}
  std::string Text() const override {
    // Runs while the outer line is still being put together. If values were rendered under the
    // shared lock, this call would try to take a lock its own thread holds.
    logger_->Info("inner", {"detail", std::string(300, 'd'), "n", 2});
    return "outer cause";
  }

 private:
  // Not owned; the logger has to live as long as the error may be rendered.
  Logger* logger_;
};

// The inner line comes first because the outer one is written only when all its values are
// rendered. The long runs of 'a' and 'd' would show up in the wrong line, or be cut, if the two
// shared one buffer.
TEST(NestingTest, AValueThatLogsLeavesTheLineBeingWrittenIntact) {
  for (bool json_form : {false, true}) {
    SCOPED_TRACE(json_form);
    Captured c({.JSONFormat = json_form});
    fault::Error err = fault::Make<LoggingError>(c.logger.get());
    c.logger->Info("outer", {"a", std::string(200, 'a'), "err", err, "z", "last"});
    std::vector<std::string> lines = Lines(c.Text());
    ASSERT_EQ(lines.size(), 2u) << c.Text();
    if (json_form) {
      json inner = json::parse(lines[0]);
      json outer = json::parse(lines[1]);
      EXPECT_EQ(inner["@message"], "inner");
      EXPECT_EQ(inner["detail"], std::string(300, 'd'));
      EXPECT_EQ(outer["@message"], "outer");
      EXPECT_EQ(outer["a"], std::string(200, 'a'));
      EXPECT_EQ(outer["err"], "outer cause");
      EXPECT_EQ(outer["z"], "last");
      // "@level", "@message", "@timestamp", "a", "err" and "z"; none of the inner line's keys may
      // have leaked in.
      EXPECT_EQ(outer.size(), 6u) << lines[1];
    } else {
      EXPECT_EQ(AfterStamp(lines[0]), "[INFO]  inner: detail=" + std::string(300, 'd') + " n=2");
      EXPECT_EQ(AfterStamp(lines[1]),
                "[INFO]  outer: a=" + std::string(200, 'a') + " err=\"outer cause\" z=last");
    }
  }
}

// The derived logger's b=3 replaces b=1 and the implied pairs are sorted, while the call's own
// pair stays behind them. The lines from `first` and the origin show that With leaves the logger
// it is called on unchanged.
TEST(WithTest, MergesSortsAndKeepsTheOrigin) {
  Captured c({});
  auto first = c.logger->With({"b", 1, "a", 2});
  std::string owned_later = "late value";
  auto second = first->With({"b", 3, "c", owned_later});
  owned_later.assign("changed after With");  // With keeps its own copy
  second->Info("m", {"z", "call"});
  first->Info("m");
  c.logger->Info("m");
  std::vector<std::string> lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterStamp(lines[0]), "[INFO]  m: a=2 b=3 c=\"late value\" z=call");
  EXPECT_EQ(AfterStamp(lines[1]), "[INFO]  m: a=2 b=1");
  EXPECT_EQ(AfterStamp(lines[2]), "[INFO]  m");
}

TEST(WithDeathTest, OddCountStopsTheProcess) {
  auto logger = New({.Output = std::make_shared<iox::DiscardWriter>()});
  // The statement runs in a child process, so the stop does not end the test run. The parentheses
  // are escaped because the expected text is a regular expression.
  EXPECT_DEATH(logger->With({"a", 1, "b"}), "With\\(\\) call requires paired arguments");
}

// Passes each byte to the destination in its own step, so that two unserialised lines would
// interleave.
class BytewiseWriter : public iox::Writer {
 public:
  explicit BytewiseWriter(std::shared_ptr<iox::StringWriter> dest) : dest_(std::move(dest)) {}
  fault::Error Write(std::string_view bytes) override {
    for (char c : bytes) {
      (void)dest_->Write(std::string_view(&c, 1));
      if (c == '=') std::this_thread::yield();
    }
    return {};
  }

 private:
  std::shared_ptr<iox::StringWriter> dest_;
};

TEST(ConcurrencyTest, LinesNeverInterleave) {
  auto dest = std::make_shared<iox::StringWriter>();
  auto bytewise = std::make_shared<BytewiseWriter>(dest);
  auto mu = std::make_shared<locks::Mutex>();
  auto origin = New({.Output = bytewise, .Mutex = mu, .JSONFormat = true});
  // A second, independently built logger on the same output and mutex.
  auto other = New({.Output = bytewise, .Mutex = mu, .JSONFormat = true});
  // Eight threads over four loggers, picked by t % 4, so each logger is used by two threads at
  // once.
  std::vector<std::shared_ptr<Logger>> loggers = {origin, origin->Named("n"),
                                                  origin->With({"w", 1}), other};
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; the rest is captured by reference,
    // which holds because all threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      auto logger = loggers[t % loggers.size()];
      for (int i = 0; i < kLines; ++i) {
        logger->Info("line", {"thread", t, "i", i, "pad", std::string(100, 'p')});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(dest->Contents());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    // With exceptions off, a garbled line gives a discarded value, so the next check can print the
    // line instead of the test ending in an exception.
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << line;
    seen.insert({j["thread"].get<int>(), j["i"].get<int>()});
  }
  // Each call logs its own (thread, i) pair. With 2400 lines and 2400 different pairs, none was
  // lost or written twice.
  EXPECT_EQ(seen.size(), lines.size());
}

class FailingWriter : public iox::Writer {
 public:
  fault::Error Write(std::string_view) override {
    ++calls;
    return fault::New("disk on fire");
  }
  std::atomic<int> calls{0};
};

TEST(FailureTest, WriteFailuresAreDropped) {
  for (bool json_form : {false, true}) {
    auto failing = std::make_shared<FailingWriter>();
    auto logger = New({.Output = failing, .JSONFormat = json_form});
    logger->Info("one", {"k", "v"});
    logger->Error("two");
    // One Write per line, and the second still arrives, so a failed write neither stops the logger
    // nor is retried.
    EXPECT_EQ(failing->calls.load(), 2);
  }
}

TEST(OptionsTest, DefaultOutputIsTheStandardErrorAtConstruction) {
  auto captured = std::make_shared<iox::StringWriter>();
  iox::SetStderr(captured);
  auto logger = New();
  // Changed before anything is logged, so the line reaches `captured` only if the logger kept the
  // writer it found when it was built.
  iox::SetStderr(nullptr);
  logger->Info("to the swapped writer");
  EXPECT_THAT(captured->Contents(), HasSubstr("[INFO]  to the swapped writer\n"));
}

// A tag counts only at the very start of the line and needs no blank after it. When it is taken,
// the white space around the message goes as well; otherwise the line keeps its leading blanks and
// loses only the trailing ones.
TEST(StandardLoggerTest, InfersLevels) {
  struct Case {
    std::string line;
    bool infer;
    std::string level;
    std::string message;
  } cases[] = {
      {"[WARN] careful", true, "warn", "careful"},
      {"[WARN]", true, "warn", ""},
      {"[ERR]word", true, "error", "word"},
      {"[ERROR]  spaced  \n", true, "error", "spaced"},
      {"[DEBUG] d", true, "debug", "d"},
      {"[TRACE] t", true, "trace", "t"},
      {"[INFO] i", true, "info", "i"},
      {"  [WARN] indented", true, "info", "  [WARN] indented"},
      {"[WARN] not inferred\t\n", false, "info", "[WARN] not inferred"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    // Threshold Trace, so that lines inferred as trace or debug are not dropped.
    Captured c({.Level = Level::Trace, .JSONFormat = true, .IncludeLocation = true});
    auto std_logger = c.logger->StandardLogger({.InferLevels = tc.infer});
    std_logger->Print(tc.line);
    json j = c.Json();
    EXPECT_EQ(j["@level"], tc.level);
    EXPECT_EQ(j["@message"], tc.message);
    // Absent even though IncludeLocation is on.
    EXPECT_FALSE(j.contains("@caller"));
  }
}

// Mistakes in the arguments are reported inside the text and do not fail: a missing one gives
// "%!d(MISSING)", a surplus one "%!(EXTRA ...)" and a wrong type names the type and value. 'A' + 0
// promotes the character to int, so that %c receives a number.
TEST(FormatTest, Verbs) {
  struct Case {
    Format format;
    std::string want;
  } cases[] = {
      {Format("%d|%5d|%-4d|%05d|%x|%X|%o|%b", 42, 42, 42, 42, 255, 255, 8, 5),
       "42|   42|42  |00042|ff|FF|10|101"},
      {Format("%s|%q|%v|%10s|%-3s|%.2s", "a b", "q\"\n", "v", "right", "l", "trunc"),
       "a b|\"q\\\"\\n\"|v|     right|l  |tr"},
      {Format("%.2f|%e|%g|%v|%g|%v", 3.14159, 1234.5, 1e21, 0.000001, 100000.0, 1e6),
       "3.14|1.234500e+03|1e+21|1e-06|100000|1e+06"},
      {Format("%t|%v|%s", false, nullptr, fault::New("err text")), "false|<nil>|err text"},
      {Format("%d%%", 50), "50%"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, "extra"), "1%!(EXTRA string=extra)"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("%c%c", 'A' + 0, 0x263A), "A\u263A"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.format.format());
    EXPECT_EQ(tc.format.Render(), tc.want);
  }
}

TEST(StacktraceTest, CapturesFrames) {
  CapturedStacktrace trace = Stacktrace();
  EXPECT_FALSE(trace.text.empty());
  // The text form puts a trace below its line as it stands, so this newline is what ends the
  // output there.
  EXPECT_EQ(trace.text.back(), '\n');
}

}  // namespace
}  // namespace logging
