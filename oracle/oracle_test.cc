// The Oracle backend over the real "oci8" driver and the Oracle stand-in: what reaches the
// database (the stand-in's statement log), and in which order.
#include "oracle/oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "absl/strings/str_join.h"
#include "dbhelper/dbutil/dbutil.h"
#include "helper/iox/writer.h"
#include "helper/randbytes/randbytes.h"
#include "logging/log.h"
#include "oracle/testing/backend_fixture.h"
#include "sql/oci8/oci8.h"
#include "sql/oci8/testing/standin_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

constexpr const char* kLookup =
    "SELECT inst_id, sid, serial#, status FROM gv$session WHERE username = UPPER(:1)";
constexpr const char* kLocalLookup =
    "SELECT sid, serial#, status FROM v$session WHERE username = UPPER(:1)";
constexpr const char* kInsufficient = "ORA-01031: insufficient privileges";
// The hint after ORA-01031 when the last Init's check found nothing missing.
constexpr const char* kInsufficientHint =
    "; hint: the root account lacks a privilege or role that the statement needs, or cannot "
    "grant it to others (WITH ADMIN OPTION)";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again and the loop ends. `from` must not be empty, because an empty text is found at every
// position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The name goes in as passed, unquoted and in its own case. A name that is no plain identifier
// needs its expected statement written out in the test.
std::string Lock(const std::string& name) { return "ALTER USER " + name + " ACCOUNT LOCK"; }

// The session a kill names, with its instance ("701,3,@2").
std::string Id(const json& session) {
  return std::to_string(session["sid"].get<int>()) + "," +
         std::to_string(session["serial"].get<int>()) + ",@" +
         std::to_string(session.value("inst_id", 1));
}

// How the tests show the plugin's block of kills: the sessions it kills, in its order.
std::string KillBlock(const std::vector<std::string>& ids) {
  return "kill block: " + absl::StrJoin(ids, " ");
}

// A logged statement as the tests compare it: a block of kills as KillBlock shows it.
std::string Shown(const std::string& sql) {
  if (sql.rfind("DECLARE\n  gone EXCEPTION;", 0) != 0) return sql;
  static const std::regex kKill("ALTER SYSTEM KILL SESSION ''([0-9,@]+)'' IMMEDIATE");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(sql.begin(), sql.end(), kKill), end; it != end; ++it) {
    ids.push_back((*it)[1]);
  }
  return KillBlock(ids);
}

class OracleTest : public testing::BackendTest {
 protected:
  // The SQL texts of the statement log, checking that each was sent by `user` and succeeded.
  std::vector<std::string> Statements(const std::string& user = "SYSTEM") {
    std::vector<std::string> out;
    const json doc = Read();
    for (const json& entry : doc["log"]) {
      EXPECT_EQ(entry["user"], user) << entry.dump();
      EXPECT_TRUE(entry["error"].is_null()) << entry.dump();
      out.push_back(Shown(entry["sql"]));
    }
    return out;
  }
  // The statement log as "sql" or "sql -> error", for tests where some statements fail.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    const json doc = Read();
    for (const json& entry : doc["log"]) {
      std::string line = Shown(entry["sql"]);
      if (!entry["error"].is_null()) line += " -> " + entry["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  void ClearLog() {
    Edit([](json& doc) { doc["log"] = json::array(); });
  }
  // A revocation kills sessions with a PL/SQL block, which the stand-in runs only when told.
  void RunBlocks() {
    Edit([](json& doc) { doc["plsql"] = "run"; });
  }
  // Replaces the backend by one whose debug lines go to `*out`.
  void LogTo(std::shared_ptr<iox::StringWriter>* out) {
    *out = std::make_shared<iox::StringWriter>();
    logging::LoggerOptions options;
    options.Name = "oracle";
    options.Level = logging::Level::Debug;
    options.Output = *out;
    options.JSONFormat = true;
    backend_ = New(logging::New(std::move(options)));
  }
  // What each kill answered, from the debug lines: "801,4 already gone".
  static std::vector<std::string> KillAnswers(const iox::StringWriter& out) {
    std::vector<std::string> answers;
    std::istringstream lines(out.Contents());
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line);
      if (j["@message"] == "revocation: session killed") {
        answers.push_back(j["session"].get<std::string>() + " " + j["answer"].get<std::string>());
      }
    }
    return answers;
  }
  void AddFault(const std::string& match, const std::string& error) {
    Edit([&](json& doc) { doc["faults"].push_back({{"match", match}, {"error", error}}); });
  }
  json SessionsOf(const std::string& stored_name) {
    json out = json::array();
    const json doc = Read();
    for (const json& s : doc["sessions"]) {
      if (s["username"] == stored_name) out.push_back(s);
    }
    return out;
  }
  // Adds an account and session rows that stay until killed (no owning process).
  void SeedUser(const std::string& stored_name, std::vector<std::pair<int, int>> sessions) {
    Edit([&](json& doc) {
      doc["users"][stored_name] = {{"password", "pw"},
                                   {"privileges", {"CONNECT", "CREATE SESSION"}}};
      for (auto [sid, serial] : sessions) {
        doc["sessions"].push_back({{"sid", sid}, {"serial", serial}, {"username", stored_name}});
      }
    });
  }
  plugindb::UserCredentials Create(const std::string& creation) {
    plugindb::Statements st;
    st.Creation = {creation};
    auto r = backend_->CreateUser(ctx_, st, {"Token-Al.Smith", "Read.Only"},
                                  timeutil::Time::FromUnix(1940922300));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.value_or({});
  }
};

// One list element holding two statements, which the backend cuts at the ";". The closing ";" adds
// no empty third statement. Both grants are what the default revocation takes away, so a user
// created with this is revoked without a skipped step.
constexpr const char* kCreateWithLogin =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT, CREATE SESSION TO {{name}};";

TEST_F(OracleTest, CreatedUserLogsInWithItsGrants) {
  InitRoot(RootConfig());
  ClearLog();
  plugindb::Statements st;
  // The second element is itself a JSON array in text form. Its entries are sent whole, which is
  // how the PL/SQL block keeps its inner ";" while the first element is still cut.
  st.Creation = {kCreateWithLogin, R"(["BEGIN audit_user('{{name}}', '{{expiration}}'); END;"])"};
  auto r = backend_->CreateUser(ctx_, st, {"Token-Al.Smith", "Read.Only"},
                                timeutil::Time::FromUnix(1940922300));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string name = r->username, password = r->password;
  // "Token-Al.Smith" is lower-cased, its "-" becomes "_" and it is cut to 8 characters, token_al.
  // "Read.Only" becomes read_onl in the same way. The fixed part is 2 + 8 + 1 + 8 + 1 = 20
  // characters long, and a random part follows.
  EXPECT_EQ(name.substr(0, 20), "v_token_al_read_onl_");
  EXPECT_EQ(password.substr(0, 4), "A1a_");
  // Unix time 1940922300 is 2031-07-04 09:05:00 UTC, the form in which {{expiration}} is filled
  // in. Statements() also checks that each of the three was sent as SYSTEM and succeeded.
  EXPECT_EQ(Statements(), (std::vector<std::string>{
                              "CREATE USER " + name + " IDENTIFIED BY " + password,
                              "GRANT CONNECT, CREATE SESSION TO " + name,
                              "BEGIN audit_user('" + name + "', '2031-07-04 09:05:00+0000'); END;",
                          }));

  // The account name is stored upper-cased because the statement doesn't quote it, while the
  // password keeps its case.
  json user = Read()["users"][Upper(name)];
  EXPECT_EQ(user["password"], password);
  EXPECT_EQ(user["privileges"], json({"CONNECT", "CREATE SESSION"}));

  auto login = sql::DB::Open("oci8", name + "/" + password + "@" + oci8::testing::kConnect);
  ASSERT_TRUE(login.ok());
  // A fault::Error is true when it holds a failure, so EXPECT_FALSE here means that the login
  // worked.
  EXPECT_FALSE((*login)->Ping(ctx_));
  EXPECT_EQ(SessionsOf(Upper(name)).size(), 1u);
  EXPECT_FALSE((*login)->Close());
}

TEST_F(OracleTest, EveryOperationTagsItsStatementsAndSessions) {
  InitRoot(RootConfig());
  const json root_session = SessionsOf("SYSTEM")[0];
  EXPECT_EQ(root_session["module"], "oracle-database-plugin");  // from the verification ping
  EXPECT_EQ(root_session["action"], "verify");
  ClearLog();

  auto created = Create(kCreateWithLogin);
  SeedUser(Upper(created.username), {{90, 9}});
  RunBlocks();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, created.username));
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();

  // Each statement, the session lookup and the kills included, names its operation.
  std::vector<std::pair<std::string, std::string>> seen;
  const json doc = Read();
  for (const json& entry : doc["log"]) {
    EXPECT_EQ(entry["module"], "oracle-database-plugin") << entry.dump();
    std::string sql = Shown(entry["sql"]);
    seen.emplace_back(sql.substr(0, sql.find(' ', sql.find(' ') + 1)), entry["action"]);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"CREATE USER", "create"},
                      {"GRANT CONNECT,", "create"},
                      {"ALTER USER", "revoke"},
                      {"SELECT inst_id,", "revoke"},
                      {"kill block:", "revoke"},
                      {"SELECT inst_id,", "revoke"},
                      {"REVOKE CONNECT", "revoke"},
                      {"REVOKE CREATE", "revoke"},
                      {"DROP USER", "revoke"},
                      {"ALTER USER", "rotate"},
                  }));
}

// Each session says what the request is for, and the audit records of the account statements
// name it: the display and role name at creation (and its clean-up), the user at revocation.
TEST_F(OracleTest, AuditRecordsNameTheRequest) {
  InitRoot(RootConfig());
  Edit([](json& doc) { doc["unified_audit"] = true; });
  const std::string creation = "display=Token-Al.Smith role=Read.Only";
  auto created = Create(kCreateWithLogin);
  EXPECT_EQ(SessionsOf("SYSTEM")[0]["client_identifier"], creation);
  // A creation whose grant fails is cleaned up under the same identifier.
  AddFault("GRANT CONNECT", "ORA-01031: insufficient privileges");
  plugindb::Statements st;
  st.Creation = {kCreateWithLogin};
  auto failed = backend_->CreateUser(ctx_, st, {"Token-Al.Smith", "Read.Only"},
                                     timeutil::Time::FromUnix(1940922300));
  ASSERT_FALSE(failed.ok());
  Edit([](json& doc) { doc["faults"] = json::array(); });
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, created.username));
  EXPECT_EQ(SessionsOf("SYSTEM")[0]["client_identifier"], created.username);

  std::vector<std::tuple<std::string, std::string, std::string>> seen;  // action, object, id
  const json doc = Read();
  for (const json& r : doc["unified_audit_trail"]) {
    EXPECT_EQ(r["dbusername"], "SYSTEM") << r.dump();
    seen.emplace_back(r["action_name"], r["object_name"].is_null() ? "" : r["object_name"],
                      r["client_identifier"].is_null() ? "(none)" : r["client_identifier"]);
  }
  const std::string made = Upper(created.username);
  ASSERT_EQ(seen.size(), 8u);
  const std::string other = std::get<1>(seen[2]);  // the failed creation's account
  EXPECT_NE(other, made);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::string>>{
                      {"CREATE USER", made, creation},
                      {"GRANT", "", creation},
                      {"CREATE USER", other, creation},
                      {"DROP USER", other, creation},
                      {"ALTER USER", made, created.username},
                      {"REVOKE", "", created.username},
                      {"REVOKE", "", created.username},
                      {"DROP USER", made, created.username},
                  }));
}

