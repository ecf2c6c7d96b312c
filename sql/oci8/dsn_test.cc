/*
 * Checks the parsing of connection strings, the zone lookups and the placeholder rewriting. The
 * parser tests are mostly tables: each row holds an input and either the exact error text or the
 * expected fields, and a loop runs ParseDSN on it under a trace that names the input. Other tests
 * change environment variables of the process, which ParseDSN and the zone functions read, and put
 * them back or unset them at the end. The zone tests also need the system's zone database to be
 * installed.
 */
#include "sql/oci8/dsn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "oci/oci_api.h"
#include "sql/oci8/zone.h"

namespace oci8 {
namespace {

// One row of the credentials table. A row with an error leaves the other fields at their defaults,
// since the loop does not look at them.
struct Case {
  const char* dsn;
  const char* error;  // nullptr: parses
  const char* user = "";
  const char* password = "";
  const char* connect = "";
  // True only where user, password and connect identifier are all empty: "/@" qualifies, "/@db"
  // does not.
  bool external = false;
};

// Covers how the string is cut and decoded. In "us@er/pa:ss/w@rd@db/X" the last "@" leaves "db/X"
// as the connect identifier, and the first "/" then ends the user "us@er", so the password keeps
// its own ":", "/" and "@".
TEST(ParseDSNTest, CredentialsAndConnectIdentifier) {
  const Case cases[] = {
      {"", "empty dsn"},
      {"scott/tiger@db:1521/ORCL", nullptr, "scott", "tiger", "db:1521/ORCL"},
      {"oracle://scott:tiger@db:1521/ORCL", nullptr, "scott", "tiger", "db:1521/ORCL"},
      // the last "@" splits, the first ":" or "/" cuts the credentials
      {"us@er/pa:ss/w@rd@db/X", nullptr, "us@er", "pa:ss/w@rd", "db/X"},
      {"user:pa/ss@db", nullptr, "user", "pa/ss", "db"},
      {"scott@db", nullptr, "scott", "", "db"},
      {"db.example.com/SVC", nullptr, "", "", "db.example.com/SVC"},
      {"@", nullptr, "", "", "", true},
      {"/@", nullptr, "", "", "", true},
      {"oracle://", nullptr, "", "", "", true},
      {"?as=sysdba", nullptr, "", "", "", true},
      {"/@db", nullptr, "", "", "db"},
      // percent-decoding: "+" stays "+"
      {"sc%6Ftt/p%40ss+w%2Fd@db%3A1", nullptr, "scott", "p@ss+w/d", "db:1"},
      {"scott/pa%zzss@db", "invalid URL escape \"%zz\""},
      {"scott/pass%4@db", "invalid URL escape \"%4\""},
      {"scott/pass%@db", "invalid URL escape \"%\""},
      {"sc%g1/x@db", "invalid URL escape \"%g1\""},
      {"scott/x@db%2", "invalid URL escape \"%2\""},
      // the last "?" splits off the options
      {"scott/pa?ss@db?x=1?as=sysdba", nullptr, "scott", "pa?ss", "db?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    if (c.error) {
      // An ASSERT leaves the whole test, so error() is not read from a successful result; the rows
      // after a failing one are then not run.
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->username, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->connect, c.connect);
    EXPECT_EQ(d->external_auth, c.external);
  }
}

// Each row is appended to the same valid credentials, so a failure can only come from the options.
// The error rows pin the full text, including the offending value after decoding: "sys+dba" is
// reported as "sys dba".
TEST(ParseDSNTest, OptionsAndTheirErrors) {
  struct OptionCase {
    const char* options;
    const char* error;
    // Null in the error rows; the loop moves on before it would call it.
    std::function<void(const DSN&)> check;
  };
  const OptionCase cases[] = {
      {"", nullptr,
       [](const DSN& d) {
         // With no options given, these are the default member values of DSN.
         EXPECT_EQ(d.session_mode, 0u);
         EXPECT_EQ(d.location, LocationKind::kLocal);
         EXPECT_EQ(d.isolation, Isolation::kClientDefault);
         EXPECT_FALSE(d.question_placeholders);
         EXPECT_EQ(d.prefetch_rows, 0u);
         EXPECT_EQ(d.prefetch_memory, 4096u);
       }},
      {"as=sysdba", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSDBA); }},
      {"as=SYSDBA", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSDBA); }},
      {"as=sysoper", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSOPER); }},
      {"as=SYSOPER", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSOPER); }},
      {"as=sysasm", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSASM); }},
      {"as=SYSASM", nullptr, [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSASM); }},
      {"as=SysDba", "Invalid as: SysDba", nullptr},
      {"as=", "Invalid as: ", nullptr},
      {"as", "Invalid as: ", nullptr},
      // the first value of a repeated key counts
      {"as=sysdba&as=bogus", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSDBA); }},
      // a piece with a malformed escape is skipped; "+" is a space in options
      {"as=%zz&as=sysoper", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.session_mode, oci::OCI_SYSOPER); }},
      {"as=sys+dba", "Invalid as: sys dba", nullptr},
      {"loc=", nullptr, [](const DSN& d) { EXPECT_EQ(d.location, LocationKind::kUTC); }},
      {"loc=UTC", nullptr, [](const DSN& d) { EXPECT_EQ(d.location, LocationKind::kUTC); }},
      {"loc=Local", nullptr, [](const DSN& d) { EXPECT_EQ(d.location, LocationKind::kLocal); }},
      {"loc=Europe%2FBerlin", nullptr,
       [](const DSN& d) {
         // The name is compared in its decoded form, "%2F" having become "/".
         EXPECT_EQ(d.location, LocationKind::kNamed);
         EXPECT_EQ(d.location_name, "Europe/Berlin");
       }},
      {"loc=Mars/Olympus", "Invalid loc: Mars/Olympus: unknown time zone Mars/Olympus", nullptr},
      {"loc=../etc/passwd", "Invalid loc: ../etc/passwd: a time zone name may not be a path",
       nullptr},
      {"loc=/etc/passwd", "Invalid loc: /etc/passwd: a time zone name may not be a path", nullptr},
      {"loc=Europe", "Invalid loc: Europe: unknown time zone Europe", nullptr},
      {"isolation=READONLY", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.isolation, Isolation::kReadOnly); }},
      {"isolation=SERIALIZABLE", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.isolation, Isolation::kSerializable); }},
      {"isolation=DEFAULT", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.isolation, Isolation::kNoStart); }},
      {"isolation=readonly", "Invalid isolation: readonly", nullptr},
      {"questionph=true", nullptr, [](const DSN& d) { EXPECT_TRUE(d.question_placeholders); }},
      {"questionph=T", nullptr, [](const DSN& d) { EXPECT_TRUE(d.question_placeholders); }},
      {"questionph=1", nullptr, [](const DSN& d) { EXPECT_TRUE(d.question_placeholders); }},
      {"questionph=False", nullptr, [](const DSN& d) { EXPECT_FALSE(d.question_placeholders); }},
      {"questionph=yes", "Invalid questionpm: yes", nullptr},
      {"questionph=", "Invalid questionpm: ", nullptr},
      {"prefetch_rows=100;prefetch_memory=0", nullptr,
       [](const DSN& d) {
         // Both values arrive, which shows that ";" separates options just as "&" does, and that
         // an explicit 0 replaces the default of 4096.
         EXPECT_EQ(d.prefetch_rows, 100u);
         EXPECT_EQ(d.prefetch_memory, 0u);
       }},
      {"prefetch_rows=4294967295", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.prefetch_rows, 4294967295u); }},
      {"prefetch_rows=4294967296", "invalid prefetch_rows: 4294967296", nullptr},
      {"prefetch_rows=-1", "invalid prefetch_rows: -1", nullptr},
      {"prefetch_rows=", "invalid prefetch_rows: ", nullptr},
      {"prefetch_memory=1k", "invalid prefetch_memory: 1k", nullptr},
      {"unknown=1&&;", nullptr, [](const DSN&) {}},
      {"", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(60000)); }},
      {"call_timeout=30", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(30000)); }},
      {"call_timeout=1m30s", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(90000)); }},
      {"call_timeout=250ms", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(250)); }},
      {"call_timeout=1500us", nullptr,  // rounded up to whole milliseconds
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(2)); }},
      {"call_timeout=0", nullptr,
       [](const DSN& d) { EXPECT_EQ(d.call_timeout, std::chrono::milliseconds(0)); }},
      {"call_timeout=", "invalid call_timeout: ", nullptr},
      {"call_timeout=-1s", "invalid call_timeout: -1s", nullptr},
      {"call_timeout=soon", "invalid call_timeout: soon", nullptr},
      {"call_timeout=50d", "invalid call_timeout: 50d", nullptr},
      {"call_timeout=1200h", "invalid call_timeout: 1200h", nullptr},  // beyond 32-bit ms
  };
  for (const OptionCase& c : cases) {
    // The empty option text gives a string that ends in "?", which must parse like one without
    // options.
    std::string dsn = std::string("scott/tiger@db?") + c.options;
    SCOPED_TRACE(dsn);
    auto d = ParseDSN(dsn);
    if (c.error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Text();
    c.check(*d);
  }
}

