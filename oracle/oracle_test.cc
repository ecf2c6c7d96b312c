// The Oracle backend over the real "oci8" driver and the Oracle stand-in: what reaches the
// database (the stand-in's statement log), and in which order.
#include "oracle/oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dbhelper/dbutil/dbutil.h"
#include "helper/randbytes/randbytes.h"
#include "sql/oci8/oci8.h"
#include "sql/oci8/standin_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

constexpr const char* kLookup =
    "SELECT sid, serial#, username FROM v$session WHERE username = UPPER(:1)";
constexpr const char* kInsufficient = "ORA-01031: insufficient privileges";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

std::string Kill(const json& session) {
  return "ALTER SYSTEM KILL SESSION '" + std::to_string(session["sid"].get<int>()) + "," +
         std::to_string(session["serial"].get<int>()) + "' IMMEDIATE";
}

class OracleTest : public oci8::testing::StandinTest {
 protected:
  static void SetUpTestSuite() { oci8::Register(); }
  void TearDown() override {
    EXPECT_FALSE(backend_->Close());
    StandinTest::TearDown();
  }

  static configmap::ConfigMap RootConfig(const json& extra = json::object()) {
    json conf = {
        {"connection_url", std::string("{{username}}/{{password}}@") + oci8::testing::kConnect},
        {"username", "system"},
        {"password", "manager"}};
    conf.update(extra);
    return configmap::FromJson(conf);
  }
  void InitRoot(const configmap::ConfigMap& conf) {
    auto r = backend_->Init(ctx_, conf, true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // The SQL texts of the statement log, checking that each was sent by `user` and succeeded.
  std::vector<std::string> Statements(const std::string& user = "SYSTEM") {
    std::vector<std::string> out;
    const json doc = Read();
    for (const json& entry : doc["log"]) {
      EXPECT_EQ(entry["user"], user) << entry.dump();
      EXPECT_TRUE(entry["error"].is_null()) << entry.dump();
      out.push_back(entry["sql"]);
    }
    return out;
  }
  void ClearLog() {
    Edit([](json& doc) { doc["log"] = json::array(); });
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

  std::shared_ptr<Oracle> backend_ = New();
  callctx::Context ctx_;
};

constexpr const char* kCreateWithLogin =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT, CREATE SESSION TO {{name}};";

TEST_F(OracleTest, CreatedUserLogsInWithItsGrants) {
  InitRoot(RootConfig());
  ClearLog();
  plugindb::Statements st;
  st.Creation = {kCreateWithLogin, R"(["BEGIN audit_user('{{name}}', '{{expiration}}'); END;"])"};
  auto r = backend_->CreateUser(ctx_, st, {"Token-Al.Smith", "Read.Only"},
                                timeutil::Time::FromUnix(1940922300));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string name = r->username, password = r->password;
  EXPECT_EQ(name.substr(0, 20), "v_token_al_read_onl_");
  EXPECT_EQ(password.substr(0, 4), "A1a_");
  EXPECT_EQ(Statements(), (std::vector<std::string>{
                              "CREATE USER " + name + " IDENTIFIED BY " + password,
                              "GRANT CONNECT, CREATE SESSION TO " + name,
                              "BEGIN audit_user('" + name + "', '2031-07-04 09:05:00+0000'); END;",
                          }));

  json user = Read()["users"][Upper(name)];
  EXPECT_EQ(user["password"], password);
  EXPECT_EQ(user["privileges"], json({"CONNECT", "CREATE SESSION"}));

  auto login = sql::DB::Open("oci8", name + "/" + password + "@" + oci8::testing::kConnect);
  ASSERT_TRUE(login.ok());
  EXPECT_FALSE((*login)->Ping(ctx_));
  EXPECT_EQ(SessionsOf(Upper(name)).size(), 1u);
  EXPECT_FALSE((*login)->Close());
}

TEST_F(OracleTest, LegacyCreationTextIsCutAtSemicolons) {
  InitRoot(RootConfig());
  ClearLog();
  plugindb::Statements st;
  st.CreationStatements =
      "CREATE USER {{name}} IDENTIFIED BY {{password}};GRANT CONNECT TO {{name}}";
  auto r = backend_->CreateUser(ctx_, st, {"", ""}, timeutil::Time::Now());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Statements(), (std::vector<std::string>{
                              "CREATE USER " + r->username + " IDENTIFIED BY " + r->password,
                              "GRANT CONNECT TO " + r->username}));
}

TEST_F(OracleTest, FailingSecondStatementEndsCreationAndKeepsWhatOracleKept) {
  InitRoot(RootConfig());
  ClearLog();
  AddFault("GRANT CONNECT", kInsufficient);
  plugindb::Statements st;
  st.Creation = {
      "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT TO {{name}}; "
      "GRANT CREATE SESSION TO {{name}}"};
  auto r = backend_->CreateUser(ctx_, st, {"app", "ro"}, timeutil::Time::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), kInsufficient);

  json log = Read()["log"];
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_TRUE(log[0]["error"].is_null());
  EXPECT_EQ(log[1]["error"], kInsufficient);
  // CREATE USER commits by itself, as on Oracle: the account stays, without privileges.
  const std::string sql = log[0]["sql"];
  const std::string name = sql.substr(12, sql.find(' ', 12) - 12);
  EXPECT_EQ(name.substr(0, 9), "v_app_ro_");
  EXPECT_EQ(Read()["users"][Upper(name)]["privileges"], json::array());
}

TEST_F(OracleTest, EmptyCreationAndRenewalNeedNeitherLockNorDatabase) {
  // Held by this thread: an operation that took it would never return.
  backend_->Lock();
  auto other = std::async(std::launch::async, [&] {
    plugindb::Statements renewal;
    renewal.Renewal = {"ALTER USER {{name}} ACCOUNT UNLOCK"};
    renewal.Creation = {};
    auto created = backend_->CreateUser(ctx_, renewal, {"a", "b"}, timeutil::Time::Now());
    fault::Error renewed = backend_->RenewUser(ctx_, renewal, "v_a_b", timeutil::Time::Now());
    return std::make_pair(created.error(), renewed);
  });
  auto [created, renewed] = other.get();
  backend_->Unlock();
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
                                kLookup,
                                Kill(sessions[0]),
                                Kill(sessions[1]),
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
  plugindb::Statements list, legacy, both;
  list.Revocation = {"DROP USER {{name}} CASCADE"};
  legacy.RevocationStatements = "REVOKE CONNECT FROM {{name}};DROP USER {{name}}";
  both.RevocationStatements = "DROP USER {{name}}";
  both.Revocation = {"REVOKE CONNECT FROM {{name}}"};
  const Case cases[] = {
      {"list", list, {kLookup, "DROP USER v_x CASCADE"}},
      {"legacy text", legacy, {kLookup, "REVOKE CONNECT FROM v_x", "DROP USER v_x"}},
      {"legacy text wins", both, {kLookup, "DROP USER v_x"}},
      {"default",
       {},
       {kLookup, "REVOKE CONNECT FROM v_x", "REVOKE CREATE SESSION FROM v_x", "DROP USER v_x"}},
  };
  InitRoot(RootConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedUser("V_X", {});
    ClearLog();
    fault::Error e = backend_->RevokeUser(ctx_, c.statements, "v_x");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Statements(), c.sent);
    EXPECT_FALSE(Read()["users"].contains("V_X"));
  }
}