TEST_F(OracleTest, LegacyCreationTextIsCutAtSemicolons) {
  InitRoot(RootConfig());
  ClearLog();
  plugindb::Statements st;
  st.CreationStatements =
      "CREATE USER {{name}} IDENTIFIED BY {{password}};GRANT CONNECT TO {{name}}";
  // Empty display and role names are accepted. The last statement of the text has no closing ";"
  // and must be sent all the same.
  auto r = backend_->CreateUser(ctx_, st, {"", ""}, timeutil::Time::Now());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Statements(), (std::vector<std::string>{
                              "CREATE USER " + r->username + " IDENTIFIED BY " + r->password,
                              "GRANT CONNECT TO " + r->username}));
}

// DDL commits by itself, so a creation that fails after CREATE USER has left an account
// behind: it is removed again, by the role's rollback statements or by a cascading drop. A
// failing first statement touches nothing.
TEST_F(OracleTest, FailedCreationLeavesNoAccount) {
  struct Case {
    const char* what;
    std::vector<std::string> rollback;
    std::vector<std::pair<std::string, std::string>> faults;  // match, error
    std::vector<std::string> logged;  // with "NAME" for the generated user name
    std::string error;
    bool account_left;
  };
  const std::string create = "CREATE USER NAME IDENTIFIED BY PASSWORD";
  const std::string grant = "GRANT CONNECT TO NAME";
  const std::string refused = std::string(" -> ") + kInsufficient;
  const Case cases[] = {
      {"second statement fails",
       {},
       {{"GRANT CONNECT", kInsufficient}},
       {create, grant + refused, "DROP USER NAME CASCADE"},
       std::string("creation statement 2 of 3 (GRANT CONNECT TO NAME): ") + kInsufficient +
           "; the partly created user was dropped" + kInsufficientHint,
       false},
      {"with rollback statements",
       {"REVOKE CREATE SESSION FROM {{name}}; DROP USER {{name}}"},
       {{"GRANT CONNECT", kInsufficient}},
       // Skipped: what the creation did not get to grant is not there to take away.
       {create, grant + refused,
        "REVOKE CREATE SESSION FROM NAME -> ORA-01952: system privileges not granted to 'STORED'",
        "DROP USER NAME"},
       std::string("creation statement 2 of 3 (GRANT CONNECT TO NAME): ") + kInsufficient +
           "; the partly created user was removed with the rollback statements" + kInsufficientHint,
       false},
      {"first statement fails",
       {},
       {{"CREATE USER", "ORA-01920: user name 'X' conflicts with another user or role name"}},
       {create + " -> ORA-01920: user name 'X' conflicts with another user or role name"},
       "creation statement 1 of 3 (CREATE USER NAME IDENTIFIED BY [password]): ORA-01920: user "
       "name 'X' conflicts with another user or role name",
       false},
      {"clean-up fails too",
       {},
       {{"GRANT CONNECT", kInsufficient}, {"CASCADE", "ORA-00604: error occurred at level 1"}},
       {create, grant + refused, "DROP USER NAME CASCADE -> ORA-00604: error occurred at level 1"},
       std::string("creation statement 2 of 3 (GRANT CONNECT TO NAME): ") + kInsufficient +
           "; clean-up failed, the partly created user may remain: ORA-00604: error occurred at "
           "level 1" +
           kInsufficientHint,
       true},
  };
  InitRoot(RootConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Edit([&](json& doc) {
      doc["log"] = json::array();
      doc["faults"] = json::array();
      for (const auto& [match, error] : c.faults) {
        doc["faults"].push_back({{"match", match}, {"error", error}});
      }
    });
    plugindb::Statements st;
    st.Creation = {
        "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT TO {{name}}; "
        "GRANT CREATE SESSION TO {{name}}"};
    st.Rollback = c.rollback;
    auto r = backend_->CreateUser(ctx_, st, {"app", "ro"}, timeutil::Time::Now());
    ASSERT_FALSE(r.ok());

    std::vector<std::string> logged = Logged();
    ASSERT_FALSE(logged.empty());
    // "CREATE USER <name> IDENTIFIED BY <password>[ -> error]"
    const std::string first = logged[0].substr(0, logged[0].find(" -> "));
    const std::string name = first.substr(12, first.find(' ', 12) - 12);
    const std::string password = first.substr(first.rfind(' ') + 1);
    EXPECT_EQ(name.substr(0, 9), "v_app_ro_");
    EXPECT_EQ(Replace(r.error().Text(), name, "NAME"), c.error);
    for (std::string& line : logged) {
      line = Replace(Replace(Replace(line, password, "PASSWORD"), name, "NAME"), Upper(name),
                     "STORED");
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(Read()["users"].contains(Upper(name)), c.account_left);
  }
}

// The first creation statement answered with no outcome (the reply lost after the server may
// have run it, a call timeout, a cancel): the account is looked for and removed when it exists
// and its name has random characters, so that it can only be this request's. A plain refusal
// of the first statement removes nothing (FailedCreationLeavesNoAccount).
TEST_F(OracleTest, UnknownOutcomeOfTheFirstStatementIsCleanedUp) {
  struct Case {
    const char* what;
    json config;
    json fault;                       // on "CREATE USER"
    std::vector<std::string> logged;  // "NAME" for the name, "PASSWORD" for the password
    std::string error;                // its first line
    std::string note;                 // after the first error line
    bool account_left;
  };
  const std::string create = "CREATE USER NAME IDENTIFIED BY PASSWORD";
  const std::string check = "SELECT username FROM all_users WHERE username = UPPER(:1)";
  const std::string lost = "ORA-03113: end-of-file on communication channel";
  const std::string fixed_name = "{{role_name}}_{{display_name}}";
  const Case cases[] = {
      {"reply lost",
       json::object(),
       {{"lost_reply", true}},
       {create, check, "DROP USER NAME CASCADE"},
       lost,
       "",
       false},
      {"reply lost, rollback statements",
       {{"rollback", true}},
       {{"lost_reply", true}},
       {create, check, "DROP USER NAME"},
       lost,
       "",
       false},
      {"call timed out before it ran",
       json::object(),
       // The stand-in's client fails to clean up after a timeout: the link goes with it.
       {{"error", "ORA-03156: OCI call timed out"}, {"ends", "link"}},
       {create + " -> ORA-03156: OCI call timed out", check},
       "ORA-03156: OCI call timed out",
       "",
       false},
      {"inbound connection timed out",
       json::object(),
       {{"error", "ORA-03136: inbound connection timed out"}, {"ends", "link"}},
       {create + " -> ORA-03136: inbound connection timed out", check},
       "ORA-03136: inbound connection timed out",
       "",
       false},
      {"cancelled",
       json::object(),
       {{"error", "ORA-01013: user requested cancel of current operation"}},
       {create + " -> ORA-01013: user requested cancel of current operation", check},
       "ORA-01013: user requested cancel of current operation",
       "",
       false},
      {"reply lost, no random characters",
       {{"username_template", fixed_name}},
       {{"lost_reply", true}},
       {create, check},
       lost,
       "; user NAME exists and may be this request's: left in place, as a name without random "
       "characters may also be an account made before",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_ = New();
    json config = c.config;
    const bool rollback = config.value("rollback", false);
    config.erase("rollback");
    InitRoot(RootConfig(config));
    Edit([&](json& doc) {
      json fault = {{"match", "CREATE USER"}};
      fault.update(c.fault);
      doc["faults"] = json::array({fault});
      doc["log"] = json::array();
    });
    plugindb::Statements st;
    st.Creation = {kCreateWithLogin};
    if (rollback) st.Rollback = {"DROP USER {{name}}"};
    auto r = backend_->CreateUser(ctx_, st, {"app", "ro"}, timeutil::Time::Now());
    ASSERT_FALSE(r.ok());
    std::vector<std::string> logged = Logged();
    ASSERT_FALSE(logged.empty());
    const std::string first = logged[0].substr(0, logged[0].find(" -> "));
    const std::string name = first.substr(12, first.find(' ', 12) - 12);
    const std::string password = first.substr(first.rfind(' ') + 1);
    for (std::string& line : logged)
      line = Replace(Replace(line, password, "PASSWORD"), name, "NAME");
    EXPECT_EQ(logged, c.logged);
    const std::string text = r.error().Text();
    EXPECT_EQ(Replace(text.substr(0, text.find('\n')), name, "NAME"),
              "creation statement 1 of 2 (CREATE USER NAME IDENTIFIED BY [password]): " + c.error);
    if (!c.note.empty()) {
      const std::string note = Replace(c.note, "NAME", name);
      ASSERT_GE(text.size(), note.size());
      EXPECT_EQ(text.substr(text.size() - note.size()), note);
    }
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(Read()["users"].contains(Upper(name)), c.account_left);
    ASSERT_FALSE(backend_->Close());
  }
}

TEST_F(OracleTest, EmptyCreationAndRenewalNeedNeitherLockNorDatabase) {
  // Held by this thread: an operation that took it would never return.
  connutil::BackendLock& held = testing::BackendPeer::Producer(*backend_).mutex();
  held.lock();
  auto other = std::async(std::launch::async, [&] {
    // Renewal statements run (and need both); without them and the fail-safe there is nothing
    // to do.
    plugindb::Statements renewal;
    renewal.Creation = {};
    auto created = backend_->CreateUser(ctx_, renewal, {"a", "b"}, timeutil::Time::Now());
    fault::Error renewed = backend_->RenewUser(ctx_, renewal, "v_a_b", timeutil::Time::Now());
    return std::make_pair(created.error(), renewed);
  });
  auto [created, renewed] = other.get();
  held.unlock();
  EXPECT_EQ(created, dbutil::ErrEmptyCreationStatement);
  EXPECT_EQ(created.Text(), "empty creation statements");
  EXPECT_FALSE(renewed) << renewed.Text();

  plugindb::Statements st;
  st.Creation = {kCreateWithLogin};
  auto r = backend_->CreateUser(ctx_, st, {"a", "b"}, timeutil::Time::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), connutil::ErrNotInitialized);
  EXPECT_EQ(backend_->RevokeUser(ctx_, {}, "v_a_b"), connutil::ErrNotInitialized);
  EXPECT_TRUE(Read()["log"].empty());
}

// Two real sessions of a created (lower-case) user, under the default limit of 2 and with one
// connection: both are killed before any revocation statement, and the user is dropped.
TEST_F(OracleTest, RevocationKillsEverySessionThenDrops) {
  for (const json& extra : {json::object(), json{{"max_open_connections", 1}}}) {
    SCOPED_TRACE(extra.dump());
    InitRoot(RootConfig(extra));
    RunBlocks();
    const plugindb::UserCredentials user = Create(kCreateWithLogin);
    const std::string stored = Upper(user.username);

    auto login =
        sql::DB::Open("oci8", user.username + "/" + user.password + "@" + oci8::testing::kConnect);
    ASSERT_TRUE(login.ok());
    auto first = (*login)->BeginTx(ctx_);
    auto second = (*login)->BeginTx(ctx_);
    ASSERT_TRUE(first.ok() && second.ok());
    const json sessions = SessionsOf(stored);
    ASSERT_EQ(sessions.size(), 2u);
    ClearLog();

    fault::Error e = backend_->RevokeUser(ctx_, {}, user.username);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Statements(), (std::vector<std::string>{
                                Lock(user.username),
                                kLookup,
                                KillBlock({Id(sessions[0]), Id(sessions[1])}),
                                kLookup,
                                "REVOKE CONNECT FROM " + user.username,
                                "REVOKE CREATE SESSION FROM " + user.username,
                                "DROP USER " + user.username,
                            }));
    EXPECT_FALSE(Read()["users"].contains(stored));
    EXPECT_TRUE(SessionsOf(stored).empty());
    fault::Error killed = first->Exec(ctx_, "BEGIN NULL; END;");
    EXPECT_EQ(killed.Text().substr(0, 9), "ORA-00028") << killed.Text();

    (void)first->Rollback();
    (void)second->Rollback();
    (void)(*login)->Close();
    ASSERT_FALSE(backend_->Close());
  }
}