// Builds a small zone directory and points ZONEINFO at it, to show that a zone is recognized by
// its content and not just by the existence of a file.
TEST(ParseDSNTest, ZoneDatabaseFromZoneinfo) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that go on at the same time out of each other's directory.
  fs::path dir = fs::path(testing::TempDir()) / ("zoneinfo-" + std::to_string(getpid()));
  fs::create_directories(dir / "Test");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // ParseDSN reads it. Only the first four bytes matter here; the rest need not be valid zone
  // data.
  std::ofstream(dir / "Test" / "Zone") << "TZif2 rest of a zone file";
  std::ofstream(dir / "Test" / "NotAZone") << "hello";
  // Holds for the whole process, so it is unset below before the directory is removed.
  setenv("ZONEINFO", dir.c_str(), 1);
  EXPECT_TRUE(ParseDSN("u/p@db?loc=Test/Zone").ok());
  EXPECT_EQ(ParseDSN("u/p@db?loc=Test/NotAZone").error().Text(),
            "Invalid loc: Test/NotAZone: unknown time zone Test/NotAZone");
  EXPECT_TRUE(ParseDSN("u/p@db?loc=Asia/Tokyo").ok());  // the system's database still counts
  unsetenv("ZONEINFO");
  fs::remove_all(dir);
}