TEST_F(OracleTest, LookupOrKillFailureStopsBeforeRevocation) {
  struct Case {
    const char* match;
    size_t logged;  // the lookup, and the one failing kill
  } cases[] = {{"v$session", 1}, {"KILL SESSION", 2}};
  InitRoot(RootConfig());
  SeedUser("V_Y", {{501, 7}, {502, 9}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match);
    ClearLog();
    Edit([&](json& doc) {
      doc["faults"] = json::array({{{"match", c.match}, {"error", kInsufficient}}});
    });
    fault::Error e = backend_->RevokeUser(ctx_, {}, "v_y");
    EXPECT_EQ(e.Text(), kInsufficient);
    json log = Read()["log"];
    ASSERT_EQ(log.size(), c.logged) << log.dump();
    EXPECT_EQ(log[0]["sql"], kLookup);
    EXPECT_EQ(log.back()["error"], kInsufficient);
    if (c.logged == 2) {
      EXPECT_EQ(log[1]["sql"], "ALTER SYSTEM KILL SESSION '501,7' IMMEDIATE");
    }
    EXPECT_EQ(SessionsOf("V_Y").size(), 2u);
    EXPECT_TRUE(Read()["users"].contains("V_Y"));
  }
}

TEST_F(OracleTest, LookupBindsTheNameUnchanged) {
  InitRoot(RootConfig());
  Edit([](json& doc) {
    doc["sessions"].push_back({{"sid", 601}, {"serial", 1}, {"username", "O'X"}});
    doc["sessions"].push_back({{"sid", 602}, {"serial", 2}, {"username", "OX"}});
    doc["sessions"].push_back({{"sid", 603}, {"serial", 3}, {"username", "o'x"}});
  });
  ClearLog();
  plugindb::Statements st;
  st.Revocation = {R"(["BEGIN NULL; END;"])"};
  fault::Error e = backend_->RevokeUser(ctx_, st, "o'x");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Statements(),
            (std::vector<std::string>{kLookup, "ALTER SYSTEM KILL SESSION '601,1' IMMEDIATE",
                                      "BEGIN NULL; END;"}));
  EXPECT_EQ(SessionsOf("OX").size(), 1u);
  EXPECT_EQ(SessionsOf("o'x").size(), 1u);
}