TEST_F(OracleTest, RevocationStatementsGivenOrDefault) {
  struct Case {
    const char* what;
    plugindb::Statements statements;
    std::vector<std::string> sent;
  };
  // With both forms given, the legacy text is run and the list is ignored. The REVOKE in `both`
  // must therefore not show up in its expected log.
  plugindb::Statements list, legacy, both;
  list.Revocation = {"DROP USER {{name}} CASCADE"};
  legacy.RevocationStatements = "REVOKE CONNECT FROM {{name}};DROP USER {{name}}";
  both.RevocationStatements = "DROP USER {{name}}";
  both.Revocation = {"REVOKE CONNECT FROM {{name}}"};
  const std::string lock = Lock("v_x");
  const Case cases[] = {
      {"list", list, {lock, kLookup, "DROP USER v_x CASCADE"}},
      {"legacy text", legacy, {lock, kLookup, "REVOKE CONNECT FROM v_x", "DROP USER v_x"}},
      {"legacy text wins", both, {lock, kLookup, "DROP USER v_x"}},
      {"default",
       {},
       {lock, kLookup, "REVOKE CONNECT FROM v_x", "REVOKE CREATE SESSION FROM v_x",
        "DROP USER v_x"}},
  };
  InitRoot(RootConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded again each round, because the case before has dropped the account. It has no
    // sessions, so a single lookup and no kill is expected.
    SeedUser("V_X", {});
    ClearLog();
    fault::Error e = backend_->RevokeUser(ctx_, c.statements, "v_x");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Statements(), c.sent);
    EXPECT_FALSE(Read()["users"].contains("V_X"));
  }
}

// Session control through the operator's statements: the lock, the lookup and the kill are
// theirs, filled with the account's identifier and the numbers the lookup returned; the loop
// around them is the same. Given as the built-in texts, they send what the defaults send.
TEST_F(OracleTest, SessionControlStatementsReplaceTheBuiltInOnes) {
  const std::string block_kill =
      "BEGIN EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''{{sid}},{{serial}},@{{inst_id}}'' "
      "IMMEDIATE'; END;";
  const std::string block_lock = "BEGIN EXECUTE IMMEDIATE 'ALTER USER {{name}} ACCOUNT LOCK'; END;";
  // The operator's own text (here only its case differs), sent as given.
  const std::string query =
      "select inst_id, sid, serial#, status from gv$session where username = upper(:1)";
  struct Case {
    const char* what;
    json keys;
    std::vector<std::string> sent;
  };
  const std::string drop = "DROP USER v_s CASCADE";
  const Case cases[] = {
      {"none",
       json::object(),
       {Lock("v_s"), kLookup, KillBlock({"701,3,@2", "702,4,@1"}), kLookup, drop}},
      // The operator's kill statement runs once a session.
      {"the built-in texts",
       {{"lock_statement", "ALTER USER {{name}} ACCOUNT LOCK"},
        {"session_query", kLookup},
        {"kill_statement",
         "ALTER SYSTEM KILL SESSION '{{sid}},{{serial}},@{{inst_id}}' IMMEDIATE"}},
       {Lock("v_s"), kLookup, "ALTER SYSTEM KILL SESSION '701,3,@2' IMMEDIATE",
        "ALTER SYSTEM KILL SESSION '702,4,@1' IMMEDIATE", kLookup, drop}},
      {"blocks and a query",
       {{"lock_statement", block_lock}, {"session_query", query}, {"kill_statement", block_kill}},
       {Replace(block_lock, "{{name}}", "v_s"), query,
        Replace(Replace(Replace(block_kill, "{{sid}}", "701"), "{{serial}}", "3"), "{{inst_id}}",
                "2"),
        Replace(Replace(Replace(block_kill, "{{sid}}", "702"), "{{serial}}", "4"), "{{inst_id}}",
                "1"),
        query, drop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitRoot(RootConfig(c.keys));
    Edit([](json& doc) { doc["plsql"] = "run"; });
    SeedUser("V_S", {});
    Edit([](json& doc) {
      doc["sessions"].push_back({{"sid", 701}, {"serial", 3}, {"username", "V_S"}, {"inst_id", 2}});
      doc["sessions"].push_back({{"sid", 702}, {"serial", 4}, {"username", "V_S"}});
    });
    ClearLog();
    plugindb::Statements st;
    st.Revocation = {"DROP USER {{name}} CASCADE"};
    fault::Error e = backend_->RevokeUser(ctx_, st, "v_s");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Statements(), c.sent);
    EXPECT_TRUE(SessionsOf("V_S").empty());
    EXPECT_FALSE(Read()["users"].contains("V_S"));
  }
}

// Only the numbers of the lookup reach the kill statement: a lookup row whose instance is
// unknown stops a kill statement that names it, and an account name with a quote stops a lock
// statement, before anything runs for them.
TEST_F(OracleTest, SessionControlStatementsTakeNoText) {
  InitRoot(RootConfig({{"kill_statement", "BEGIN kill({{sid}}, {{serial}}, {{inst_id}}); END;"},
                       {"lock_statement", "BEGIN lock_user('{{name}}'); END;"}}));
  SeedUser("V_T", {{711, 4}});
  Edit([](json& doc) {
    doc["faults"] = json::array({{{"match", "gv$session"}, {"error", kInsufficient}}});
  });
  ClearLog();
  fault::Error e = backend_->RevokeUser(ctx_, {}, "v_t");
  EXPECT_NE(e.Text().find("kill_statement names {{inst_id}}, but the instance of session 711,4 "
                          "of user v_t is unknown"),
            std::string::npos)
      << e.Text();
  EXPECT_EQ(SessionsOf("V_T").size(), 1u);

  SeedUser("O'Y", {});
  ClearLog();
  e = backend_->RevokeUser(ctx_, {}, "o'y");
  // Refused before the lock statement is filled: no name this plugin gives holds a quote.
  EXPECT_EQ(e.Text(),
            "refusing to revoke user \"o'y\": not a name this plugin gives (an unquoted Oracle "
            "identifier: a letter, then letters, digits, \"_\", \"$\" or \"#\", at most 128 "
            "bytes)");
  EXPECT_TRUE(Read()["log"].empty());

  auto r =
      backend_->Init(ctx_, RootConfig({{"kill_statement", "BEGIN kill({{sid}}); END;"}}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "invalid kill_statement: it must name the session as {{sid}} and {{serial}}");
}

TEST_F(OracleTest, LockLookupOrKillFailureStopsBeforeRevocation) {
  struct Case {
    const char* match;
    std::vector<std::string> logged;  // up to the failing statement, which comes last
  };
  const std::string lock = Lock("v_y"), kill = KillBlock({"501,7,@1", "502,9,@1"});
  const std::string refused = std::string(" -> ") + kInsufficient;
  const Case cases[] = {
      {"ACCOUNT LOCK", {lock + refused}},
      // Refused on gv$session, the lookup falls back to v$session, which is refused too.
      {"v$session", {lock, kLookup + refused, kLocalLookup + refused}},
      {"KILL SESSION", {lock, kLookup, kill + refused}},
  };
  InitRoot(RootConfig());
  RunBlocks();
  SeedUser("V_Y", {{501, 7}, {502, 9}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match);
    ClearLog();
    Edit([&](json& doc) {
      doc["faults"] = json::array({{{"match", c.match}, {"error", kInsufficient}}});
    });
    fault::Error e = backend_->RevokeUser(ctx_, {}, "v_y");
    // A block refused whole names no session of its own.
    const std::string kills =
        c.match == std::string("KILL SESSION") ? "killing 2 session(s) of user v_y: " : "";
    EXPECT_EQ(e.Text(), kills + kInsufficient + kInsufficientHint);
    EXPECT_EQ(Logged(), c.logged);
    EXPECT_EQ(SessionsOf("V_Y").size(), 2u);
    EXPECT_TRUE(Read()["users"].contains("V_Y"));
  }
}

// The lookup binds the name as given; the lock names the account the lookup finds (the name
// upper-cased, quoted because it is no plain identifier).
TEST_F(OracleTest, LookupBindsTheNameUnchanged) {
  InitRoot(RootConfig());
  RunBlocks();
  SeedUser("O$X#", {{601, 1}});
  Edit([](json& doc) {
    doc["sessions"].push_back({{"sid", 602}, {"serial", 2}, {"username", "OX"}});
    doc["sessions"].push_back({{"sid", 603}, {"serial", 3}, {"username", "o$x#"}});
  });
  ClearLog();
  plugindb::Statements st;
  st.Revocation = {R"(["BEGIN NULL; END;"])"};
  fault::Error e = backend_->RevokeUser(ctx_, st, "o$x#");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{"ALTER USER o$x# ACCOUNT LOCK", kLookup,
                                      KillBlock({"601,1,@1"}), kLookup, "BEGIN NULL; END;"}));
  EXPECT_EQ(Read()["users"]["O$X#"]["locked"], true);
  EXPECT_TRUE(SessionsOf("O$X#").empty());
  EXPECT_EQ(SessionsOf("OX").size(), 1u);
  EXPECT_EQ(SessionsOf("o$x#").size(), 1u);
}