// Looks up offsets by wall clock time, not by UTC. For Berlin, 1714953600 is midnight as the local
// clock shows it; the offset of 7200 puts the same moment at 1714946400 in UTC. Offsets are
// seconds east of Greenwich, so New York is negative and Kolkata, at five and a half hours, is
// 19800.
TEST(ZoneOffsetTest, WallClockTimesOfTheZoneDatabase) {
  struct Case {
    const char* zone;
    int64_t local;  // seconds since 1970 of the zone's wall clock
    int32_t offset;
  } cases[] = {
      {"Europe/Berlin", 1705320000, 3600},  // 2024-01-15 12:00, winter
      {"Europe/Berlin", 1714953600, 7200},  // 2024-05-06 00:00, summer
      {"America/New_York", 1714953600, -4 * 3600},
      {"Asia/Kolkata", 1714953600, 5 * 3600 + 1800},
      {"UTC", 1714953600, 0},
      {"Europe/Berlin", 4102444800, 3600},   // 2100-01-01: past the file's transitions
      {"Europe/Berlin", -2208988800, 3600},  // 1900-01-01: the zone's first standard time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.local));
    // The result is checked before it is read, so an unknown zone shows its error text.
    auto off = NamedZoneOffset(c.zone, c.local);
    ASSERT_TRUE(off.ok()) << off.error().Text();
    EXPECT_EQ(*off, c.offset);
  }
  EXPECT_EQ(NamedZoneOffset("Nowhere/Land", 0).error().Text(), "unknown time zone Nowhere/Land");
  // The process's zone as the C library knows it.
  const char* tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned; afterwards `tz` only
  // tells whether the variable was set.
  std::string saved = tz ? tz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library take up the changed TZ, both here and after the old value is back.
  tzset();
  EXPECT_EQ(LocalZoneOffset(1714953600), 5 * 3600 + 1800);
  if (tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}

// Tries each of the two variables alone, because either one is enough to turn utf8 off.
TEST(ParseDSNTest, CharacterSetFollowsTheLanguageSettings) {
  // Both are cleared first, so settings inherited from the shell cannot decide the first check.
  unsetenv("NLS_LANG");
  unsetenv("NLS_NCHAR");
  EXPECT_TRUE(ParseDSN("u/p@db")->utf8);
  setenv("NLS_LANG", "AMERICAN_AMERICA.WE8ISO8859P1", 1);
  EXPECT_FALSE(ParseDSN("u/p@db")->utf8);
  // Cleared again so that the next result comes from NLS_NCHAR alone.
  unsetenv("NLS_LANG");
  setenv("NLS_NCHAR", "", 1);
  EXPECT_FALSE(ParseDSN("u/p@db")->utf8);
  unsetenv("NLS_NCHAR");
}

// The first query numbers its placeholders from left to right. The second has a "?" in a literal,
// a quoted identifier and both kinds of comment; none of them uses up a number, so the last one
// becomes ":1".
TEST(QuestionToPositionalTest, RewritesOnlyOutsideQuotesAndComments) {
  EXPECT_EQ(QuestionToPositional("select a from t where b = ? and c = ?"),
            "select a from t where b = :1 and c = :2");
  EXPECT_EQ(QuestionToPositional("select '?', \"?\" -- ?\n from t /* ? */ where x = ?"),
            "select '?', \"?\" -- ?\n from t /* ? */ where x = :1");
}

}  // namespace
}  // namespace oci8
