/*
 * Exercises the connection string parser and its companions: the identifier handed to the attach
 * call, the zone lookups and the placeholder rewriting. Most tests walk a table of inputs and
 * compare either the whole error text or the parsed fields, so a change of wording in an error
 * breaks a row here. The parser and the zone functions read the process's environment, which
 * several tests change with setenv and put back or clear before they end. These tests therefore
 * depend on running one after another within a process, not on several threads.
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

// A row with an error gives only the first two members. The rest then keep their defaults and are
// not compared, because the loop moves on after checking the error text.
struct Case {
  const char* dsn;
  const char* error;  // nullptr: parses
  const char* user = "";
  const char* password = "";
  const char* connect = "";
  // True in the rows that expect both an empty user name and an empty password. A password alone
  // ("/tiger@db") is enough to leave it false.
  bool external = false;
};

TEST(ParseDSNTest, CredentialsAndConnectIdentifier) {
  // Splitting comes before decoding, so an escaped separator does not split: "p%40ss+w%2Fd"
  // becomes the password "p@ss+w/d". In "us@er/pa:ss/w@rd@db/X" the last "@" leaves
  // "us@er/pa:ss/w@rd", whose first separator is the "/" after "us@er". In the last row the final
  // "?" leaves "as=sysdba&y=2" as options. `as` is taken out, and "y=2" goes back behind "db?x=1"
  // with "&", since that identifier already has a "?".
  const Case cases[] = {
      {"", "empty dsn"},
      {"scott/tiger@db:1521/ORCL", nullptr, "scott", "tiger", "db:1521/ORCL"},
      {"oracle://scott:tiger@db:1521/ORCL", nullptr, "scott", "tiger", "db:1521/ORCL"},
      // the last "@" splits, the first ":" or "/" cuts the credentials
      {"us@er/pa:ss/w@rd@db/X", nullptr, "us@er", "pa:ss/w@rd", "db/X"},
      {"user:pa/ss@db", nullptr, "user", "pa/ss", "db"},
      {"scott@db", nullptr, "scott", "", "db"},
      {"@", nullptr, "", "", "", true},
      {"/@", nullptr, "", "", "", true},
      {"oracle://", nullptr, "", "", "", true},
      {"?as=sysdba", nullptr, "", "", "", true},
      // no user name and no password: external credentials (a wallet, Kerberos) for the
      // identifier
      {"/@db", nullptr, "", "", "db", true},
      {"@wallet_alias", nullptr, "", "", "wallet_alias", true},
      {"db.example.com/SVC", nullptr, "", "", "db.example.com/SVC", true},
      {"scott/@db", nullptr, "scott", "", "db"},
      {"/tiger@db", nullptr, "", "tiger", "db"},
      // percent-decoding: "+" stays "+"
      {"sc%6Ftt/p%40ss+w%2Fd@db%3A1", nullptr, "scott", "p@ss+w/d", "db:1"},
      // a malformed escape in a credential is named by where it is, never by its bytes
      {"scott/pa%zzss@db", "invalid URL escape in the password"},
      {"scott/pass%4@db", "invalid URL escape in the password"},
      {"scott/pass%@db", "invalid URL escape in the password"},
      {"scott/50%off@db", "invalid URL escape in the password"},
      {"sc%g1/x@db", "invalid URL escape in the user name"},
      {"scott/x@db%2", "invalid URL escape \"%2\" in the connect identifier"},
      // the last "?" splits off the options; what is not the driver's stays on the identifier
      {"scott/pa?ss@db?x=1?as=sysdba", nullptr, "scott", "pa?ss", "db?x=1"},
      {"scott/pa?ss@db?x=1?as=sysdba&y=2", nullptr, "scott", "pa?ss", "db?x=1&y=2"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same assertion lines.
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    if (c.error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test on failure, so the lines below never read a
    // value from a failed result.
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->username, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->connect, c.connect);
    EXPECT_EQ(d->external_auth, c.external);
  }
}

TEST(ParseDSNTest, OptionsAndTheirErrors) {
  struct OptionCase {
    const char* options;
    const char* error;
    // Left empty in the rows that expect an error. Calling an empty std::function throws, so the
    // loop must move on before it reaches the call.
    std::function<void(const DSN&)> check;
  };
  // Some limits the rows pin down: a missing `loc` means local time but an empty one means UTC;
  // `as` is accepted in all lower or all upper case, not mixed; a key without "=" has an empty
  // value. "Europe" is a directory of the zone database, so it exists there without being a zone.
  // 4294967295 is the largest unsigned 32-bit number, and one more is refused. 1500us is 1.5 ms
  // and rounds up to 2, while 1200h is 4320000000 ms and no longer fits.
  const OptionCase cases[] = {
      {"", nullptr,
       [](const DSN& d) {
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
    // The part before the "?" is valid and stays the same, so an error can only come from the
    // options. The empty row yields "scott/tiger@db?", which must parse to the defaults.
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

// An option's value or key is shown in its error up to 1 KiB, marked where it is cut.
TEST(ParseDSNTest, ErrorsShowAtMostAKibibyteOfAnInput) {
  // 102400 bytes, a hundred times what an error may show. The letter is no digit and starts no
  // accepted value, so each option below refuses it.
  const std::string huge(size_t{100} * 1024, 'M');
  // The number in the mark is the length of the whole value, not of the part left out.
  const std::string shown = std::string(1024, 'M') + "...[cut: 102400 bytes in all]";
  // The `loc` error holds the value twice, once from the option and once from the zone lookup, and
  // each copy has to be cut separately.
  const struct {
    std::string option;
    std::string error;
  } cases[] = {
      {"loc=" + huge, "Invalid loc: " + shown + ": unknown time zone " + shown},
      {"as=" + huge, "Invalid as: " + shown},
      {"prefetch_rows=" + huge, "invalid prefetch_rows: " + shown},
      {"isolation=" + huge, "Invalid isolation: " + shown},
  };
  for (const auto& c : cases) {
    // The first 20 characters are enough to tell the option; the whole string would put 100 KiB
    // into a failure message.
    SCOPED_TRACE(c.option.substr(0, 20));
    auto d = ParseDSN("u/p@db?" + c.option);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST(ParseDSNTest, ParametersOtherThanTheDriversStayOnTheIdentifierInOrder) {
  struct IdCase {
    const char* dsn;
    const char* error;  // nullptr: parses
    const char* connect = "";
    // The default fits the rows whose identifier has a "/", ":" or ","; the others name their
    // kind.
    ConnectKind kind = ConnectKind::kEasyConnect;
  };
  const char* const kDescriptor =
      "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=X)))";
  // The table holds bare char pointers, so the composed strings need names and must outlive the
  // loop. The c_str() of a temporary would dangle as soon as the table was built.
  const std::string descriptor_dsn = std::string("u/p@") + kDescriptor;
  const std::string descriptor_with_options = descriptor_dsn + "?as=sysdba&call_timeout=5s";
  const std::string descriptor_with_parameter = descriptor_dsn + "?expire_time=2";
  const std::string descriptor_with_misspelling = descriptor_dsn + "?questionpf=true";
  // In the row with "as=sysdba&expire_time=2;call_timeout=5s&SDU=8192&loc=UTC", the three driver
  // options drop out and the other two are joined again by "&", whatever separated them before.
  // "%2Fw" stays escaped, because kept parameters are passed on as written. Driver keys match in
  // exact case, so "AS" is refused although it differs from `as` in nothing but case. On a
  // descriptor the misspelling is reported ahead of the general refusal of parameters, as
  // "questionpf" shows.
  const IdCase cases[] = {
      {"u/p@db/ORCLPDB1?connect_timeout=10&wallet_location=/w&ssl_server_dn_match=true", nullptr,
       "db/ORCLPDB1?connect_timeout=10&wallet_location=/w&ssl_server_dn_match=true"},
      // the driver's options are taken out wherever they stand; ";" separates like "&"
      {"u/p@db/X?as=sysdba&expire_time=2;call_timeout=5s&SDU=8192&loc=UTC", nullptr,
       "db/X?expire_time=2&SDU=8192"},
      {"u/p@db/X?as=sysdba", nullptr, "db/X"},
      {"u/p@tcps://db:2484/X?wallet_location=%2Fw", nullptr,
       "tcps://db:2484/X?wallet_location=%2Fw"},
      {"u/p@db1,db2:1521/X", nullptr, "db1,db2:1521/X"},
      {"u/p@[::1]:1521/X", nullptr, "[::1]:1521/X"},
      // a bare name is a net service name (an alias) to the client, or a host of its own
      {"u/p@ORCL", nullptr, "ORCL", ConnectKind::kAlias},
      {"u/p@ORCL?as=sysdba", nullptr, "ORCL", ConnectKind::kAlias},
      {"u/p@", nullptr, "", ConnectKind::kNone},
      {descriptor_dsn.c_str(), nullptr, kDescriptor, ConnectKind::kDescriptor},
      {descriptor_with_options.c_str(), nullptr, kDescriptor, ConnectKind::kDescriptor},
      // a descriptor carries no Easy Connect parameters
      {descriptor_with_parameter.c_str(),
       "unknown option \"expire_time\": a connect descriptor takes no Easy Connect parameters"},
      // a misspelt option of the driver is refused, wherever it would have gone
      {"u/p@db/X?call_timout=5s",
       "unknown option \"call_timout\" (did you mean \"call_timeout\"?)"},
      {"u/p@db/X?calltimeout=5s",
       "unknown option \"calltimeout\" (did you mean \"call_timeout\"?)"},
      {"u/p@db/X?isolaton=READONLY", "unknown option \"isolaton\" (did you mean \"isolation\"?)"},
      {"u/p@db/X?prefetch_row=10",
       "unknown option \"prefetch_row\" (did you mean \"prefetch_rows\"?)"},
      {"u/p@db/X?Prefetch_Memory=10",
       "unknown option \"Prefetch_Memory\" (did you mean \"prefetch_memory\"?)"},
      {"u/p@db/X?AS=sysdba", "unknown option \"AS\" (did you mean \"as\"?)"},
      {"u/p@db/X?lc=UTC", "unknown option \"lc\" (did you mean \"loc\"?)"},
      {descriptor_with_misspelling.c_str(),
       "unknown option \"questionpf\" (did you mean \"questionph\"?)"},
      // Easy Connect's own parameters never read as misspellings, in either case
      {"u/p@db/X?SDU=8192&sdu=8192&RETRY_COUNT=3&retry_delay=1&ENABLE=broken&FAILOVER=on", nullptr,
       "db/X?SDU=8192&sdu=8192&RETRY_COUNT=3&retry_delay=1&ENABLE=broken&FAILOVER=on"},
      {"u/p@db/X?CONNECT_TIMEOUT=10&transport_connect_timeout=3&expire_time=2", nullptr,
       "db/X?CONNECT_TIMEOUT=10&transport_connect_timeout=3&expire_time=2"},
      // further from every option of the driver: the client's to judge
      {"u/p@db/X?pooling=true", nullptr, "db/X?pooling=true"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    if (c.error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->connect, c.connect);
    EXPECT_EQ(d->connect_kind, c.kind);
  }
  // The options taken out still count.
  auto d = ParseDSN("u/p@db/X?as=sysdba&expire_time=2;call_timeout=5s&loc=UTC");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->session_mode, oci::OCI_SYSDBA);
  // The field is in milliseconds; chrono converts both sides to a common unit, so 5000 ms equals 5
  // s.
  EXPECT_EQ(d->call_timeout, std::chrono::seconds(5));
  EXPECT_EQ(d->location, LocationKind::kUTC);
}

// The added parameter follows "?" on an identifier without parameters and "&" on one that has
// some. Names are compared whole and without regard to case: CONNECT_TIMEOUT=10 stops the
// addition, transport_connect_timeout=1 does not. In a descriptor the clause goes directly after
// the "=" of each DESCRIPTION, ahead of any space there, and a DESCRIPTION_LIST gets none of its
// own. Descriptors get it even when `easy_connect_plus` is false, since that flag concerns only
// Easy Connect parameters.
TEST(ConnectIdentifierTest, ConnectTimeoutAddedWhereNoneIsSetAndOneFits) {
  struct TimeoutCase {
    const char* dsn;
    bool easy_connect_plus;  // a client of 19c or later
    const char* attach;      // the identifier given to OCIServerAttach
  } cases[] = {
      {"u/p@db:1521/X", true, "db:1521/X?connect_timeout=3"},
      {"u/p@db:1521/X?expire_time=2&as=sysdba", true, "db:1521/X?expire_time=2&connect_timeout=3"},
      {"u/p@db:1521/X?CONNECT_TIMEOUT=10", true, "db:1521/X?CONNECT_TIMEOUT=10"},
      {"u/p@db:1521/X?transport_connect_timeout=1", true,
       "db:1521/X?transport_connect_timeout=1&connect_timeout=3"},
      // clients before 19c read no Easy Connect parameters
      {"u/p@db:1521/X", false, "db:1521/X"},
      // an alias names its descriptor in tnsnames.ora (or a directory): nothing to add to
      {"u/p@ORCL", true, "ORCL"},
      {"/@", true, ""},
      {"u/"
       "p@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=X))"
       ")",
       false,
       "(DESCRIPTION=(CONNECT_TIMEOUT=3)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))"
       "(CONNECT_DATA=(SERVICE_NAME=X)))"},
      {"u/p@( description = (ADDRESS=(HOST=db))(TRANSPORT_CONNECT_TIMEOUT=2))", true,
       "( description =(CONNECT_TIMEOUT=3) (ADDRESS=(HOST=db))(TRANSPORT_CONNECT_TIMEOUT=2))"},
      {"u/p@(DESCRIPTION=( connect_timeout = 5)(ADDRESS=(HOST=db)))", true,
       "(DESCRIPTION=( connect_timeout = 5)(ADDRESS=(HOST=db)))"},
      {"u/p@(DESCRIPTION_LIST=(DESCRIPTION=(ADDRESS=(HOST=a)))(DESCRIPTION=(ADDRESS=(HOST=b))))",
       true,
       "(DESCRIPTION_LIST=(DESCRIPTION=(CONNECT_TIMEOUT=3)(ADDRESS=(HOST=a)))"
       "(DESCRIPTION=(CONNECT_TIMEOUT=3)(ADDRESS=(HOST=b))))"},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(AttachIdentifier(*d, std::chrono::seconds(3), c.easy_connect_plus), c.attach);
  }
}

TEST(ParseDSNTest, ZoneDatabaseFromZoneinfo) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that share a temporary directory from removing each other's
  // files.
  fs::path dir = fs::path(testing::TempDir()) / ("zoneinfo-" + std::to_string(getpid()));
  fs::create_directories(dir / "Test");
  // The "TZif" signature at the start is enough for the check to accept the file; what follows is
  // no real zone data. The stream is a temporary, so the file is flushed and closed at the end of
  // this statement, before the parser looks for it.
  std::ofstream(dir / "Test" / "Zone") << "TZif2 rest of a zone file";
  std::ofstream(dir / "Test" / "NotAZone") << "hello";
  setenv("ZONEINFO", dir.c_str(), 1);
  EXPECT_TRUE(ParseDSN("u/p@db?loc=Test/Zone").ok());
  EXPECT_EQ(ParseDSN("u/p@db?loc=Test/NotAZone").error().Text(),
            "Invalid loc: Test/NotAZone: unknown time zone Test/NotAZone");
  EXPECT_TRUE(ParseDSN("u/p@db?loc=Asia/Tokyo").ok());  // the system's database still counts
  // Later tests must look zones up in the system's database again, not in a directory that is
  // about to go. The checks above are EXPECTs, which continue after a failure, so this cleanup is
  // still reached.
  unsetenv("ZONEINFO");
  fs::remove_all(dir);
}

TEST(ZoneOffsetTest, WallClockTimesOfTheZoneDatabase) {
  // Hides the outer Case within this test. `offset` is in seconds east of UTC, and `local` is the
  // clock reading counted as if it were UTC. For Berlin, 1714953600 with offset 7200 therefore
  // stands for the instant 1714946400.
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
    auto off = NamedZoneOffset(c.zone, c.local);
    ASSERT_TRUE(off.ok()) << off.error().Text();
    EXPECT_EQ(*off, c.offset);
  }
  // The lookup gives the bare reason; the "Invalid loc: ..." in front of it appears only in errors
  // from ParseDSN.
  EXPECT_EQ(NamedZoneOffset("Nowhere/Land", 0).error().Text(), "unknown time zone Nowhere/Land");
  // The process's zone as the C library knows it.
  const char* tz = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned. Afterwards `tz` serves
  // only to tell whether the variable was set.
  std::string saved = tz ? tz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // The C library keeps its own zone state, and tzset makes it read the changed TZ.
  tzset();
  EXPECT_EQ(LocalZoneOffset(1714953600), 5 * 3600 + 1800);
  if (tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ must not come back as an empty one: unset means the system's default zone, while
    // empty commonly means UTC.
    unsetenv("TZ");
  }
  tzset();
}

TEST(ParseDSNTest, CharacterSetFollowsTheLanguageSettings) {
  // Both variables are cleared first, so that settings of the shell running the test cannot decide
  // the result.
  unsetenv("NLS_LANG");
  unsetenv("NLS_NCHAR");
  EXPECT_TRUE(ParseDSN("u/p@db")->utf8);
  setenv("NLS_LANG", "AMERICAN_AMERICA.WE8ISO8859P1", 1);
  EXPECT_FALSE(ParseDSN("u/p@db")->utf8);
  // Cleared before the next case so that only NLS_NCHAR can turn `utf8` off there.
  unsetenv("NLS_LANG");
  // Set but empty still counts as set, so the test is for presence and not for content.
  setenv("NLS_NCHAR", "", 1);
  EXPECT_FALSE(ParseDSN("u/p@db")->utf8);
  unsetenv("NLS_NCHAR");
}

TEST(QuestionToPositionalTest, RewritesOnlyOutsideQuotesAndComments) {
  EXPECT_EQ(QuestionToPositional("select a from t where b = ? and c = ?"),
            "select a from t where b = :1 and c = :2");
  // Four of the five question marks are inside a literal, a quoted identifier, a line comment and
  // a block comment. Skipped ones use up no number, so the last becomes ":1". The line comment has
  // to end at the newline, or the rest of the query would be skipped with it.
  EXPECT_EQ(QuestionToPositional("select '?', \"?\" -- ?\n from t /* ? */ where x = ?"),
            "select '?', \"?\" -- ?\n from t /* ? */ where x = :1");
}

}  // namespace
}  // namespace oci8