// A client that logs in again as soon as it can, racing the revocation: once the account is
// locked every login is refused, every session it had is killed, and the account is dropped.
TEST_F(OracleTest, RevocationWinsAgainstAReconnectingClient) {
  InitRoot(RootConfig());
  const plugindb::UserCredentials user = Create(kCreateWithLogin);
  const std::string stored = Upper(user.username);
  // Killed sessions stay a while, so the revocation has to wait for them while the client
  // keeps trying.
  Edit([](json& doc) { doc["kill_linger_ms"] = 300; });
  RunBlocks();

  std::mutex mu;
  std::condition_variable cv;
  int logins = 0;
  std::vector<std::string> refusals;
  std::atomic<bool> stop{false};
  std::thread client([&] {
    std::deque<std::shared_ptr<sql::DB>> held;
    const std::string dsn = user.username + "/" + user.password + "@" + oci8::testing::kConnect;
    while (!stop) {
      auto db = sql::DB::Open("oci8", dsn);
      fault::Error e = db.ok() ? (*db)->Ping(callctx::Context()) : db.error();
      {
        std::lock_guard lock(mu);
        if (e) {
          refusals.push_back(e.Text());
        } else {
          ++logins;
        }
      }
      cv.notify_all();
      if (!e) {
        held.push_back(*db);
        if (held.size() > 3) {
          (void)held.front()->Close();
          held.pop_front();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& db : held) (void)db->Close();
  });
  bool started = false;
  {
    std::unique_lock lock(mu);
    started = cv.wait_for(lock, std::chrono::seconds(60), [&] { return logins >= 2; });
  }
  if (!started) {
    stop = true;
    client.join();
    FAIL() << "the client could not log in: "
           << (refusals.empty() ? std::string("(no refusal)") : refusals.back());
  }
  fault::Error e = backend_->RevokeUser(ctx_, {}, user.username);
  const json after = Read();
  stop = true;
  client.join();

  ASSERT_FALSE(e) << e.Text();
  EXPECT_FALSE(after["users"].contains(stored));
  for (const json& s : after["sessions"]) EXPECT_NE(s["username"], stored) << s.dump();
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals.front(), "ORA-28000: the account is locked");
  for (const std::string& r : refusals) {
    EXPECT_TRUE(r == "ORA-28000: the account is locked" ||
                r == "ORA-01017: invalid username/password; logon denied")
        << r;
  }
}

// Killed sessions that stay in the views: the revocation waits for them without killing them
// again, then drops the user.
TEST_F(OracleTest, RevocationWaitsForLingeringKilledSessions) {
  InitRoot(RootConfig());
  SeedUser("V_L", {{701, 1}, {702, 2}});
  Edit([](json& doc) { doc["kill_linger_ms"] = 250; });
  RunBlocks();
  ClearLog();
  fault::Error e = backend_->RevokeUser(ctx_, {}, "v_l");
  ASSERT_FALSE(e) << e.Text();
  const std::vector<std::string> sent = Statements();
  ASSERT_GE(sent.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{Lock("v_l"), kLookup, KillBlock({"701,1,@1", "702,2,@1"})}));
  // Then only lookups, at least two of them (the killed rows were still there), until none.
  const size_t lookups = std::count(sent.begin() + 3, sent.end(), kLookup);
  EXPECT_GE(lookups, 2u);
  EXPECT_EQ(sent.size(), 3 + lookups + 3) << "a session was killed twice";
  EXPECT_EQ(sent.back(), "DROP USER v_l");
  EXPECT_FALSE(Read()["users"].contains("V_L"));
}

// A real session on a second instance: gv$session shows it and the kill names its instance.
// Where only v$session may be read, the lookup falls back to the local instance and the
// two-number kill; a session elsewhere then keeps the drop failing until the wait gives up.
TEST_F(OracleTest, SessionsOnASecondInstance) {
  InitRoot(RootConfig({{"revocation_timeout", "300ms"}}));
  RunBlocks();
  for (bool cluster_view : {true, false}) {
    SCOPED_TRACE(cluster_view ? "gv$session" : "v$session only");
    const plugindb::UserCredentials user = Create(kCreateWithLogin);
    const std::string stored = Upper(user.username);
    Edit([](json& doc) { doc["instance"] = 2; });
    auto remote =
        sql::DB::Open("oci8", user.username + "/" + user.password + "@" + oci8::testing::kConnect);
    ASSERT_TRUE(remote.ok());
    auto tx = (*remote)->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    Edit([&](json& doc) {
      doc["instance"] = 1;
      doc["log"] = json::array();
      doc["faults"] = json::array();
      if (!cluster_view) {
        doc["faults"].push_back(
            {{"match", "gv$session"}, {"error", "ORA-00942: table or view does not exist"}});
      }
    });
    const json session = SessionsOf(stored).at(0);
    EXPECT_EQ(session["inst_id"], 2);

    fault::Error e = backend_->RevokeUser(ctx_, {}, user.username);
    const std::vector<std::string> logged = Logged();
    if (cluster_view) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 4),
                (std::vector<std::string>{Lock(user.username), kLookup, KillBlock({Id(session)}),
                                          kLookup}));
      EXPECT_FALSE(Read()["users"].contains(stored));
      fault::Error killed = tx->Exec(ctx_, "BEGIN NULL; END;");
      EXPECT_EQ(killed.Text().substr(0, 9), "ORA-00028") << killed.Text();
    } else {
      EXPECT_EQ(e.Text(),
                "a session of user " + user.username +
                    " (ORA-01940: cannot drop a user that is currently connected) still open "
                    "when the revocation stopped waiting: revocation_timeout of 300ms passed");
      EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 4),
                (std::vector<std::string>{
                    Lock(user.username),
                    kLookup + std::string(" -> ORA-00942: table or view does not exist"),
                    kLocalLookup, "REVOKE CONNECT FROM " + user.username}));
      EXPECT_TRUE(Read()["users"].contains(stored));
      EXPECT_EQ(SessionsOf(stored).size(), 1u);
    }
    (void)tx->Rollback();
    (void)(*remote)->Close();
  }
}

// Sessions that stay KILLED for a third of the wait, because their row lingers or because they
// were busy in a call that cannot be interrupted (the kill answered ORA-00031), are disconnected
// at once on the plugin's instance; on another instance DISCONNECT SESSION cannot reach them, so
// the wait ends with the reason.
TEST_F(OracleTest, SessionsThatStayKilledAreDisconnected) {
  struct Case {
    const char* what;
    json row;            // added to the session row
    std::string answer;  // of the kill
    std::string error;   // of the revocation; empty: success
  };
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const Case cases[] = {
      {"lingering", json::object(), "killed", ""},
      {"uninterruptible",
       {{"uninterruptible", true}, {"uninterruptible_until_ms", now_ms + 600000}},
       "marked for kill",
       ""},
      {"on another instance",
       {{"inst_id", 2}},
       "killed",
       "1 session(s) of user v_e still open (1 KILLED on instance 2; DISCONNECT SESSION cannot "
       "reach the 1 on other instances than the plugin's connection) when the revocation stopped "
       "waiting: revocation_timeout of 1500ms passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<iox::StringWriter> out;
    LogTo(&out);
    InitRoot(RootConfig({{"revocation_timeout", c.error.empty() ? "3s" : "1500ms"}}));
    RunBlocks();
    SeedUser("V_E", {});
    Edit([&](json& doc) {
      json row = {{"sid", 771}, {"serial", 3}, {"username", "V_E"}};
      row.update(c.row);
      doc["sessions"].push_back(row);
      doc["kill_linger_ms"] = 600000;
      doc["log"] = json::array();
    });
    fault::Error e = backend_->RevokeUser(ctx_, {}, "v_e");
    EXPECT_EQ(e ? e.Text() : "", c.error);
    const std::vector<std::string> logged = Logged();
    ASSERT_GE(logged.size(), 3u);
    const std::string inst = std::to_string(c.row.value("inst_id", 1));
    EXPECT_EQ(logged[2], KillBlock({"771,3,@" + inst}));
    EXPECT_EQ(KillAnswers(*out), std::vector<std::string>{"771,3 " + c.answer});
    const std::string disconnect = "ALTER SYSTEM DISCONNECT SESSION '771,3' IMMEDIATE";
    const auto at = std::find(logged.begin(), logged.end(), disconnect);
    if (c.error.empty()) {
      // Looked for on the connection that disconnects, after the wait's first third.
      ASSERT_NE(at, logged.end());
      EXPECT_EQ(*(at - 1), kLocalLookup);
      EXPECT_EQ(std::count(logged.begin(), logged.end(), disconnect), 1);
      EXPECT_EQ(logged.back(), "DROP USER v_e");
      EXPECT_FALSE(Read()["users"].contains("V_E"));
    } else {
      EXPECT_EQ(at, logged.end());
      EXPECT_EQ(std::count(logged.begin(), logged.end(), kLocalLookup), 1);
      EXPECT_TRUE(Read()["users"].contains("V_E"));
    }
    EXPECT_TRUE(SessionsOf("V_E").empty() == c.error.empty());
    ASSERT_FALSE(backend_->Close());
  }
}

// Sessions that are gone or going when the kill arrives: ORA-00030 and ORA-00031 do not stop
// the revocation.
TEST_F(OracleTest, KillOfAGoneOrBusySessionIsNoFailure) {
  struct Case {
    const char* what;
    json flag;
    int linger_ms;
    std::string answer;
  } cases[] = {
      {"logged off between lookup and kill", {{"logoff_after_lookup", true}}, 0, "already gone"},
      {"busy in an uninterruptible call",
       {{"uninterruptible", true}},  // the call ends 1.5 s after the seeding (below), long
                                     // enough for the kill to find it busy on a loaded machine
       200,
       "marked for kill"},
  };
  std::shared_ptr<iox::StringWriter> out;
  LogTo(&out);
  InitRoot(RootConfig());
  RunBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedUser("V_G", {});
    Edit([&](json& doc) {
      json row = {{"sid", 801}, {"serial", 4}, {"username", "V_G"}};
      row.update(c.flag);
      if (row.contains("uninterruptible"))
        row["uninterruptible_until_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count() +
                                          1500;
      doc["sessions"].push_back(row);
      doc["kill_linger_ms"] = c.linger_ms;
      doc["log"] = json::array();
    });
    out->Reset();
    fault::Error e = backend_->RevokeUser(ctx_, {}, "v_g");
    ASSERT_FALSE(e) << e.Text();
    const std::vector<std::string> logged = Logged();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[2], KillBlock({"801,4,@1"}));
    EXPECT_EQ(KillAnswers(*out), std::vector<std::string>{"801,4 " + c.answer});
    EXPECT_EQ(logged.back(), "DROP USER v_g");
    EXPECT_FALSE(Read()["users"].contains("V_G"));
    EXPECT_TRUE(SessionsOf("V_G").empty());
  }
}

