/*
 * Checks the SQL producer's user names, passwords and expiration texts, largely through tables of
 * settings and expected results. The random characters cannot be predicted, so the tests check
 * their number and alphabet, and the time in a name is compared with readings of the clock.
 * Failures are forced by swapping the random source for one that returns an error; a guard object
 * puts the former source back when its test ends.
 */
#include "dbhelper/credsutil/credsutil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "helper/base62/base62.h"
#include "helper/randbytes/randbytes.h"

namespace credsutil {
namespace {

// True for an empty string as well, so the callers also check the length; otherwise a missing
// random part would pass.
bool AllAlnum(std::string_view s) {
  for (char c : s) {
    // `std::isalnum` is undefined for negative values other than EOF, and a signed char gives such
    // values for bytes from 0x80 up.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Replaces the OS source by one that fails, for the lifetime of the object.
class FailingSource {
 public:
  // The setter returns the source it replaces, so one call installs the failing source and yields
  // the one to restore.
  FailingSource()
      : previous_(randbytes::SetRandomSourceForTesting(
            [](uint8_t*, size_t) { return fault::New("no entropy"); })) {}
  ~FailingSource() { randbytes::SetRandomSourceForTesting(previous_); }

 private:
  randbytes::RandomSource previous_;
};

// The limit counts bytes from the front, so the end of the name is lost first. In the first row
// "v_token_readonly_" takes 17 of 30 bytes, which leaves 13 random characters and no time. A
// display or role that is empty or left out takes its separator with it, hence the bare "v_".
TEST(GenerateUsernameTest, PiecesAndCuts) {
  const struct {
    const char* name;
    int display_len, role_len, username_len;
    const char* display;
    const char* role;
    const char* prefix;  // what precedes the 20 random characters
    size_t random_kept;  // how many of them survive the cut
    bool has_time;       // whether (part of) the time follows
  } cases[] = {
      {"cut removes the time", 8, 8, 30, "token", "readonly-role", "v_token_readonly_", 13, false},
      {"empty names", 8, 8, 30, "", "", "v_", 20, true},
      {"display left out", -1, 8, 0, "token", "role", "v_role_", 20, true},
      {"display whole with 0", 0, 0, 0, "a-long-display", "r", "v_a-long-display_r_", 20, true},
      {"negative but not -1 keeps all", -5, 3, 0, "disp", "rolename", "v_disp_rol_", 20, true},
      {"role left out", 4, -1, 0, "display", "role", "v_disp_", 20, true},
      {"cut inside the random part", 0, 0, 10, "", "", "v_", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLCredentialsProducer producer;
    producer.DisplayNameLen = c.display_len;
    producer.RoleNameLen = c.role_len;
    producer.UsernameLen = c.username_len;
    producer.Separator = "_";
    // Read on both sides of the call because the second may turn over in between.
    const int64_t before = timeutil::Time::Now().unix_seconds;
    auto got = producer.GenerateUsername({c.display, c.role});
    const int64_t after = timeutil::Time::Now().unix_seconds;
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const std::string& name = *got;
    if (c.username_len > 0) {
      EXPECT_LE(name.size(), static_cast<size_t>(c.username_len));
    }
    // A reverse search from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    const std::string rest = name.substr(std::string(c.prefix).size());
    const std::string random = rest.substr(0, c.random_kept);
    EXPECT_EQ(random.size(), c.random_kept);
    EXPECT_TRUE(AllAlnum(random)) << name;
    std::string tail = rest.substr(c.random_kept);
    if (!c.has_time) {
      EXPECT_EQ(tail, "") << name;
      continue;
    }
    ASSERT_EQ(tail.rfind('_', 0), 0u) << name;
    tail.erase(0, 1);
    // The time (or its first digits under a cut) lies between the two readings of the clock.
    const std::string lo = std::to_string(before), hi = std::to_string(after);
    // Digit strings of equal length sort like their numbers, so the same comparison serves a whole
    // time and one cut short.
    EXPECT_TRUE(lo.substr(0, tail.size()) <= tail && tail <= hi.substr(0, tail.size())) << name;
    // The comparison above would accept even an empty tail; without a limit the time must have its
    // full length.
    if (c.username_len == 0) {
      EXPECT_EQ(tail.size(), lo.size());
    }
  }
}

TEST(GenerateUsernameTest, EmptyNamesWithCutKeepSevenDigitsOfTime) {
  SQLCredentialsProducer producer;
  producer.DisplayNameLen = 8;
  producer.RoleNameLen = 8;
  producer.UsernameLen = 30;
  producer.Separator = "_";
  auto got = producer.GenerateUsername({});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 30u);  // "v_" + 20 + "_" + 7 digits
  EXPECT_EQ((*got)[22], '_');
  // The first seven of ten digits change once in 1000 seconds, so a clock read after the call can
  // stand for the one in the name.
  EXPECT_EQ(got->substr(23, 7), std::to_string(timeutil::Time::Now().unix_seconds).substr(0, 7));
}

// The limit counts bytes and "é" takes two: 2 keeps it whole, 3 adds the "t", and 4 ends after the
// first byte of the second "é".
TEST(GenerateUsernameTest, CutMaySplitAMultiByteCharacter) {
  SQLCredentialsProducer producer;
  producer.DisplayNameLen = 2;
  producer.Separator = "-";
  auto got = producer.GenerateUsername({"\xC3\xA9t\xC3\xA9", ""});  // "été"
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->substr(0, 5), "v-\xC3\xA9-");
  producer.DisplayNameLen = 3;
  got = producer.GenerateUsername({"\xC3\xA9t\xC3\xA9", ""});
  EXPECT_EQ(got->substr(0, 6), "v-\xC3\xA9t-");
  producer.DisplayNameLen = 4;
  got = producer.GenerateUsername({"\xC3\xA9t\xC3\xA9", ""});
  EXPECT_EQ(got->substr(0, 7), "v-\xC3\xA9t\xC3-");  // a partial byte stays
}

TEST(GenerateUsernameTest, TwoNamesDiffer) {
  SQLCredentialsProducer producer;
  producer.Separator = "_";
  // Names made within the same second share their time, so the random part has to tell them apart.
  EXPECT_NE(*producer.GenerateUsername({"a", "b"}), *producer.GenerateUsername({"a", "b"}));
}

TEST(GeneratePasswordTest, PrefixAndLength) {
  SQLCredentialsProducer producer;
  for (int i = 0; i < 50; ++i) {
    auto got = producer.GeneratePassword();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 20u);
    EXPECT_EQ(got->substr(0, 4), "A1a-");
    EXPECT_TRUE(AllAlnum(got->substr(4))) << *got;
  }
}

TEST(RandomAlphaNumericTest, Lengths) {
  EXPECT_EQ(RandomAlphaNumeric(9, false).error().Text(), "minimum length of 10 is required");
  EXPECT_EQ(RandomAlphaNumeric(-1, true).error().Text(), "minimum length of 10 is required");
  // The prefix counts towards the length: of these ten characters, six are random.
  auto ten = RandomAlphaNumeric(10, true);
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->substr(0, 4), "A1a-");
  auto plain = RandomAlphaNumeric(10, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 10u);
  EXPECT_TRUE(AllAlnum(*plain));
}

TEST(RandomSourceFailureTest, SurfacesAndLeavesNoText) {
  FailingSource failing;
  SQLCredentialsProducer producer;
  producer.Separator = "_";
  const char* want = "failed to read random bytes: no entropy";
  auto name = producer.GenerateUsername({"d", "r"});
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().Text(), want);
  auto password = producer.GeneratePassword();
  ASSERT_FALSE(password.ok());
  EXPECT_EQ(password.error().Text(), want);
  EXPECT_EQ(RandomAlphaNumeric(12, false).error().Text(), want);
  // The expiration needs no randomness.
  EXPECT_TRUE(producer.GenerateExpiration(timeutil::Time::FromUnix(0)).ok());
}

