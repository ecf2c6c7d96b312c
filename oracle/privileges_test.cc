// The check of the root account on what was read from the database: which privileges and
// views each configuration needs, what is refused before any statement runs, and the one
// message.
#include "oracle/privileges.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "helper/iox/writer.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"
#include "oracle/oracle.h"
#include "oracle/settings.h"
#include "oracle/testing/backend_fixture.h"
#include "sql/oci8/testing/standin_fixture.h"

namespace oracle {
namespace {

// A PDB-local root that holds exactly what the operations need, as the README's table grants.
RootEnvironment Complete() {
  RootEnvironment env;
  env.user = "TARVO";
  env.privileges_read = true;
  // With the two ADMIN OPTION sets below, this satisfies each test in LackedPrivileges under the
  // defaults, so taking one entry away yields one finding.
  env.privileges = {"CREATE SESSION", "CREATE USER", "ALTER USER", "DROP USER", "ALTER SYSTEM"};
  env.admin_privileges = {"CREATE SESSION"};
  env.admin_roles = {"CONNECT"};
  env.roles = {"CONNECT"};
  // Id 3 makes this a pluggable database: names without C## pass, and giving the root itself a C##
  // name brings up the rotation note.
  env.container = Container{"ORCLPDB1", 3};
  env.database_role = "PRIMARY";
  // Below 23, so the 30-byte password limit is in force unless a case changes the release.
  env.server_release = 19;
  env.cluster_sessions = env.local_sessions = true;
  return env;
}

// The struct's own defaults already ask for the most: sessions are disconnected, and lock, lookup
// and kill are built in. The sample name has no C##, which suits the pluggable database of
// Complete().
RootNeeds Defaults() {
  RootNeeds needs;
  needs.sample_username = "v_display_role_abcdefgh_1700000000";
  return needs;
}

// The baseline for the tests below: they change Complete() and count on the change being the one
// cause of what is then reported.
TEST(PrivilegeCheckTest, CompleteRootLacksNothing) {
  EXPECT_EQ(LackMessage(Complete(), Defaults()), "");
  EXPECT_FALSE(RefusalOf(Complete(), Defaults()));

  // The broad privileges stand in for the ADMIN OPTION grants.
  RootEnvironment broad = Complete();
  // Emptying both sets would produce two lacks, one for CREATE SESSION and one for CONNECT, if the
  // GRANT ANY privileges were not accepted in their place.
  broad.admin_privileges.clear();
  broad.admin_roles.clear();
  broad.privileges.insert({"GRANT ANY PRIVILEGE", "GRANT ANY ROLE"});
  EXPECT_EQ(LackMessage(broad, Defaults()), "");
}

// Applies each case alone to a fresh environment, then looks for its own text and for the absence
// of the texts of the other cases. A new case must therefore cause one finding, with a text that
// no other message contains.
TEST(PrivilegeCheckTest, MessageNamesEachMissingPrivilegeAndWhatNeedsIt) {
  struct Case {
    const char* name;
    std::function<void(RootEnvironment&)> take;
    std::string named;  // the part of the message that names it
  };
  const Case cases[] = {
      {"create user", [](RootEnvironment& e) { e.privileges.erase("CREATE USER"); },
       "CREATE USER (creates the users)"},
      {"drop user", [](RootEnvironment& e) { e.privileges.erase("DROP USER"); },
       "DROP USER (drops users at revocation and after a failed creation)"},
      {"alter user", [](RootEnvironment& e) { e.privileges.erase("ALTER USER"); },
       "ALTER USER (locks the account at revocation: disconnect_sessions=true)"},
      {"alter system", [](RootEnvironment& e) { e.privileges.erase("ALTER SYSTEM"); },
       "ALTER SYSTEM (kills sessions: disconnect_sessions=true)"},
      {"grant a privilege", [](RootEnvironment& e) { e.admin_privileges.clear(); },
       "GRANT ANY PRIVILEGE or CREATE SESSION WITH ADMIN OPTION (the sample creation statements "
       "grant CREATE SESSION, the default revocation statements revoke it)"},
      {"grant a role", [](RootEnvironment& e) { e.admin_roles.clear(); },
       "GRANT ANY ROLE or CONNECT WITH ADMIN OPTION (the sample creation statements grant "
       "CONNECT, the default revocation statements revoke it)"},
      {"no session view", [](RootEnvironment& e) { e.cluster_sessions = e.local_sessions = false; },
       "SELECT on SYS.GV_$SESSION, or SELECT ANY DICTIONARY, or SELECT_CATALOG_ROLE (finds the "
       "sessions to kill: disconnect_sessions=true)"},
      {"instance view only", [](RootEnvironment& e) { e.cluster_sessions = false; },
       "gv$session unreadable: sessions on other instances stay out of reach (grant SELECT on "
       "SYS.GV_$SESSION)"},
      {"root without container data",
       [](RootEnvironment& e) {
         // These three belong together. The C## name is usual for an account in the root, and
         // moving the container to CDB$ROOT keeps the rotation note away, which this name would
         // bring up in ORCLPDB1.
         e.user = "C##TARVO";
         e.container = Container{"CDB$ROOT", 1};
         e.all_container_data = false;
       },
       "in CDB$ROOT gv$session shows only the root's sessions: sessions in pluggable databases "
       "stay out of reach (ALTER USER C##TARVO SET CONTAINER_DATA=ALL CONTAINER=CURRENT)"},
      {"common root in a pluggable database", [](RootEnvironment& e) { e.user = "C##TARVO"; },
       "common user C##TARVO cannot change its password in pluggable database ORCLPDB1 "
       "(ORA-65066): rotate through CDB$ROOT's service"},
      {"privileges unreadable",
       [](RootEnvironment& e) {
         // The set is emptied too, to show that the flag is what counts: were the empty set
         // examined, four missing privileges would be listed and the check against the other cases
         // would fail.
         e.privileges_read = false;
         e.privileges.clear();
       },
       "its privileges could not be read (session_privs), so they are not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootEnvironment env = Complete();
    c.take(env);
    const std::string message = LackMessage(env, Defaults());
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    // rfind with position 0 tests for a prefix. The name is read after `take`, since some cases
    // change the user.
    EXPECT_EQ(message.rfind("root " + env.user, 0), 0u) << message;
    // Only what is missing is named.
    for (const Case& other : cases) {
      // Compared by address, as Case has no equality operator and its std::function member cannot
      // be compared.
      if (&other == &c) continue;
      EXPECT_EQ(message.find(other.named), std::string::npos) << message;
    }
  }
}

// Compares the whole text, which fixes what the search for parts leaves open: the order, the
// separators and the closing remark. ALTER SYSTEM comes first because LackedPrivileges tests it
// first, although it is removed second here; the unreadable gv$session follows the lacks as a note
// after "; ".
TEST(PrivilegeCheckTest, OneMessageForEverythingMissing) {
  RootEnvironment env = Complete();
  env.admin_roles.clear();
  env.privileges.erase("ALTER SYSTEM");
  env.cluster_sessions = false;
  EXPECT_EQ(LackMessage(env, Defaults()),
            "root TARVO lacks ALTER SYSTEM (kills sessions: disconnect_sessions=true), GRANT ANY "
            "ROLE or CONNECT WITH ADMIN OPTION (the sample creation statements grant CONNECT, the "
            "default revocation statements revoke it); gv$session unreadable: sessions on other "
            "instances stay out of reach (grant SELECT on SYS.GV_$SESSION) (checked against the "
            "backend's own statements, the default revocation statements and the README's "
            "sample creation statements; a role's own statements may need more)");
}

// Takes away what only disconnecting sessions asks for and adds the container data finding as
// well; with disconnect_sessions off, none of it may be mentioned.
TEST(PrivilegeCheckTest, WithoutDisconnectingSessionsNoKillOrLookupIsNeeded) {
  RootEnvironment env = Complete();
  env.privileges.erase("ALTER SYSTEM");
  env.privileges.erase("ALTER USER");
  env.cluster_sessions = env.local_sessions = false;
  // The root container is needed along with the C## user: in the pluggable database that name
  // would cause the rotation note, which does not depend on disconnect_sessions.
  env.container = Container{"CDB$ROOT", 1};
  env.user = "C##TARVO";
  env.all_container_data = false;
  RootNeeds needs = Defaults();
  needs.disconnect_sessions = false;
  EXPECT_EQ(LackMessage(env, needs), "");
}

// The operator's session control statements take the place of what the built-in ones need:
// a root without ALTER SYSTEM, ALTER USER or the session views lacks only what the statements
// still in use need.
TEST(PrivilegeCheckTest, ConfiguredSessionControlNeedsNoAlterSystem) {
  // One environment serves all the cases, since only the needs differ between them.
  RootEnvironment env = Complete();
  env.privileges.erase("ALTER SYSTEM");
  env.privileges.erase("ALTER USER");
  env.cluster_sessions = env.local_sessions = false;
  struct Case {
    const char* what;
    bool lock, query, kill;          // built in
    std::vector<const char*> named;  // in the message
    std::vector<const char*> not_named;
  };
  // The closing remark is checked along with the lacks: it names the configurable statements as
  // soon as one of the three is not built in, so "kill_statement" must be absent from the first
  // case and the remark present in the second.
  const Case cases[] = {
      {"all built in",
       true,
       true,
       true,
       {"ALTER SYSTEM (kills", "ALTER USER (locks", "GV_$SESSION"},
       {"kill_statement"}},
      {"a kill procedure",
       true,
       true,
       false,
       {"ALTER USER (locks", "GV_$SESSION", "and so may the configured"},
       {"ALTER SYSTEM"}},
      {"a kill procedure and a query",
       true,
       false,
       false,
       {"ALTER USER (locks"},
       {"ALTER SYSTEM", "GV_$SESSION"}},
      {"a lock procedure", false, true, true, {"ALTER SYSTEM (kills"}, {"ALTER USER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RootNeeds needs = Defaults();
    needs.builtin_lock = c.lock;
    needs.builtin_session_query = c.query;
    needs.builtin_kill = c.kill;
    const std::string message = LackMessage(env, needs);
    for (const char* part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
    for (const char* part : c.not_named) {
      EXPECT_EQ(message.find(part), std::string::npos) << message;
    }
  }
  RootNeeds none = Defaults();
  // With all three replaced, the missing privileges and views are no longer asked for, and no
  // closing remark is left standing alone.
  none.builtin_lock = none.builtin_session_query = none.builtin_kill = false;
  EXPECT_EQ(LackMessage(env, none), "");
}

// Starts each case from an environment and needs that pass, and changes just what the case is
// about. Cases that expect "" mark the limits of a rule: an exempt standby, the longest password
// still allowed, a value that is unknown.
TEST(PrivilegeCheckTest, RefusedBeforeAnyStatement) {
  struct Case {
    const char* name;
    std::function<void(RootEnvironment&, RootNeeds&)> set;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"local names in the root",
       [](RootEnvironment& e, RootNeeds&) {
         // The container alone is changed; the default sample name, fine in ORCLPDB1, is what
         // makes the root refuse.
         e.container = Container{"CDB$ROOT", 1};
       },
       "connected to CDB$ROOT, where user names must begin with the common user prefix C## "
       "(ORA-65096 would follow): user name v_display_role_abcdefgh_1700000000 does not; give a "
       "username_template that begins with C## (for example C##{{role_name}}_{{random 8}}), or "
       "connect to a pluggable database's service"},
      {"common names in the root",
       [](RootEnvironment& e, RootNeeds& n) {
         e.container = Container{"CDB$ROOT", 1};
         // Written in lower case to show that the prefix is recognised in any case.
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"common names in a pluggable database",
       [](RootEnvironment&, RootNeeds& n) { n.sample_username = "c##role_abcdefgh"; },
       "connected to pluggable database ORCLPDB1, where local user names must not begin with C## "
       "(ORA-65094 would follow): user name c##role_abcdefgh does; give a username_template "
       "without the prefix, or connect to CDB$ROOT as a common user"},
      {"common-looking names outside a container database",
       [](RootEnvironment& e, RootNeeds& n) {
         // Id 0 is neither root nor pluggable, so a name that merely looks common is accepted.
         e.container = Container{"ORCL", 0};
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"container unknown",
       [](RootEnvironment& e, RootNeeds& n) {
         // The name would be refused in ORCLPDB1; without a container there is nothing to hold it
         // against.
         e.container.reset();
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"physical standby",
       [](RootEnvironment& e, RootNeeds&) { e.database_role = "PHYSICAL STANDBY"; },
       "the database's role is PHYSICAL STANDBY: a standby is open for reading only and refuses "
       "the account statements (ORA-16000 would follow); connect to the primary database"},
      {"snapshot standby (read-write)",
       [](RootEnvironment& e, RootNeeds&) { e.database_role = "SNAPSHOT STANDBY"; }, ""},
      {"password over 30 before 23ai",
       [](RootEnvironment&, RootNeeds& n) { n.password_length = 31; },
       "invalid password_length: 31 is longer than Oracle Database 19 accepts (passwords of at "
       "most 30 bytes before 23ai)"},
      {"password of 30 before 23ai", [](RootEnvironment&, RootNeeds& n) { n.password_length = 30; },
       ""},
      {"password over 30 on 23ai",
       [](RootEnvironment& e, RootNeeds& n) {
         // 23 is the first release without the limit, so this also pins the comparison as "less
         // than 23".
         e.server_release = 23;
         n.password_length = 64;
       },
       ""},
      {"release unknown",
       [](RootEnvironment& e, RootNeeds& n) {
         // The length is over the limit for 19, yet an unknown release must not turn into a
         // refusal.
         e.server_release.reset();
         n.password_length = 64;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootEnvironment env = Complete();
    RootNeeds needs = Defaults();
    c.set(env, needs);
    fault::Error e = RefusalOf(env, needs);
    // An error that holds nothing has the text "<nil>", so one comparison covers both outcomes.
    EXPECT_EQ(e.Text(), c.error.empty() ? "<nil>" : c.error);
  }
}

// Covers the accepted words in mixed case, a null, a wrong word and a wrong type. In the last
// three the mode must stay as it was.
TEST(PrivilegeCheckTest, ModeKeyDecodes) {
  struct Case {
    nlohmann::json value;
    PrivilegeCheck want;
    std::string error;
  };
  const Case cases[] = {
      {"warn", PrivilegeCheck::kWarn, ""},
      {"ERROR", PrivilegeCheck::kError, ""},
      {"Off", PrivilegeCheck::kOff, ""},
      {nullptr, PrivilegeCheck::kError, ""},  // null keeps what was set before
      {"strict", PrivilegeCheck::kError,
       "invalid verify_privileges: \"strict\" is not one of warn, error, off"},
      {nlohmann::json::array(), PrivilegeCheck::kError,
       "1 error(s) decoding:\n\n* 'verify_privileges' expected type 'string', got unconvertible "
       "type 'array'"},
  };
  for (const Case& c : cases) {
    // The JSON value itself serves as the name of the case.
    SCOPED_TRACE(c.value.dump());
    Settings settings;
    // Set to something other than the default, so that a null or a refused value that reset the
    // mode to kWarn would be noticed.
    settings.verify_privileges = PrivilegeCheck::kError;
    fault::Error e =
        DecodeSettings(configmap::FromJson({{"verify_privileges", c.value}}), settings);
    EXPECT_EQ(e.Text(), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(settings.verify_privileges, c.want);
  }
  // A Settings that nothing was decoded into shows the default, which the loop hides by setting
  // kError first.
  Settings fresh;
  EXPECT_EQ(fresh.verify_privileges, PrivilegeCheck::kWarn);
}

// The check against the Oracle stand-in, with the root accounts of the README's table.
class RootCheckTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The base class must have set up its backend by now, since Renew closes that one before it
    // makes its own.
    Renew();
  }
  // A new backend (the old one closed) that logs into `log_`.
  void Renew() {
    // Close returns an error that is false when all went well. It runs before the log is reset, so
    // that lines written while closing do not count against the next backend.
    EXPECT_FALSE(backend_->Close());
    log_->Reset();
    logging::LoggerOptions opts;
    opts.Output = log_;
    // One JSON object on each line is the format that LogLines parses.
    opts.JSONFormat = true;
    backend_ = New(logging::New(opts));
  }

  // Runs `statements` as the stand-in's administrator (SYSTEM, a DBA).
  void AsAdministrator(const std::vector<std::string>& statements) {
    auto db = sql::DB::Open("oci8", std::string("system/manager@") + oci8::testing::kConnect);
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // goes on, already marked as failed.
    ASSERT_TRUE(db.ok()) << db.error().Text();
    for (const std::string& statement : statements) {
      // EXPECT rather than ASSERT, so that the remaining statements still run and each failing one
      // is printed.
      EXPECT_FALSE((*db)->Exec(ctx_, statement)) << statement;
    }
    EXPECT_FALSE((*db)->Close());
  }
  // The password must match the one in both lists of grants below, or the root could not log in.
  static configmap::ConfigMap Root(const std::string& name, const nlohmann::json& extra = {}) {
    nlohmann::json conf = {{"username", name}, {"password", "Tarvo_Root1"}};
    // Without `extra` the value is a JSON null, and update() accepts nothing but an object.
    if (extra.is_object()) conf.update(extra);
    return RootConfig(conf);
  }
  std::vector<nlohmann::json> LogLines() const {
    std::vector<nlohmann::json> out;
    const std::string text = log_->Contents();
    // Takes the text between line ends: for "a\nb\n" it parses "a" from 0 to 1, then "b" from 2 to
    // 3, and stops when no further line end is found. A last line without one would be left out.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    }
    return out;
  }

  // Shared between the test, which reads it, and the logger of the current backend, which writes
  // to it.
  std::shared_ptr<iox::StringWriter> log_ = std::make_shared<iox::StringWriter>();
};

// The README's grants for a root local to a pluggable database (a database that is not a
// container database takes the same).
const std::vector<std::string> kLocalRootGrants = {
    "CREATE USER tarvo IDENTIFIED BY Tarvo_Root1",
    "GRANT CREATE SESSION TO tarvo WITH ADMIN OPTION",
    "GRANT CREATE USER TO tarvo",
    "GRANT CONNECT TO tarvo WITH ADMIN OPTION",
    "GRANT ALTER USER TO tarvo",
    "GRANT SELECT ON SYS.GV_$SESSION TO tarvo",
    "GRANT ALTER SYSTEM TO tarvo",
    "GRANT DROP USER TO tarvo",
};

// Under "error" a lack would fail Init; the empty log shows that nothing was reported in another
// way either.
TEST_F(RootCheckTest, AdministratorLacksNothing) {
  InitRoot(RootConfig({{"verify_privileges", "error"}}));
  EXPECT_EQ(log_->Contents(), "");
}

TEST_F(RootCheckTest, OffRunsNoStatement) {
  // Strips the account down so that a check would have much to complain about; the silence then
  // comes from the mode and not from a complete account.
  Edit([](nlohmann::json& doc) { doc["users"]["SYSTEM"]["privileges"] = {"CREATE SESSION"}; });
  InitRoot(RootConfig({{"verify_privileges", "off"}}));
  EXPECT_EQ(Read()["log"], nlohmann::json::array());
  EXPECT_EQ(log_->Contents(), "");
}

// Each grant of the table taken away in turn: the message names what is missing, in one line at
// warn level, or as Init's error under "error".
TEST_F(RootCheckTest, EachMissingGrantIsNamed) {
  // Each `left_out` must equal an entry of kLocalRootGrants to the letter, since it is matched as
  // text; otherwise nothing would be left out. CREATE SESSION has no case, because an account
  // without it cannot log in to be checked.
  struct Case {
    std::string left_out;  // one of kLocalRootGrants
    std::string named;
  };
  const Case cases[] = {
      {"GRANT CREATE USER TO tarvo", "lacks CREATE USER (creates the users)"},
      {"GRANT CONNECT TO tarvo WITH ADMIN OPTION", "GRANT ANY ROLE or CONNECT WITH ADMIN OPTION"},
      {"GRANT ALTER USER TO tarvo", "ALTER USER (locks the account at revocation"},
      {"GRANT SELECT ON SYS.GV_$SESSION TO tarvo",
       "SELECT on SYS.GV_$SESSION, or SELECT ANY DICTIONARY, or SELECT_CATALOG_ROLE"},
      {"GRANT ALTER SYSTEM TO tarvo", "ALTER SYSTEM (kills sessions: disconnect_sessions=true)"},
      {"GRANT DROP USER TO tarvo", "DROP USER (drops users at revocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_out);
    std::vector<std::string> grants;
    for (const std::string& g : kLocalRootGrants) {
      if (g != c.left_out) grants.push_back(g);
    }
    AsAdministrator(grants);

    // Runs first so that its error text is at hand for the comparison with the logged line.
    auto refused = backend_->Init(ctx_, Root("tarvo", {{"verify_privileges", "error"}}), true);
    EXPECT_NE(refused.error().Text().find(c.named), std::string::npos) << refused.error().Text();
    // The configured name is in lower case; the message shows it as the session reports it.
    // "lacks" right after the name rules out a message made of notes alone.
    EXPECT_EQ(refused.error().Text().rfind("root TARVO lacks ", 0), 0u) << refused.error().Text();

    auto warned = backend_->Init(ctx_, Root("tarvo", {{"verify_privileges", "warn"}}), true);
    EXPECT_TRUE(warned.ok()) << warned.error().Text();
    const std::vector<nlohmann::json> lines = LogLines();
    // ASSERT, because lines[0] is read next. A count of one also shows that the Init under "error"
    // logged nothing of its own.
    ASSERT_EQ(lines.size(), 1u) << log_->Contents();
    EXPECT_EQ(lines[0]["@level"], "warn");
    // Both modes must carry the same text, so that what a user reads does not depend on the mode.
    EXPECT_EQ(lines[0]["@message"], refused.error().Text());

    Renew();  // its sessions end, so that the account can go
    AsAdministrator({"DROP USER tarvo"});
  }
}

// A root that holds exactly the README's grants runs a whole lifecycle: Init with the check
// under "error", the sample creation, a revocation with the defaults while the user's session is
// open, and a rotation.
TEST_F(RootCheckTest, LocalRootWithTheTablesGrantsRunsTheLifecycle) {
  AsAdministrator(kLocalRootGrants);
  InitRoot(Root("tarvo", {{"verify_privileges", "error"}}));
  EXPECT_EQ(log_->Contents(), "");

  plugindb::Statements st;
  st.Creation = {
      "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";\n"
      "GRANT CONNECT, CREATE SESSION TO {{name}}"};
  auto user = backend_->CreateUser(ctx_, st, {"demo", "reader"}, timeutil::Time::Now());
  ASSERT_TRUE(user.ok()) << user.error().Text();
  // Logs in as the new user, to give the revocation a live session to find and kill.
  auto session =
      sql::DB::Open("oci8", user->username + "/" + user->password + "@" + oci8::testing::kConnect);
  ASSERT_TRUE(session.ok());
  // Ping returns an error: false means that the session works, which makes its failure after the
  // revocation meaningful.
  ASSERT_FALSE((*session)->Ping(ctx_));
  Edit([](nlohmann::json& doc) { doc["plsql"] = "run"; });  // the kills are one block

  // The empty statements make the backend use its default revocation statements, the ones the
  // check assumed.
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, user->username));
  EXPECT_FALSE(Read()["users"].contains(absl::AsciiStrToUpper(user->username)));
  EXPECT_TRUE((*session)->Ping(ctx_));  // killed
  (void)(*session)->Close();

  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  // The password handed back must be the one the database now holds, or the root would be locked
  // out after the rotation.
  EXPECT_EQ(Read()["users"]["TARVO"]["password"], (**rotated)["password"]);
}

// The release the database reports decides whether a password_length over 30 can work: a
// verifying Init refuses it before 23ai, before any account statement; on 23ai the longer
// passwords are taken, by creations and by the root's rotation.
TEST_F(RootCheckTest, PasswordLengthFollowsTheServerRelease) {
  struct Case {
    const char* version;
    int length;
    std::string error;  // Init's, "" when it succeeds
  };
  // One case over the limit on an old release, one exactly at it, and one over it on 23, where the
  // limit no longer holds.
  const Case cases[] = {
      {"19.3.0.0.0", 32,
       "invalid password_length: 32 is longer than Oracle Database 19 accepts (passwords of at "
       "most 30 bytes before 23ai)"},
      {"21.3.0.0.0", 30, ""},
      {"23.4.0.24.05", 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Closed first: the last case's rotation logs its old pool off after it has answered, and
    // that would race with the edit.
    Renew();
    // A rotation in an earlier case has changed the administrator's password, so it is put back
    // before the next login. Emptying the log leaves only the statements of this case to examine.
    Edit([&](nlohmann::json& doc) {
      doc["version"] = c.version;
      doc["users"]["SYSTEM"]["password"] = "manager";
      doc["log"] = nlohmann::json::array();
    });
    auto r = backend_->Init(ctx_, RootConfig({{"password_length", c.length}}), true);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      const nlohmann::json state = Read();  // kept: the loop reads into it
      for (const nlohmann::json& entry : state["log"]) {
        // The check may query, but nothing other than a SELECT may have been sent when Init
        // refuses.
        EXPECT_EQ(entry["sql"].get<std::string>().rfind("SELECT", 0), 0u) << entry["sql"];
      }
      // After a refused Init there is no connection to create or rotate with, so the rest applies
      // to the accepted lengths.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    plugindb::Statements st;
    st.Creation = {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\""};
    auto user = backend_->CreateUser(ctx_, st, {"demo", "reader"}, timeutil::Time::Now());
    ASSERT_TRUE(user.ok()) << user.error().Text();
    // The configured length must reach the generated password, not just pass the check; the
    // rotation below is held to the same.
    EXPECT_EQ(user->password.size(), static_cast<size_t>(c.length));
    auto rotated = backend_->RotateRootCredentials(ctx_, {});
    ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
    EXPECT_EQ((**rotated)["password"].get<std::string>().size(), static_cast<size_t>(c.length));
    EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], (**rotated)["password"]);
  }
}

// The stand-in as a container database: the fixture's service is the root's, "db:1521/ORCLPDB1"
// leads to the pluggable database.
constexpr const char* kPdbConnect = "db:1521/ORCLPDB1";

class ContainerCheckTest : public RootCheckTest {
 protected:
  void SetUp() override {
    RootCheckTest::SetUp();
    Edit([](nlohmann::json& doc) {
      // The id of 3 is what the check reads as CON_ID, and it makes ORCLPDB1 count as pluggable.
      // The connect string is added to the known ones so that a login through it is accepted.
      doc["cdb"] = {{"name", "ORCL"}, {"pdbs", {{"ORCLPDB1", {{"con_id", 3}}}}}};
      doc["connect"].push_back(kPdbConnect);
    });
  }
  // Replaces the connection_url and keeps the other keys. The user name and password stay
  // placeholders, so the helper works for any root.
  static configmap::ConfigMap InPdb(configmap::ConfigMap conf) {
    (*conf)["connection_url"] = std::string("{{username}}/{{password}}@") + kPdbConnect;
    return conf;
  }
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    const nlohmann::json state = Read();  // kept: the loop reads into it
    for (const nlohmann::json& entry : state["log"]) out.push_back(entry["sql"]);
    return out;
  }
};

// The README's grants for a common root, run by an administrator in CDB$ROOT.
const std::vector<std::string> kCommonRootGrants = {
    "CREATE USER c##tarvo IDENTIFIED BY Tarvo_Root1 CONTAINER=ALL",
    "GRANT CREATE SESSION TO c##tarvo WITH ADMIN OPTION CONTAINER=ALL",
    "GRANT CREATE USER TO c##tarvo CONTAINER=ALL",
    "GRANT CONNECT TO c##tarvo WITH ADMIN OPTION CONTAINER=ALL",
    "GRANT ALTER USER TO c##tarvo CONTAINER=ALL",
    "GRANT SELECT ON SYS.GV_$SESSION TO c##tarvo CONTAINER=ALL",
    "GRANT ALTER SYSTEM TO c##tarvo CONTAINER=ALL",
    "GRANT DROP USER TO c##tarvo CONTAINER=ALL",
};
// Kept apart from the grants so that a test can leave it out and see what the check says without
// it.
constexpr const char* kContainerData =
    "ALTER USER c##tarvo SET CONTAINER_DATA=ALL CONTAINER=CURRENT";

// The template supplies the prefix that CDB$ROOT demands; without it Init would be refused over
// the names, and the finding under test would not be reached. Under "error" a single note is
// enough to fail Init.
const nlohmann::json kCommon = {{"verify_privileges", "error"},
                                {"username_template", "C##{{role_name}}_{{random 8}}"}};

// Without CONTAINER_DATA a root in CDB$ROOT sees only its own container's sessions; the check
// can tell where it may read dba_container_data.
TEST_F(ContainerCheckTest, CommonRootWithoutContainerDataIsTold) {
  AsAdministrator(kCommonRootGrants);
  // Opens dba_container_data to the root. Without this privilege the answer would stay unknown,
  // and the check would say nothing about container data.
  AsAdministrator({"GRANT SELECT ANY DICTIONARY TO c##tarvo CONTAINER=ALL"});
  auto refused = backend_->Init(ctx_, Root("c##tarvo", kCommon), true);
  // The colon right after the name shows that the grants themselves are complete: with a missing
  // privilege the text would go on with "lacks".
  EXPECT_EQ(refused.error().Text().rfind(
                "root C##TARVO: in CDB$ROOT gv$session shows only the root's sessions: sessions "
                "in pluggable databases stay out of reach (ALTER USER C##TARVO SET "
                "CONTAINER_DATA=ALL CONTAINER=CURRENT)",
                0),
            0u)
      << refused.error().Text();

  // The same account and configuration must now pass, so the setting just made is what the message
  // asked for.
  AsAdministrator({kContainerData});
  Renew();
  InitRoot(Root("c##tarvo", kCommon));
  EXPECT_EQ(log_->Contents(), "");
}

// This root has no SELECT ANY DICTIONARY, so whether it sees all containers cannot be read; an
// unknown answer must not fail Init even under "error".
TEST_F(ContainerCheckTest, CommonRootInTheRootRunsTheLifecycle) {
  AsAdministrator(kCommonRootGrants);
  AsAdministrator({kContainerData});
  InitRoot(Root("c##tarvo", kCommon));
  EXPECT_EQ(log_->Contents(), "");

  plugindb::Statements st;
  st.Creation = {
      "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";\n"
      "GRANT CONNECT, CREATE SESSION TO {{name}}"};
  auto user = backend_->CreateUser(ctx_, st, {"demo", "reader"}, timeutil::Time::Now());
  ASSERT_TRUE(user.ok()) << user.error().Text();
  // The template's C## comes back in lower case; the name check accepts it because it ignores
  // case.
  EXPECT_EQ(user->username.rfind("c##reader_", 0), 0u) << user->username;
  auto session =
      sql::DB::Open("oci8", user->username + "/" + user->password + "@" + oci8::testing::kConnect);
  ASSERT_TRUE(session.ok());
  ASSERT_FALSE((*session)->Ping(ctx_));
  Edit([](nlohmann::json& doc) { doc["plsql"] = "run"; });  // the kills are one block

  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, user->username));
  EXPECT_FALSE(Read()["users"].contains(absl::AsciiStrToUpper(user->username)));
  EXPECT_TRUE((*session)->Ping(ctx_));  // killed
  (void)(*session)->Close();

  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  // The state lists the root under its upper-case name, although it was configured as c##tarvo.
  EXPECT_EQ(Read()["users"]["C##TARVO"]["password"], (**rotated)["password"]);
}

// What no privilege mends fails before any account statement, with the reason and a way out.
TEST_F(ContainerCheckTest, RefusedBeforeAnyAccountStatement) {
  struct Case {
    const char* what;
    nlohmann::json state;  // merged into the stand-in's state
    bool in_pdb;
    nlohmann::json config;
    std::string error;  // the beginning of Init's error
  };
  // The last case connects to the pluggable database, where the default names are valid, so that
  // the standby role is the only thing to refuse. An empty `state` or `config` is a JSON null,
  // which the loop checks for.
  const Case cases[] = {
      {"local names in the root",
       {},
       false,
       {},
       "connected to CDB$ROOT, where user names must "
       "begin with the common user prefix C## "
       "(ORA-65096 would follow): user name v_"},
      {"common names in a pluggable database",
       {},
       true,
       {{"username_template", "C##{{role_name}}_{{random 8}}"}},
       "connected to pluggable database ORCLPDB1, where local user names must not begin with "
       "C## (ORA-65094 would follow): user name c##role_"},
      {"a physical standby",
       {{"database_role", "PHYSICAL STANDBY"}},
       true,
       {},
       "the database's role is PHYSICAL STANDBY: a standby is open for reading only and refuses "
       "the account statements (ORA-16000 would follow); connect to the primary database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Edit([&](nlohmann::json& doc) {
      if (c.state.is_object()) doc.update(c.state);
      // Emptied before the new backend connects, so that the statements examined below belong to
      // this case.
      doc["log"] = nlohmann::json::array();
    });
    Renew();
    configmap::ConfigMap conf =
        RootConfig(c.config.is_object() ? c.config : nlohmann::json::object());
    if (c.in_pdb) conf = InPdb(conf);
    auto r = backend_->Init(ctx_, conf, true);
    // Compares the beginning only, since the names in these errors end in random characters.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    for (const std::string& sql : Statements()) EXPECT_EQ(sql.rfind("SELECT", 0), 0u) << sql;
    // The merged state outlasts the case: a role left at standby would make any case placed after
    // it fail for the wrong reason.
    Edit([](nlohmann::json& doc) { doc["database_role"] = "PRIMARY"; });
  }
}

// The name a creation draws is checked against the container found at Init before any
// statement: here the role name brings in the common prefix in a pluggable database.
TEST_F(ContainerCheckTest, CreationRefusesANameTheContainerCannotTake) {
  // The template has no prefix of its own, so the check at Init passes and the refusal is left to
  // the creation.
  InitRoot(InPdb(RootConfig({{"username_template", "{{role_name}}_{{random 8}}"}})));
  // Drops the queries Init made; the empty list at the end then speaks for the creation alone.
  Edit([](nlohmann::json& doc) { doc["log"] = nlohmann::json::array(); });
  plugindb::Statements st;
  st.Creation = {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\""};
  auto r = backend_->CreateUser(ctx_, st, {"demo", "C##app"}, timeutil::Time::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("connected to pluggable database ORCLPDB1, where local user "
                                   "names must not begin with C## (ORA-65094 would follow): "
                                   "user name c##app_",
                                   0),
            0u)
      << r.error().Text();
  // Stricter than the tests of Init: not even a SELECT is sent, because the container is already
  // known.
  EXPECT_EQ(Statements(), std::vector<std::string>{});
}

// A common root reached through a pluggable database's service cannot rotate its password.
TEST_F(ContainerCheckTest, CommonRootInAPdbHearsItCannotRotate) {
  // The grants were given with CONTAINER=ALL, so they hold in the pluggable database too, and the
  // message has only the rotation to report.
  AsAdministrator(kCommonRootGrants);
  // No mode is given, so the finding becomes a line in the log and does not fail Init.
  InitRoot(InPdb(Root("c##tarvo")));
  const std::vector<nlohmann::json> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << log_->Contents();
  EXPECT_NE(lines[0]["@message"].get<std::string>().find(
                "common user C##TARVO cannot change its password in pluggable database ORCLPDB1 "
                "(ORA-65066): rotate through CDB$ROOT's service"),
            std::string::npos)
      << lines[0].dump();
}

}  // namespace
}  // namespace oracle