// The sessions of one lookup end in one block, one nested block a session: the second gone
// before its kill (ORA-00030) and the third busy (ORA-00031) keep neither the others from being
// killed nor the revocation from completing. Any other error ends the block at its session's
// line, and the revocation fails naming that session.
TEST_F(OracleTest, OneBlockKillsEverySessionOfALookup) {
  std::shared_ptr<iox::StringWriter> out;
  LogTo(&out);
  InitRoot(RootConfig());
  RunBlocks();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto seed = [&] {
    SeedUser("V_B", {});
    Edit([&](json& doc) {
      doc["kill_linger_ms"] = 0;
      doc["sessions"].push_back({{"sid", 601}, {"serial", 1}, {"username", "V_B"}});
      doc["sessions"].push_back(
          {{"sid", 602}, {"serial", 2}, {"username", "V_B"}, {"logoff_after_lookup", true}});
      // Busy long enough for the kill to find it so on a loaded machine, then it ends.
      doc["sessions"].push_back({{"sid", 603},
                                 {"serial", 3},
                                 {"username", "V_B"},
                                 {"uninterruptible", true},
                                 {"uninterruptible_until_ms", now_ms + 1500}});
      doc["sessions"].push_back({{"sid", 604}, {"serial", 4}, {"username", "V_B"}});
      doc["log"] = json::array();
    });
  };
  seed();
  fault::Error e = backend_->RevokeUser(ctx_, {}, "v_b");
  ASSERT_FALSE(e) << e.Text();
  const std::vector<std::string> logged = Logged();
  ASSERT_GE(logged.size(), 4u);
  EXPECT_EQ(logged[2], KillBlock({"601,1,@1", "602,2,@1", "603,3,@1", "604,4,@1"}));
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("KILL") != std::string::npos; }),
            0)
      << "a session was killed outside the block";
  EXPECT_EQ(KillAnswers(*out), (std::vector<std::string>{"601,1 killed", "602,2 already gone",
                                                         "603,3 marked for kill", "604,4 killed"}));
  EXPECT_EQ(logged.back(), "DROP USER v_b");
  EXPECT_TRUE(SessionsOf("V_B").empty());

  // The block as the database receives it: only the looked-up numbers, one session a line.
  const std::string block = Read()["log"][2]["sql"];
  EXPECT_EQ(block.find("V_B"), std::string::npos);
  EXPECT_EQ(block.find("v_b"), std::string::npos);
  EXPECT_NE(block.find("PRAGMA EXCEPTION_INIT(gone, -30);"), std::string::npos);
  EXPECT_NE(block.find("PRAGMA EXCEPTION_INIT(marked, -31);"), std::string::npos);
  EXPECT_NE(block.find("\n  BEGIN EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''603,3,@1'' "
                       "IMMEDIATE'; done := done || 'k'; EXCEPTION WHEN gone THEN done := done || "
                       "'g'; WHEN marked THEN done := done || 'm'; END;\n"),
            std::string::npos)
      << block;

  // Refused for the third session: the error names it, and the account stays.
  seed();
  Edit([](json& doc) {
    doc["faults"] = json::array({{{"match", "603,3,@1"},
                                  {"error", "ORA-01031: insufficient privileges"},
                                  {"raised_in_block", true}}});
  });
  e = backend_->RevokeUser(ctx_, {}, "v_b");
  EXPECT_EQ(e.Text().rfind("killing session 603,3 on instance 1 of user v_b: ORA-01031: "
                           "insufficient privileges\nORA-06512: at line 10",
                           0),
            0u)
      << e.Text();
  EXPECT_TRUE(Read()["users"].contains("V_B"));
}

// The default statements take away CONNECT and CREATE SESSION; a role that granted only one of
// them, or an account already gone, still ends with the account gone and no error.
TEST_F(OracleTest, RevocationSkipsWhatIsAlreadyTakenAway) {
  InitRoot(RootConfig());
  struct Case {
    const char* what;
    const char* creation;  // none: the account does not exist
    std::vector<std::string> logged;
  };
  const std::string name = "v_token_al_read_onl_";
  const Case cases[] = {
      {"only CREATE SESSION granted",
       "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CREATE SESSION TO {{name}}",
       {"LOCK", kLookup,
        "REVOKE CONNECT FROM NAME -> ORA-01951: ROLE 'CONNECT' not granted to 'STORED'",
        "REVOKE CREATE SESSION FROM NAME", "DROP USER NAME"}},
      {"only CONNECT granted",
       "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT TO {{name}}",
       {"LOCK", kLookup, "REVOKE CONNECT FROM NAME",
        "REVOKE CREATE SESSION FROM NAME -> ORA-01952: system privileges not granted to 'STORED'",
        "DROP USER NAME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const plugindb::UserCredentials user = Create(c.creation);
    ClearLog();
    fault::Error e = backend_->RevokeUser(ctx_, {}, user.username);
    ASSERT_FALSE(e) << e.Text();
    std::vector<std::string> want;
    for (const std::string& line : c.logged) {
      want.push_back(line == "LOCK" ? Lock(user.username)
                                    : Replace(Replace(line, "STORED", Upper(user.username)), "NAME",
                                              user.username));
    }
    EXPECT_EQ(Logged(), want);
    EXPECT_FALSE(Read()["users"].contains(Upper(user.username)));
  }

  // Dropped beforehand (by a DBA, or by a revocation whose answer was lost): nothing to lock,
  // no session to look for, every statement finds nothing, and that is success, twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClearLog();
    fault::Error e = backend_->RevokeUser(ctx_, {}, "v_gone");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  Lock("v_gone") + " -> ORA-01918: user 'V_GONE' does not exist",
                  "REVOKE CONNECT FROM v_gone -> ORA-01917: user or role 'V_GONE' does not exist",
                  "REVOKE CREATE SESSION FROM v_gone -> ORA-01917: user or role 'V_GONE' does "
                  "not exist",
                  "DROP USER v_gone -> ORA-01918: user 'V_GONE' does not exist"}));
  }
  // Any other failure still ends the revocation.
  SeedUser("V_Z", {});
  AddFault("REVOKE CONNECT", kInsufficient);
  ClearLog();
  EXPECT_EQ(backend_->RevokeUser(ctx_, {}, "v_z").Text(),
            std::string("revocation statement 1 of 3 (REVOKE CONNECT FROM v_z): ") + kInsufficient +
                kInsufficientHint);
  EXPECT_TRUE(Read()["users"].contains("V_Z"));
}

// ORA-01927 (not granted by us) and ORA-01917 (no such grantee) leave the account with what the
// statement would take away, unless the same list drops the account (before or after).
TEST_F(OracleTest, NotGrantedIsSkippedOnlyWhereTheListDrops) {
  struct Case {
    const char* what;
    std::vector<std::string> revocation;
    const char* match;
    std::string error;  // of the revocation; empty: success, the account gone
  };
  const std::string not_ours = "ORA-01927: cannot REVOKE privileges you did not grant";
  const std::string no_grantee = "ORA-01917: user or role 'APP_ROLE' does not exist";
  const Case cases[] = {
      {"dropped after",
       {"REVOKE SELECT ANY TABLE FROM {{name}}; DROP USER {{name}}"},
       "SELECT ANY",
       ""},
      {"dropped in lower case, with CASCADE",
       {"revoke app_role from {{name}}", "drop user {{name}} cascade"},
       "app_role",
       ""},
      {"dropped before", {"DROP USER {{name}}; REVOKE app_role FROM {{name}}"}, "app_role", ""},
      {"no drop", {"REVOKE SELECT ANY TABLE FROM {{name}}"}, "SELECT ANY", not_ours},
      {"no drop, no grantee",
       {"REVOKE app_role FROM {{name}}; ALTER USER {{name}} ACCOUNT LOCK"},
       "app_role",
       no_grantee},
      // Quoted as written, the name is another account's.
      {"drop of another account",
       {"REVOKE app_role FROM {{name}}; DROP USER \"{{name}}\""},
       "app_role",
       no_grantee},
  };
  InitRoot(RootConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedUser("V_K", {});
    Edit([&](json& doc) {
      doc["log"] = json::array();
      doc["faults"] =
          json::array({{{"match", c.match},
                        {"error", std::string(c.match) == "SELECT ANY" ? not_ours : no_grantee}}});
    });
    fault::Error e = backend_->RevokeUser(ctx_, {.Revocation = c.revocation}, "v_k");
    // A failure names the statement: "revocation statement 1 of 2 (REVOKE ...): ORA-...".
    const std::string text = e ? e.Text() : "";
    EXPECT_EQ(text.substr(text.empty() ? 0 : text.find("): ") + 3), c.error) << text;
    if (e) {
      EXPECT_EQ(text.rfind("revocation statement ", 0), 0u) << text;
    }
    EXPECT_EQ(Read()["users"].contains("V_K"), !c.error.empty());
  }
}

// A generated name that is a reserved word never reaches the database; an account that has
// one (made by others) is named quoted.
TEST_F(OracleTest, ReservedWordsAreNeverNamedUnquoted) {
  InitRoot(RootConfig({{"username_template", "{{role_name}}"}}));
  ClearLog();
  auto r = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {"app", "User"},
                                timeutil::Time::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "username_template gives \"user\", a word Oracle reserves, and has no {{random N}} "
            "field to draw another name");
  EXPECT_TRUE(Read()["log"].empty());
  EXPECT_FALSE(Read()["users"].contains("USER"));

  SeedUser("USER", {{611, 1}});
  RunBlocks();
  ClearLog();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {.Revocation = {R"(["BEGIN NULL; END;"])"}}, "user"));
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{"ALTER USER \"USER\" ACCOUNT LOCK", kLookup,
                                      KillBlock({"611,1,@1"}), kLookup, "BEGIN NULL; END;"}));
}

// disconnect_sessions false: the statements run alone, and a drop refused for a connected user
// is the revocation's error.
TEST_F(OracleTest, WithoutDisconnectingSessionsOnlyTheStatementsRun) {
  InitRoot(RootConfig({{"Disconnect_Sessions", "false"}}));
  SeedUser("V_N", {});
  ClearLog();
  fault::Error e = backend_->RevokeUser(ctx_, {}, "v_n");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{"REVOKE CONNECT FROM v_n", "REVOKE CREATE SESSION FROM v_n",
                                      "DROP USER v_n"}));
  SeedUser("V_N", {{901, 1}});
  ClearLog();
  e = backend_->RevokeUser(ctx_, {.Revocation = {"DROP USER {{name}}"}}, "v_n");
  EXPECT_EQ(e.Text(),
            "revocation statement 1 of 1 (DROP USER v_n): ORA-01940: cannot drop a user that is "
            "currently connected");
  EXPECT_EQ(Read()["log"].size(), 1u);
  EXPECT_EQ(Read()["users"]["V_N"].value("locked", false), false);
}