// The offset can change the date: 09:05 less 9:30 is 23:35 on the day before. Seconds in an offset
// move the clock but are not printed in the zone, so 5:45:30 gives 14:50:30 and "+0545".
TEST(GenerateExpirationTest, LayoutInTheTimesOwnZone) {
  const struct {
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {1940922300, 0, 0, "2031-07-04 09:05:00+0000"},
      {1940922300, 999999999, 0, "2031-07-04 09:05:00+0000"},  // no fraction
      {1940922300, 0, 2 * 3600, "2031-07-04 11:05:00+0200"},
      {1940922300, 0, -(9 * 3600 + 30 * 60), "2031-07-03 23:35:00-0930"},
      {1940922300, 0, 5 * 3600 + 45 * 60 + 30, "2031-07-04 14:50:30+0545"},
      {0, 0, 0, "1970-01-01 00:00:00+0000"},
      {-1, 0, 0, "1969-12-31 23:59:59+0000"},
      {951782400, 0, 0, "2000-02-29 00:00:00+0000"},
      {timeutil::kZeroUnixSeconds, 0, 0, "0001-01-01 00:00:00+0000"},
      {253402300799, 0, 0, "9999-12-31 23:59:59+0000"},
  };
  SQLCredentialsProducer producer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got =
        producer.GenerateExpiration(timeutil::Time::FromUnix(c.unix_seconds, c.nanos, c.offset));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CredentialsProducerTest, UsableThroughTheInterface) {
  SQLCredentialsProducer sql;
  // The calls compile through this reference only while the interface declares the operations
  // const.
  const CredentialsProducer& producer = sql;
  EXPECT_EQ(*producer.GenerateExpiration(timeutil::Time::FromUnix(1940922300)),
            "2031-07-04 09:05:00+0000");
  EXPECT_EQ(producer.GenerateUsername({})->substr(0, 1), "v");
}

}  // namespace
}  // namespace credsutil