TEST_F(OracleTest, RotationChangesRootPasswordAndReopensThePool) {
  const configmap::ConfigMap conf = RootConfig({{"max_open_connections", 3.0}});
  InitRoot(conf);
  const json before = *conf;
  std::shared_ptr<sql::DB> old_pool;
  {
    std::lock_guard lock(*backend_->producer());
    auto handle = backend_->Connection(ctx_);
    ASSERT_TRUE(handle.ok());
    old_pool = std::any_cast<std::shared_ptr<sql::DB>>(*handle);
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
  EXPECT_EQ(old_pool->Ping(ctx_), sql::ErrDBClosed);
  // The decoded settings keep the old password until the next Init.
  EXPECT_EQ(backend_->SecretValues(),
            (std::map<std::string, std::string>{{"manager", "[password]"}}));

  // The next operation opens a new pool, still with the old connection string.
  auto refused = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {"a", "b"},
                                      timeutil::Time::Now());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "ORA-01017: invalid username/password; logon denied");

  InitRoot(*r);
  EXPECT_EQ(backend_->SecretValues(),
            (std::map<std::string, std::string>{{password, "[password]"}}));
  Create(kCreateWithLogin);
}

TEST_F(OracleTest, RotationRunsEveryStatementWithOnePassword) {
  const configmap::ConfigMap conf = RootConfig();
  InitRoot(conf);
  ClearLog();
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
      {"statement fails", nullptr, *RootConfig(), "ALTER USER", kInsufficient},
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
  randbytes::SetRandomSourceForTesting(
      [](uint8_t*, size_t) -> fault::Error { return fault::New("entropy gone"); });
  auto created = backend_->CreateUser(ctx_, {.Creation = {kCreateWithLogin}}, {"a", "b"},
                                      timeutil::Time::Now());
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  randbytes::SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Text(), "failed to read random bytes: entropy gone");
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().Text(), "failed to read random bytes: entropy gone");
  EXPECT_EQ((*conf)["password"], "manager");
  EXPECT_TRUE(Read()["log"].empty());
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");
}

// Creations from many threads run one after another under the producer's lock: every user is
// distinct, and each creation's two statements sit side by side in the log.
TEST_F(OracleTest, ConcurrentCreationsRunOneAtATime) {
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
        std::lock_guard lock(mu);
        names.insert(c.username);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(names.size(), static_cast<size_t>(kThreads * kPerThread));
  json doc = Read();
  for (const std::string& n : names) EXPECT_TRUE(doc["users"].contains(Upper(n))) << n;
  const std::vector<std::string> sent = Statements();
  ASSERT_EQ(sent.size(), names.size() * 2);
  for (size_t i = 0; i < sent.size(); i += 2) {
    const std::string name = sent[i].substr(12, sent[i].find(' ', 12) - 12);
    EXPECT_EQ(sent[i + 1], "GRANT CREATE SESSION TO " + name) << "interleaved at " << i;
  }
}

}  // namespace
}  // namespace oracle