// split_statements false: every list element is one statement, so a PL/SQL block keeps its
// ";"s, in creation, revocation and rotation; the default statements are still cut.
TEST_F(OracleTest, UnsplitStatementsKeepPlsqlBlocksWhole) {
  const configmap::ConfigMap conf = RootConfig({{"split_statements", false}});
  InitRoot(conf);
  ClearLog();
  // Three ";" in one block. Cut at them, it would reach the database as fragments that are not
  // valid PL/SQL by themselves.
  const std::string block = "BEGIN audit_user('{{name}}'); log_it(1); END;";
  plugindb::Statements st;
  st.Creation = {"CREATE USER {{name}} IDENTIFIED BY {{password}}", block,
                 "GRANT CREATE SESSION TO {{name}}"};
  auto r = backend_->CreateUser(ctx_, st, {"a", "b"}, timeutil::Time::Now());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string name = r->username;
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{"CREATE USER " + name + " IDENTIFIED BY " + r->password,
                                      Replace(block, "{{name}}", name),
                                      "GRANT CREATE SESSION TO " + name}));
  ClearLog();
  // The block replaces the default statements. It must be the last one sent, whole and with the
  // name filled in.
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {.Revocation = {block}}, name));
  EXPECT_EQ(Statements().back(), Replace(block, "{{name}}", name));
  ClearLog();
  SeedUser("V_D", {});
  // Three separate default statements end in a DROP USER of its own, which shows that the default
  // is cut even though the setting is off.
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, "v_d"));
  EXPECT_EQ(Statements().back(), "DROP USER v_d");
  ClearLog();
  auto rotated =
      backend_->RotateRootCredentials(ctx_, {"BEGIN note('{{username}}'); note('x'); END;"});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  EXPECT_EQ(Statements(), std::vector<std::string>{"BEGIN note('system'); note('x'); END;"});
}

// The wait for sessions to end is bounded by revocation_timeout and ends early enough before the
// call's deadline for the plugin's own answer to reach the caller; the answer says which
// sessions are left, in which state and where. The backend's lock is free again afterwards, and
// the account is still there to retry on.
TEST_F(OracleTest, DeadlineBoundsTheWait) {
  struct Case {
    const char* what;
    json config;
    std::chrono::milliseconds call_timeout;
    std::vector<int> instances;  // one session on each
    std::string left;
    std::string reason;
  };
  // The plugin connects to instance 1: the killed rows elsewhere stay, out of DISCONNECT
  // SESSION's reach.
  const std::string beyond = " on other instances than the plugin's connection";
  const Case cases[] = {
      {"call deadline",
       json::object(),
       std::chrono::milliseconds(600),
       {2},
       "1 KILLED on instance 2; DISCONNECT SESSION cannot reach the 1" + beyond,
       "the call's deadline is near"},
      {"revocation_timeout",
       {{"revocation_timeout", "250ms"}},
       std::chrono::minutes(5),
       {2},
       "1 KILLED on instance 2; DISCONNECT SESSION cannot reach the 1" + beyond,
       "revocation_timeout of 250ms passed"},
      // The session on instance 1 is disconnected a third of the way.
      {"three instances",
       json::object(),
       std::chrono::seconds(3),
       {2, 1, 3, 2},
       "2 KILLED on instance 2, 1 KILLED on instance 3; DISCONNECT SESSION cannot reach the 3" +
           beyond,
       "the call's deadline is near"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_ = New();
    InitRoot(RootConfig(c.config));
    RunBlocks();
    SeedUser("V_W", {});
    Edit([&](json& doc) {
      doc["kill_linger_ms"] = 600000;
      int sid = 990;
      for (int inst : c.instances) {
        doc["sessions"].push_back(
            {{"sid", sid++}, {"serial", 5}, {"username", "V_W"}, {"inst_id", inst}});
      }
    });
    auto [ctx, cancel] = callctx::WithTimeout(callctx::Context(), c.call_timeout);
    callctx::ScopedCancel done(cancel);
    fault::Error e = backend_->RevokeUser(ctx, {}, "v_w");
    const auto left =
        std::count_if(c.instances.begin(), c.instances.end(), [](int inst) { return inst != 1; });
    EXPECT_EQ(e.Text(), std::to_string(left) + " session(s) of user v_w still open (" + c.left +
                            ") when the revocation stopped waiting: " + c.reason);
    EXPECT_TRUE(Read()["users"].contains("V_W"));
    // Once the killed rows are gone, the next revocation completes.
    Edit([](json& doc) {
      doc["kill_linger_ms"] = 0;
      json kept = json::array();
      for (const json& row : doc["sessions"]) {
        if (row["username"] != "V_W") kept.push_back(row);
      }
      doc["sessions"] = kept;
    });
    e = backend_->RevokeUser(ctx_, {}, "v_w");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_FALSE(Read()["users"].contains("V_W"));
    ASSERT_FALSE(backend_->Close());
  }
}

TEST_F(OracleTest, RevocationRefusesThePluginsOwnAccount) {
  InitRoot(RootConfig());
  ClearLog();
  // The plugin is configured as "system" in lower case, so the refusal has to compare names
  // without regard to case. It comes before the lock: locking this account would shut the plugin
  // itself out.
  EXPECT_EQ(backend_->RevokeUser(ctx_, {}, "SYSTEM").Text(),
            "refusing to revoke user SYSTEM: the plugin connects as that user");
  EXPECT_TRUE(Read()["log"].empty());
  EXPECT_FALSE(Read()["users"]["SYSTEM"].value("locked", false));
}

// A name this plugin never gives reaches no statement: it could say more than one account.
TEST_F(OracleTest, RevocationAndRenewalRefuseNamesThePluginNeverGives) {
  InitRoot(RootConfig());
  SeedUser("VICTIM", {{612, 1}});
  const json root_privileges = Read()["users"]["SYSTEM"]["privileges"];
  const std::string rule =
      ": not a name this plugin gives (an unquoted Oracle identifier: a letter, then letters, "
      "digits, \"_\", \"$\" or \"#\", at most 128 bytes)";
  const struct {
    const char* name;
    std::string username;
    std::string shown;  // the name as the error text quotes it
  } cases[] = {
      {"a list of names", "victim, SYSTEM", "\"victim, SYSTEM\""},
      {"a second statement", "victim; DROP USER SYSTEM", "\"victim; DROP USER SYSTEM\""},
      {"a comment", "victim--", "\"victim--\""},
      {"a string quote", "o'x", "\"o'x\""},
      {"quoted", "\"SYSTEM\"", "\"\\\"SYSTEM\\\"\""},
      {"blank inside", "victim SYSTEM", "\"victim SYSTEM\""},
      {"line break", "victim\nSYSTEM", "\"victim\\nSYSTEM\""},
      {"empty", "", "\"\""},
      {"digit first", "1victim", "\"1victim\""},
      {"not ASCII", "v\xC3\xA9", "\"v\xC3\xA9\""},
      {"over 128 bytes", std::string(129, 'v'), "\"" + std::string(129, 'v') + "\""},
      {"a hundred thousand bytes", std::string(100000, 'v'),
       "\"" + std::string(1024, 'v') + "\"...[cut: 100000 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    EXPECT_EQ(backend_->RevokeUser(ctx_, {}, c.username).Text(),
              "refusing to revoke user " + c.shown + rule);
    EXPECT_EQ(backend_
                  ->RenewUser(ctx_, {.Renewal = {"ALTER USER {{name}} ACCOUNT UNLOCK"}}, c.username,
                              timeutil::Time::Now())
                  .Text(),
              "refusing to renew user " + c.shown + rule);
    EXPECT_TRUE(Read()["log"].empty());
  }
  const json users = Read()["users"];
  EXPECT_EQ(users["SYSTEM"]["privileges"], root_privileges);
  EXPECT_FALSE(users["SYSTEM"].value("locked", false));
  EXPECT_EQ(users["VICTIM"]["privileges"], json({"CONNECT", "CREATE SESSION"}));
  EXPECT_FALSE(users["VICTIM"].value("locked", false));
  EXPECT_EQ(SessionsOf("VICTIM").size(), 1u);
}

// The plugin's own account is the one Oracle resolves its login name to, however either name
// is written and wherever the login names it.
TEST_F(OracleTest, RevocationRefusesTheOwnAccountAsOracleResolvesIt) {
  const struct {
    const char* name;
    configmap::ConfigMap config;
    std::string revoked;
  } cases[] = {
      {"lower case", RootConfig(), "system"},
      {"mixed case", RootConfig(), "SyStEm"},
      {"login name in the connection string only",
       configmap::FromJson(
           {{"connection_url", std::string("system/manager@") + oci8::testing::kConnect}}),
       "System"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(backend_->Close());
    backend_ = New();
    InitRoot(c.config);
    ClearLog();
    fault::Error e = backend_->RevokeUser(ctx_, {}, c.revoked);
    EXPECT_EQ(e.Text(),
              "refusing to revoke user " + c.revoked + ": the plugin connects as that user");
    EXPECT_TRUE(Read()["log"].empty());
    EXPECT_FALSE(Read()["users"]["SYSTEM"].value("locked", false));
  }
}

TEST_F(OracleTest, SettingsDecodeLeniently) {
  struct Case {
    json config;
    std::string error;
  };
  const Case cases[] = {
      {{{"disconnect_sessions", "maybe"}, {"split_statements", json::array()}},
       "invalid configuration, 2 problems:\n"
       "* disconnect_sessions = \"maybe\": expected true or false\n"
       "* split_statements = []: expected true or false"},
      {{{"revocation_timeout", "soon"}},
       "invalid configuration: revocation_timeout = \"soon\": expected a duration such as 30s "
       "or 1h, or whole seconds, longer than zero"},
      {{{"revocation_timeout", "0s"}},
       "invalid configuration: revocation_timeout = \"0s\": expected a duration such as 30s or "
       "1h, or whole seconds, longer than zero"},
      {{{"REVOCATION_TIMEOUT", "2"}, {"disconnect_sessions", 0}, {"split_statements", "t"}}, ""},
      // A JSON number arrives as a double: whole seconds.
      {{{"revocation_timeout", 5.0}, {"disconnect_sessions", false}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    backend_ = New();
    auto r = backend_->Init(ctx_, RootConfig(c.config), false);
    EXPECT_EQ(r.error().Text(), c.error.empty() ? "<nil>" : c.error);
    if (c.error.empty()) {
      // disconnect_sessions 0 took effect: no lock, no lookup.
      SeedUser("V_K", {});
      ClearLog();
      ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, "v_k"));
      EXPECT_EQ(Statements().front(), "REVOKE CONNECT FROM v_k");
    }
    ASSERT_FALSE(backend_->Close());
  }
}

TEST_F(OracleTest, RotationChangesRootPasswordAndReopensThePool) {
  const configmap::ConfigMap conf = RootConfig({{"max_open_connections", 3.0}});
  InitRoot(conf);
  const json before = *conf;
  std::shared_ptr<sql::DB> old_pool;
  {
    connutil::SQLConnectionProducer& producer = testing::BackendPeer::Producer(*backend_);
    connutil::BackendWriterLock lock(producer.mutex());
    auto handle = producer.Connection(ctx_);
    ASSERT_TRUE(handle.ok());
    old_pool = *handle;
  }
  ClearLog();

  auto r = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->get(), conf.get()) << "not the map of the last Init";
  const std::string password = (*conf)["password"];
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(password.substr(0, 4), "A1a_");
  json expected = before;
  expected["password"] = password;
  EXPECT_EQ(*conf, expected);
  EXPECT_EQ(Statements(), std::vector<std::string>{"ALTER USER system IDENTIFIED BY " + password});
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], password);
  // The producer goes on with the new password at once, and the sanitizer hides it.
  EXPECT_EQ(SecretValues(), (std::map<std::string, std::string>{{password, "[password]"}}));

  // The next operation opens a new pool, logged in with the new password.
  Create(kCreateWithLogin);

  InitRoot(*r);
  EXPECT_EQ(SecretValues(), (std::map<std::string, std::string>{{password, "[password]"}}));
  Create(kCreateWithLogin);

  // The old pool, let go by the rotation, logs off after it has answered: by the time the
  // backend has closed, at the latest.
  ASSERT_FALSE(backend_->Close());
  EXPECT_EQ(old_pool->Ping(ctx_), sql::ErrDBClosed);
}

TEST_F(OracleTest, RotationRunsEveryStatementWithOnePassword) {
  const configmap::ConfigMap conf = RootConfig();
  InitRoot(conf);
  ClearLog();
  // Both statements have to receive the same generated password. If each had its own, the second
  // would record one that the account doesn't have.
  auto r = backend_->RotateRootCredentials(
      ctx_, {"ALTER USER {{username}} IDENTIFIED BY {{password}}",
             R"(["BEGIN note('{{username}}', '{{password}}'); END;"])"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string password = (*conf)["password"];
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{"ALTER USER system IDENTIFIED BY " + password,
                                      "BEGIN note('system', '" + password + "'); END;"}));
}

TEST_F(OracleTest, RotationRefusals) {
  struct Case {
    const char* what;
    configmap::ConfigMap second_init;  // given to a second Init when set
    json first_init;
    const char* fault;
    std::string error;
  };
  const std::string url = std::string("system/manager@") + oci8::testing::kConnect;
  const Case cases[] = {
      {"no password",
       nullptr,
       {{"connection_url", url}, {"username", "system"}},
       nullptr,
       ErrRotateNeedsCredentials.Text()},
      {"null configuration", configmap::ConfigMap(), *RootConfig(), nullptr,
       ErrRotateWithoutConfig.Text()},
      {"statement fails", nullptr, *RootConfig(), "ALTER USER",
       std::string("rotation statement 1 of 1 (ALTER USER system IDENTIFIED BY [password]): ") +
           kInsufficient + kInsufficientHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_ = New();
    const configmap::ConfigMap conf = configmap::FromJson(c.first_init);
    InitRoot(conf);
    if (std::string(c.what) == "null configuration") {
      auto second = backend_->Init(ctx_, c.second_init, false);
      ASSERT_TRUE(second.ok()) << second.error().Text();
    }
    Edit([&](json& doc) {
      doc["log"] = json::array();
      doc["faults"] = json::array();
      if (c.fault) doc["faults"].push_back({{"match", c.fault}, {"error", kInsufficient}});
    });
    auto r = backend_->RotateRootCredentials(ctx_, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(*conf, c.first_init) << "the stored map changed";
    EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");
    EXPECT_EQ(Read()["log"].size(), c.fault ? 1u : 0u);
    ASSERT_FALSE(backend_->Close());
  }
}

TEST_F(OracleTest, FailingRandomSourceChangesNothing) {
  const configmap::ConfigMap conf = RootConfig();
  InitRoot(conf);
  ClearLog();
  // The replacement applies to the whole process, not just this backend, so both operations below
  // get the failing source.
  randbytes::SetRandomSourceForTesting(
      [](uint8_t*, size_t) -> fault::Error { return fault::New("entropy gone"); });
  auto created = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {"a", "b"},
                                      timeutil::Time::Now());
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  // Restored before the first ASSERT, because a failing ASSERT returns from the test and later
  // tests would be left with the broken source.
  randbytes::SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Text(), "failed to read random bytes: entropy gone");
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().Text(), "failed to read random bytes: entropy gone");
  EXPECT_EQ((*conf)["password"], "manager");
  EXPECT_TRUE(Read()["log"].empty());
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");
}

// Creations from many threads, side by side on the pool: every user is distinct, and each
// creation sends its two statements once, in order.
TEST_F(OracleTest, ConcurrentCreationsAreDistinctAndWhole) {
  InitRoot(RootConfig());
  ClearLog();
  constexpr int kThreads = 8, kPerThread = 4;
  std::mutex mu;
  std::set<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        plugindb::UserCredentials c = Create(
            "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CREATE SESSION TO {{name}}");
        // The lock covers only the insertion into the set. Create runs outside it, so the
        // creations really overlap.
        std::lock_guard lock(mu);
        names.insert(c.username);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads with 4 creations each give 32 names. Two equal names would merge in the set and make
  // it smaller.
  ASSERT_EQ(names.size(), static_cast<size_t>(kThreads * kPerThread));
  json doc = Read();
  for (const std::string& n : names) EXPECT_TRUE(doc["users"].contains(Upper(n))) << n;
  const std::vector<std::string> sent = Statements();
  ASSERT_EQ(sent.size(), names.size() * 2);
  for (const std::string& n : names) {
    auto create = std::find_if(sent.begin(), sent.end(), [&](const std::string& q) {
      // The space behind the name keeps a name from matching a longer one that starts with it.
      return q.rfind("CREATE USER " + n + " ", 0) == 0;
    });
    auto grant = std::find(sent.begin(), sent.end(), "GRANT CREATE SESSION TO " + n);
    ASSERT_NE(create, sent.end()) << n;
    ASSERT_NE(grant, sent.end()) << n;
    // Compares positions in the log. Statements of other threads may lie between the two, but a
    // user's grant has to come after its creation.
    EXPECT_LT(create, grant) << n;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), *create), 1) << n;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), *grant), 1) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Credential keys against the stand-in's verify function and identifier limits

constexpr const char* kCreateQuoted =
    "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT CREATE SESSION TO {{name}}";
// ORA-28003 with the verify function's own error under it, for the first rule the password
// fails.
std::string VerifyFailed(const std::string& function_error) {
  return "ORA-28003: password verification for the specified password failed\n" + function_error;
}

// Asks for nine characters and two of each class, which a password with one guaranteed character
// per class meets only by luck.
json StrongVerifyFunction() {
  return {
      {"min_length", 9}, {"min_upper", 2}, {"min_lower", 2}, {"min_digits", 2}, {"min_special", 2}};
}

// The counts mirror those of StrongVerifyFunction. No length is set, because the default passwords
// are already longer than nine characters.
json TwoOfEach() {
  return {{"password_min_upper", 2},
          {"password_min_lower", 2},
          {"password_min_digits", 2},
          {"password_min_special", 2}};
}

// Today's passwords fail the strong verify function every time; a policy of two of each class
// passes it every time, unquoted with the default special characters and quoted with others.
TEST_F(OracleTest, PolicyPasswordsPassTheStrongVerifyFunction) {
  Edit([](json& doc) { doc["password_verify"] = StrongVerifyFunction(); });
  InitRoot(RootConfig());
  for (int i = 0; i < 5; ++i) {
    auto r = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {"a", "b"},
                                  timeutil::Time::Now());
    ASSERT_FALSE(r.ok());
    // "A1a-" and 16 random letters and digits: one special character, and now and then no
    // second digit, upper-case or lower-case letter.
    const std::set<std::string> refusals = {
        VerifyFailed("ORA-20002: Password must contain at least 2 uppercase character(s)"),
        VerifyFailed("ORA-20003: Password must contain at least 2 lowercase character(s)"),
        VerifyFailed("ORA-20004: Password must contain at least 2 digit(s)"),
        VerifyFailed("ORA-20005: Password must contain at least 2 special character(s)"),
    };
    // After "creation statement 1 of 2 (CREATE USER ... IDENTIFIED BY [password]): ", the
    // refusal and the hint to the password keys.
    const std::string text = r.error().Text();
    const std::string at = " IDENTIFIED BY [password]): ";
    ASSERT_NE(text.find(at), std::string::npos) << text;
    const std::string refusal = text.substr(text.find(at) + at.size());
    const std::string hint =
        "; hint: the database's password verify function refused the generated password; set "
        "password_length, password_min_upper, password_min_lower, password_min_digits, "
        "password_min_special (and password_special_chars) to meet its rules";
    ASSERT_TRUE(refusal.ends_with(hint)) << text;
    EXPECT_EQ(refusals.count(refusal.substr(0, refusal.size() - hint.size())), 1u) << text;
  }

  const struct {
    json keys;
    const char* creation;
    std::vector<std::string> rotation;  // empty: the default statement
  } cases[] = {
      {TwoOfEach(), kCreateWithLogin, {}},
      {[] {
         json k = TwoOfEach();
         k["password_length"] = 30;
         k["password_special_chars"] = "~!@#$^&*()_-+={}[]/<>,.;?':|";
         return k;
       }(),
       kCreateQuoted,
       {"ALTER USER {{username}} IDENTIFIED BY \"{{password}}\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    Edit([](json& doc) { doc["users"]["SYSTEM"]["password"] = "manager"; });
    backend_ = New();
    InitRoot(RootConfig(c.keys));
    for (int i = 0; i < 60; ++i) {
      const plugindb::UserCredentials user = Create(c.creation);
      ASSERT_FALSE(user.password.empty());
      ASSERT_EQ(Read()["users"][Upper(user.username)]["password"], user.password);
      if (i < 3) {  // the password works in a connection string as well
        auto login = sql::DB::Open(
            "oci8", user.username + "/" + user.password + "@" + oci8::testing::kConnect);
        ASSERT_TRUE(login.ok());
        ASSERT_FALSE((*login)->Ping(ctx_));
        EXPECT_FALSE((*login)->Close());
      }
    }
    // Root rotation under the same policy passes too.
    auto rotated = backend_->RotateRootCredentials(ctx_, c.rotation);
    ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
    InitRoot(*rotated);
    ASSERT_FALSE(backend_->Close());
  }
}

// The root's password goes into connection_url percent-encoded, so a rotated password that
// holds "%" or the connection string's other signs ("@", "/", ":", "?") logs in again: through
// the backend that rotated it and through a fresh one given the returned map.
TEST_F(OracleTest, RotatedPasswordWithConnectionStringSignsLogsIn) {
  const std::vector<std::string> quoted = {
      "ALTER USER {{username}} IDENTIFIED BY \"{{password}}\""};
  const struct {
    const char* specials;
    char always;  // a character every password holds
  } cases[] = {{"%", '%'}, {"@", '@'}, {"/", '/'}, {"%@/:?", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.specials);
    Edit([](json& doc) { doc["users"]["SYSTEM"]["password"] = "manager"; });
    backend_ = New();
    InitRoot(RootConfig({{"password_length", 24},
                         {"password_min_special", 6},
                         {"password_special_chars", c.specials}}));
    for (int i = 0; i < 3; ++i) {
      auto rotated = backend_->RotateRootCredentials(ctx_, quoted);
      ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
      const std::string password = (**rotated)["password"];
      if (c.always) {
        EXPECT_NE(password.find(c.always), std::string::npos) << password;
      }
      EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], password);
      std::shared_ptr<Oracle> fresh = New();
      auto init = fresh->Init(ctx_, *rotated, true);
      EXPECT_TRUE(init.ok()) << init.error().Text();
      for (Oracle* b : {backend_.get(), fresh.get()}) {
        auto user =
            b->CreateUser(ctx_, {.Creation = {kCreateQuoted}}, {"a", "b"}, timeutil::Time::Now());
        EXPECT_TRUE(user.ok()) << user.error().Text();
      }
      EXPECT_FALSE(fresh->Close());
    }
    ASSERT_FALSE(backend_->Close());
  }
}

// A root account without ALTER USER changes its own password under a verify function only
// with REPLACE and the old password; without it the database refuses and nothing changes.
TEST_F(OracleTest, RotationUnderAVerifyFunctionNeedsReplace) {
  Edit([](json& doc) {
    doc["password_verify"] = StrongVerifyFunction();
    doc["users"]["SYSTEM"]["privileges"] = {
        "CREATE SESSION",       "CREATE USER",    "DROP USER",
        "ALTER SYSTEM",         "GRANT ANY ROLE", "GRANT ANY PRIVILEGE",
        "SELECT ANY DICTIONARY"};
  });
  const configmap::ConfigMap conf = RootConfig(TwoOfEach());
  InitRoot(conf);
  const json before = *conf;

  auto refused = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "rotation statement 1 of 1 (ALTER USER system IDENTIFIED BY [password]): ORA-28221: "
            "REPLACE not specified");
  EXPECT_EQ(*conf, before);
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");

  ClearLog();
  auto r = backend_->RotateRootCredentials(
      ctx_, {"ALTER USER {{username}} IDENTIFIED BY {{password}} REPLACE {{old_password}}"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string password = (*conf)["password"];
  EXPECT_NE(password, "manager");
  EXPECT_EQ(Statements(), std::vector<std::string>{"ALTER USER system IDENTIFIED BY " + password +
                                                   " REPLACE manager"});
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], password);

  // The account keeps working with the returned map, and rotates again from the new password.
  InitRoot(*r);
  Create(kCreateWithLogin);
  auto again = backend_->RotateRootCredentials(
      ctx_, {"ALTER USER {{username}} IDENTIFIED BY {{password}} REPLACE {{old_password}}"});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE((*conf)["password"], password);
}

// Whatever a rotation statement makes the database echo, neither password comes back.
TEST_F(OracleTest, RotationErrorsShowNeitherPassword) {
  InitRoot(RootConfig(TwoOfEach()));
  const struct {
    const char* statement;
    const char* error;
  } cases[] = {
      {"GRANT \"{{password}}\" TO {{username}}",
       "rotation statement 1 of 1 (GRANT \"[password]\" TO system): ORA-01919: role '[password]' "
       "does not exist"},
      {"GRANT \"{{old_password}}\" TO {{username}}",
       "rotation statement 1 of 1 (GRANT \"[password]\" TO system): ORA-01919: role '[password]' "
       "does not exist"},
      // Echoed upper-cased as a name.
      {"ALTER USER {{password}} ACCOUNT LOCK",
       "rotation statement 1 of 1 (ALTER USER [password] ACCOUNT LOCK): ORA-01918: user "
       "'[password]' does not exist"},
      {"ALTER USER {{old_password}} ACCOUNT LOCK",
       "rotation statement 1 of 1 (ALTER USER [password] ACCOUNT LOCK): ORA-01918: user "
       "'[password]' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r = backend_->RotateRootCredentials(ctx_, {c.statement});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");
}

TEST_F(OracleTest, CreationErrorsShowNoPassword) {
  InitRoot(RootConfig());
  const struct {
    const char* statement;
    const char* quoted;  // the failed statement as the error quotes it
    const char* error;
  } cases[] = {
      // The first statement fails: nothing to clean up.
      {"GRANT \"{{password}}\" TO SYSTEM", "GRANT \"[password]\" TO SYSTEM",
       "ORA-01919: role '[password]' does not exist"},
      // A later one fails: the account is dropped again.
      {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT \"{{password}}\" TO {{name}}",
       "GRANT \"[password]\" TO v_a_b_", "ORA-01919: role '[password]' does not exist"},
      {"GRANT \"x{{password}}x\" TO SYSTEM", "GRANT \"x[password]x\" TO SYSTEM",
       "ORA-01919: role 'x[password]x' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r =
        backend_->CreateUser(ctx_, {.Creation = {c.statement}}, {"a", "b"}, timeutil::Time::Now());
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().Text();
    EXPECT_NE(text.find(c.quoted), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// Names from a template: hostile display names give accounts that exist and log in; a name
// over 30 bytes needs the database's long identifiers.
TEST_F(OracleTest, TemplateNamesMeetTheIdentifierLimits) {
  InitRoot(RootConfig({{"username_template", "C##{{role_name}}_{{display_name}}_{{random 6}}"}}));
  const std::string hostile[] = {"O'Brien",   "a b;c", "\xC3\x84nne \xE6\x97\xA5",
                                 "x\"; DROP", "$$##",  ""};
  for (const std::string& display : hostile) {
    SCOPED_TRACE(display);
    auto r = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {display, "Read-Only"},
                                  timeutil::Time::Now());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->username.substr(0, 13), "c##read_only_");
    EXPECT_LE(r->username.size(), 30u);
    auto login =
        sql::DB::Open("oci8", r->username + "/" + r->password + "@" + oci8::testing::kConnect);
    ASSERT_TRUE(login.ok());
    EXPECT_FALSE((*login)->Ping(ctx_));
    EXPECT_FALSE((*login)->Close());
  }

  backend_ = New();
  InitRoot(RootConfig(
      {{"username_template", "{{display_name}}_{{random 8}}"}, {"username_max_length", 128}}));
  const plugindb::UsernameConfig longest{std::string(300, 'L'), "r"};
  auto refused =
      backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, longest, timeutil::Time::Now());
  ASSERT_FALSE(refused.ok());
  const std::string too_long = refused.error().Text();
  EXPECT_EQ(too_long.rfind("creation statement 1 of 2 (CREATE USER lll", 0), 0u) << too_long;
  EXPECT_TRUE(too_long.ends_with(" IDENTIFIED BY [password]): ORA-00972: identifier is too long"))
      << too_long;

  Edit([](json& doc) { doc["long_identifiers"] = true; });
  auto r =
      backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, longest, timeutil::Time::Now());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->username.size(), 128u);
  EXPECT_EQ(r->username.substr(0, 120), std::string(119, 'l') + "_");
  EXPECT_TRUE(Read()["users"].contains(Upper(r->username)));
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, r->username));
  EXPECT_FALSE(Read()["users"].contains(Upper(r->username)));
}

// Refused keys stop Init before the connection producer sees the map; accepted ones are kept
// by a later Init that omits them.
TEST_F(OracleTest, InitRefusesCredentialKeysBeforeAnythingChanges) {
  Edit([](json& doc) { doc["version"] = "23.4.0.24.05"; });  // passwords over 30 bytes
  auto r = backend_->Init(ctx_, RootConfig({{"password_length", 4}}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "invalid configuration: password_length = 4: expected a whole number from 8 to 128");
  {
    connutil::SQLConnectionProducer& producer = testing::BackendPeer::Producer(*backend_);
    connutil::BackendWriterLock lock(producer.mutex());
    EXPECT_FALSE(producer.initialized());
    EXPECT_EQ(producer.raw_config(), nullptr);
  }
  EXPECT_EQ(
      backend_->Initialize(ctx_, RootConfig({{"username_template", "{{nope}}"}}), true).Text(),
      "invalid configuration: username_template has an unknown field \"{{nope}}\"; the "
      "fields are "
      "{{display_name}}, {{role_name}}, {{random N}} and {{unix_time}}");

  InitRoot(RootConfig({{"password_length", 32}, {"username_template", "app_{{random 10}}"}}));
  InitRoot(RootConfig());
  const plugindb::UserCredentials user = Create(kCreateWithLogin);
  EXPECT_EQ(user.password.size(), 32u);
  EXPECT_EQ(user.username.substr(0, 4), "app_");
  EXPECT_EQ(user.username.size(), 14u);
}

// A map with problems is refused whole, every problem in one error, before anything changes:
// not the credential rules, the connection settings or the backend settings of the last Init.
TEST_F(OracleTest, InitReportsEveryProblemAtOnceAndChangesNothing) {
  InitRoot(RootConfig({{"password_length", 24},
                       {"max_open_connections", 3},
                       {"disconnect_sessions", false},
                       {"username_template", "app_{{random 8}}"}}));
  const json bad[] = {
      {{"max_open_conections", 5},
       {"password_length", 40},
       {"disconnect_sessions", true},
       {"revocation_timeout", -1},
       {"max_idle_connections", 2.5}},
      // A password policy that no password meets, with every key valid on its own.
      {{"password_length", 8},
       {"password_min_upper", 5},
       {"password_min_lower", 5},
       {"disconnect_sessions", true},
       {"max_open_connections", 5}},
      // The first Init's connection string is kept when the map has none; an empty one is not.
      {{"connection_url", ""}, {"disconnect_sessions", true}, {"max_open_connections", 5}},
  };
  const std::string errors[] = {
      "invalid configuration, 3 problems:\n"
      "* max_idle_connections = 2.5: expected a whole number\n"
      "* unknown key max_open_conections (did you mean max_open_connections?)\n"
      "* revocation_timeout = -1: expected a duration such as 30s or 1h, or whole seconds, "
      "longer than zero",
      "invalid configuration: password_length 8 is too short for the minimums: they need 10 "
      "characters",
      "invalid configuration: connection_url cannot be empty",
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].dump());
    auto r = backend_->Init(ctx_, configmap::FromJson(bad[i]), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), errors[i]);
  }
  connutil::SQLConnectionProducer& producer = testing::BackendPeer::Producer(*backend_);
  {
    connutil::BackendWriterLock lock(producer.mutex());
    EXPECT_EQ(producer.raw_config()->value("password_length", 0), 24);
  }
  EXPECT_EQ(producer.SettledMaxOpenConnections(), 3);
  const plugindb::UserCredentials user = Create(kCreateWithLogin);
  EXPECT_EQ(user.password.size(), 24u);
  EXPECT_EQ(user.username.substr(0, 4), "app_");
  SeedUser("V_Q", {});
  ClearLog();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, "v_q"));
  EXPECT_EQ(Statements().front(), "REVOKE CONNECT FROM v_q") << "disconnect_sessions changed";
}

// A key far from every known one is ignored, and named in a warning with the known keys.
TEST_F(OracleTest, InitWarnsOfUnknownKeys) {
  auto out = std::make_shared<iox::StringWriter>();
  logging::LoggerOptions opts;
  opts.Output = out;
  opts.JSONFormat = true;
  backend_ = New(logging::New(opts));
  InitRoot(RootConfig({{"plugin_label", "hr"}}));
  const json line = json::parse(out->Contents());
  EXPECT_EQ(line["@level"], "warn");
  EXPECT_EQ(line["@message"], "unknown configuration keys ignored");
  EXPECT_EQ(line["keys"], "plugin_label");
  EXPECT_NE(line["known"].get<std::string>().find("revocation_timeout"), std::string::npos);
  EXPECT_EQ(out->Contents().find("manager"), std::string::npos) << "the password was logged";
}

}  // namespace
}  // namespace oracle
