// The expiry fail-safe, renewal statements and the managed role: the job's name and start on
// their own, and the backend against the stand-in, whose scheduler runs the jobs due at a time
// (`oracle-standin run-due`).
#include "oracle/failsafe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "oracle/testing/backend_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

TEST(FailsafeJobName, FitsThirtyBytesAndTellsNamesApart) {
  struct Case {
    std::string username;
    std::string want;  // empty: the hashed form, checked by shape
  };
  const std::vector<Case> cases = {
      {"v_app_ro_x1", "EXPIRE_V_APP_RO_X1"},
      {"V_APP_RO_X1", "EXPIRE_V_APP_RO_X1"},
      {"abcdefghijklmnopqrstuvw", "EXPIRE_ABCDEFGHIJKLMNOPQRSTUVW"},  // 7 + 23 bytes
      {"abcdefghijklmnopqrstuvwx", ""},                               // one byte too many
      {"v_token-al_read-onl_Ab3dE_1940922300", ""},                   // 30 bytes, generated
      {"v_token-al_read-onl_Ab3dE_1940922301", ""},
      {"a-b", ""},  // not a plain identifier: quoted in statements
      {"select", "EXPIRE_SELECT"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    auto name = FailsafeJobName(c.username);
    ASSERT_TRUE(name.ok()) << name.error().Text();
    EXPECT_LE(name->size(), 30u);
    if (!c.want.empty()) {
      EXPECT_EQ(*name, c.want);
    } else {
      EXPECT_EQ(name->rfind("EXPIRE_", 0), 0u) << *name;
      EXPECT_EQ(name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$#"),
                std::string::npos)
          << *name;
      EXPECT_EQ(*name, *FailsafeJobName(c.username));  // the same name every time
    }
    seen.insert(*name);
  }
  EXPECT_EQ(seen.size(), cases.size() - 1);  // both spellings of V_APP_RO_X1 are one account
  for (const std::string& bad : {std::string(""), std::string("a\"b"), std::string(129, 'a')}) {
    EXPECT_FALSE(FailsafeJobName(bad).ok()) << bad;
    EXPECT_FALSE(FailsafeJobAction(bad).ok()) << bad;
  }
}

TEST(FailsafeStartText, ExpirationPlusGraceInUtcRoundedUp) {
  struct Case {
    timeutil::Time expiration;
    std::chrono::nanoseconds grace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {timeutil::Time::FromUnix(1940922300), std::chrono::minutes(10),
       "2031-07-04 09:15:00 +00:00"},
      // Shown in another zone: the same instant.
      {timeutil::Time::FromUnix(1940922300, 0, 2 * 3600), std::chrono::seconds(0),
       "2031-07-04 09:05:00 +00:00"},
      {timeutil::Time::FromUnix(1940922300, 1), std::chrono::seconds(0),
       "2031-07-04 09:05:01 +00:00"},
      {timeutil::Time::FromUnix(1940922300), std::chrono::milliseconds(1500),
       "2031-07-04 09:05:02 +00:00"},
      {timeutil::Time::FromUnix(1940922300), std::chrono::hours(24), "2031-07-05 09:05:00 +00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailsafeStartText(c.expiration, c.grace), c.want) << c.want;
  }
}

// The user name reaches the job's block only as a quoted identifier and a literal.
TEST(FailsafeJobAction, NameOnlyQuoted) {
  auto action = FailsafeJobAction("o'b-x");
  ASSERT_TRUE(action.ok()) << action.error().Text();
  EXPECT_NE(action->find("u CONSTANT VARCHAR2(128) := 'O''B-X';"), std::string::npos) << *action;
  EXPECT_NE(action->find("q CONSTANT VARCHAR2(130) := '\"O''B-X\"';"), std::string::npos);
  // Nowhere else: twice, in the two declarations.
  size_t count = 0;
  for (size_t at = 0; (at = action->find("O''B-X", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
}

// The wait for the killed sessions is written once, as a loop, and bounded: at most 15 looks with
// a 2 s sleep after each one that still finds a session.
TEST(FailsafeJobAction, WaitIsOneBoundedLoop) {
  auto action = FailsafeJobAction("v_app_ro_x1");
  ASSERT_TRUE(action.ok()) << action.error().Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = action->find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("DBMS_SESSION.SLEEP("), 1u) << *action;
  EXPECT_EQ(count("FROM gv$session"), 2u);  // the kills' and the wait's
  const size_t loop = action->find("  FOR i IN 1..15 LOOP\n");
  const size_t exit = action->find("    EXIT WHEN n = 0;\n    DBMS_SESSION.SLEEP(2);\n");
  const size_t drop = action->find("DROP USER");
  ASSERT_NE(loop, std::string::npos) << *action;
  ASSERT_NE(exit, std::string::npos) << *action;
  EXPECT_LT(loop, exit);
  EXPECT_LT(exit, drop);
}

constexpr const char* kCreate =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT, CREATE SESSION TO {{name}};";
// The expiration the tests create with: 2031-07-04 09:05:00 UTC.
const timeutil::Time kExpiration = timeutil::Time::FromUnix(1940922300);

class FailsafeTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    Edit([](json& doc) {
      doc["plsql"] = "run";
      // What the job needs, granted directly: a job has no roles.
      for (const char* p : {"CREATE JOB", "CREATE USER", "ALTER USER", "DROP USER", "ALTER SYSTEM",
                            "SELECT ANY DICTIONARY", "GRANT ANY ROLE"}) {
        doc["users"]["SYSTEM"]["privileges"].push_back(p);
      }
    });
  }

  static configmap::ConfigMap FailsafeConfig(const json& extra = json::object()) {
    json conf = {{"expiry_failsafe", true}, {"expiry_failsafe_grace", "10m"}};
    conf.update(extra);
    return RootConfig(conf);
  }

  std::string Create(timeutil::Time expiration = kExpiration) {
    plugindb::Statements st;
    st.Creation = {kCreate};
    auto r = backend_->CreateUser(ctx_, st, {"app", "ro"}, expiration);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->username : "";
  }

  // Runs `oracle-standin run-due` at `at`; returns what it printed.
  std::string RunDue(const std::string& at) {
    const std::string cmd =
        std::string(STANDIN_TOOL_PATH) + " run-due " + path_.string() + " --at '" + at + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
  }

  json Jobs() {
    json doc = Read();
    return doc.value("scheduler_jobs", json::array());
  }
  bool UserExists(const std::string& stored) { return Read()["users"].contains(stored); }
  void SeedSession(const std::string& stored, int sid) {
    Edit([&](json& doc) {
      doc["sessions"].push_back({{"sid", sid}, {"serial", 7}, {"username", stored}});
    });
  }
  size_t SessionsOf(const std::string& stored) {
    size_t n = 0;
    const json doc = Read();
    for (const json& s : doc["sessions"]) n += s["username"] == stored;
    return n;
  }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    const json doc = Read();
    for (const json& entry : doc["log"]) {
      std::string line = entry["sql"];
      if (!entry["error"].is_null()) line += " -> " + entry["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The server's revocation never comes: at expiration + grace the job locks the account, kills
// its sessions on every instance and drops it, then drops itself; a moment before, nothing runs.
TEST_F(FailsafeTest, WithoutRevocationTheJobEndsTheAccountAndItsSessions) {
  InitRoot(FailsafeConfig());
  const std::string name = Create();
  const std::string stored = Upper(name);
  ASSERT_EQ(Jobs().size(), 1u);
  const json job = Jobs()[0];
  EXPECT_EQ(job["owner"], "SYSTEM");
  EXPECT_EQ(job["job_name"], *FailsafeJobName(name));
  EXPECT_EQ(job["start_date"], "2031-07-04 09:15:00.000000000 +00:00");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["auto_drop"], true);
  SeedSession(stored, 41);
  Edit([&](json& doc) {
    doc["sessions"].push_back(
        {{"sid", 42}, {"serial", 3}, {"username", stored}, {"inst_id", 2}, {"active", true}});
  });

  EXPECT_EQ(RunDue("2031-07-04 09:14:59"), "");
  EXPECT_TRUE(UserExists(stored));
  EXPECT_EQ(SessionsOf(stored), 2u);

  EXPECT_EQ(RunDue("2031-07-04 09:15:00"), "SYSTEM." + *FailsafeJobName(name) + " succeeded\n");
  EXPECT_FALSE(UserExists(stored));
  EXPECT_EQ(SessionsOf(stored), 0u);
  EXPECT_EQ(Jobs(), json::array());
}

// The killed sessions' rows stay a while as KILLED (the database's default linger here): the
// job's wait sees them go and the drop succeeds, on the database's own clock and on a virtual
// one whose sleeps cost no time.
TEST_F(FailsafeTest, TheJobWaitsForKilledSessionsToGo) {
  struct Case {
    const char* what;
    json clock;  // virtual_clock_ms, or null for the wall clock
  };
  const std::vector<Case> cases = {
      {"virtual clock", 1'940'922'900'000},
      {"wall clock", nullptr},
  };
  const json fresh = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(fresh);
    Edit([&](json& doc) {
      doc.erase("kill_linger_ms");
      if (!c.clock.is_null()) doc["virtual_clock_ms"] = c.clock;
    });
    InitRoot(FailsafeConfig());
    const std::string name = Create();
    const std::string stored = Upper(name);
    SeedSession(stored, 41);
    SeedSession(stored, 42);
    EXPECT_EQ(RunDue("2031-07-04 09:15:00"), "SYSTEM." + *FailsafeJobName(name) + " succeeded\n");
    EXPECT_FALSE(UserExists(stored));
    EXPECT_EQ(SessionsOf(stored), 0u);
    if (!c.clock.is_null()) {
      // One sleep at most: the first look after it finds the rows gone.
      const std::int64_t slept = Read()["virtual_clock_ms"].get<std::int64_t>() - 1'940'922'900'000;
      EXPECT_LE(slept, 2000);
    }
    ASSERT_FALSE(backend_->Close());
    backend_ = New();
  }
}

// A renewal moves the start to the new expiration + grace; the old time passes without a run.
// A job that is gone is made again.
TEST_F(FailsafeTest, RenewalMovesTheJob) {
  InitRoot(FailsafeConfig({{"expiry_failsafe_grace", "30s"}}));
  const std::string name = Create();
  const std::string stored = Upper(name);
  const timeutil::Time later = timeutil::Time::FromUnix(1940922300 + 3600);
  ASSERT_FALSE(backend_->RenewUser(ctx_, {}, name, later));
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0]["start_date"], "2031-07-04 10:05:30.000000000 +00:00");
  EXPECT_EQ(RunDue("2031-07-04 10:05:29"), "");
  EXPECT_TRUE(UserExists(stored));

  Edit([](json& doc) { doc["scheduler_jobs"] = json::array(); });  // dropped by hand
  const timeutil::Time latest = timeutil::Time::FromUnix(1940922300 + 7200);
  ASSERT_FALSE(backend_->RenewUser(ctx_, {}, name, latest));
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0]["start_date"], "2031-07-04 11:05:30.000000000 +00:00");
  EXPECT_EQ(RunDue("2031-07-04 11:05:30"), "SYSTEM." + *FailsafeJobName(name) + " succeeded\n");
  EXPECT_FALSE(UserExists(stored));
}

// The revocation drops the job; one that already ran, or was dropped, is no error.
TEST_F(FailsafeTest, RevocationRemovesTheJob) {
  InitRoot(FailsafeConfig());
  const std::string name = Create();
  ASSERT_EQ(Jobs().size(), 1u);
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, name));
  EXPECT_EQ(Jobs(), json::array());
  EXPECT_FALSE(UserExists(Upper(name)));
  // Again, with the account and the job gone.
  EXPECT_FALSE(backend_->RevokeUser(ctx_, {}, name));
  EXPECT_EQ(RunDue("2031-07-04 09:15:00"), "");
}

// A refused job fails the creation, and the account it was for is gone again.
TEST_F(FailsafeTest, RefusedJobLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(json&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no CREATE JOB granted directly",
       [](json& doc) {
         json& privs = doc["users"]["SYSTEM"]["privileges"];
         privs.erase(std::find(privs.begin(), privs.end(), "CREATE JOB"));
       },
       "ORA-27486"},
      {"scheduler unavailable",
       [](json& doc) {
         doc["faults"].push_back(
             {{"match", "DBMS_SCHEDULER.CREATE_JOB"},
              {"error", "ORA-27492: unable to run job \"SYSTEM\".\"X\": scheduler unavailable"}});
       },
       "ORA-27492"},
  };
  const json fresh = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(fresh);
    Edit(c.setup);
    InitRoot(FailsafeConfig());
    plugindb::Statements st;
    st.Creation = {kCreate};
    auto r = backend_->CreateUser(ctx_, st, {"app", "ro"}, kExpiration);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("creating the expiry fail-safe job: " + c.error),
              std::string::npos)
        << r.error().Text();
    const json doc = Read();
    for (const auto& [user, _] : doc["users"].items()) {
      EXPECT_EQ(user.rfind("V_APP_RO", 0), std::string::npos) << user;
    }
    EXPECT_EQ(Jobs(), json::array());
    ASSERT_FALSE(backend_->Close());
    backend_ = New();  // and a fresh database for the next case
  }
}

// With none of the new keys (or with them off), a creation, a renewal and a revocation send
// exactly the statements they always sent.
TEST_F(FailsafeTest, WithoutTheKeysTheStatementsAreUnchanged) {
  const std::vector<std::string> want = {
      "CREATE USER {} IDENTIFIED BY [password]",
      "GRANT CONNECT, CREATE SESSION TO {}",
      "ALTER USER {} ACCOUNT LOCK",
      "REVOKE CONNECT FROM {}",
      "REVOKE CREATE SESSION FROM {}",
      "DROP USER {}",
  };
  const std::vector<json> configs = {
      json::object(),
      {{"expiry_failsafe", false}, {"expiry_failsafe_grace", "1h"}, {"managed_role", ""}},
  };
  for (const json& extra : configs) {
    SCOPED_TRACE(extra.dump());
    InitRoot(RootConfig(extra));
    Edit([](json& doc) { doc["log"] = json::array(); });
    const std::string name = Create();
    ASSERT_FALSE(backend_->RenewUser(ctx_, {}, name, kExpiration));
    ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, name));
    std::vector<std::string> seen;
    for (std::string sql : Logged()) {
      if (sql.rfind("SELECT", 0) == 0) continue;  // the session lookups, unchanged too
      for (size_t at; (at = sql.find(name)) != std::string::npos;)
        sql.replace(at, name.size(), "{}");
      if (const size_t by = sql.find("IDENTIFIED BY "); by != std::string::npos) {
        sql = sql.substr(0, by) + "IDENTIFIED BY [password]";
      }
      seen.push_back(sql);
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(Jobs(), json::array());
  }
}

// Renewal statements run with the name and the expiration, cut at ";" and skipping what finds
// nothing to take away; the expiration reads back through TO_TIMESTAMP_TZ with the documented
// mask.
TEST_F(FailsafeTest, RenewalStatementsRun) {
  InitRoot(RootConfig());
  const std::string name = Create();
  Edit([](json& doc) { doc["log"] = json::array(); });
  plugindb::Statements st;
  st.Renewal = {
      "REVOKE DBA FROM {{name}}; ALTER USER {{name}} ACCOUNT UNLOCK",
      // A JSON array keeps a block whole.
      "[\"BEGIN DBMS_SCHEDULER.CREATE_JOB(job_name => 'renewed', job_type => 'PLSQL_BLOCK', "
      "job_action => 'BEGIN NULL; END;', start_date => TO_TIMESTAMP_TZ('{{expiration}}', "
      "'YYYY-MM-DD HH24:MI:SSTZHTZM')); END;\"]",
  };
  fault::Error renewed =
      backend_->RenewUser(ctx_, st, name, timeutil::Time::FromUnix(1940922300 + 60, 0, -5 * 3600));
  ASSERT_FALSE(renewed) << renewed.Text();
  const std::vector<std::string> log = Logged();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("ORA-01951"), std::string::npos) << log[0];  // skipped
  EXPECT_EQ(log[1], "ALTER USER " + name + " ACCOUNT UNLOCK");
  EXPECT_NE(log[2].find("'2031-07-04 04:06:00-0500'"), std::string::npos) << log[2];
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0]["start_date"], "2031-07-04 04:06:00.000000000 -05:00");

  // A failure that is not skipped is the renewal's.
  st.Renewal = {"ALTER USER {{name}} QUOTA 1M ON nowhere"};
  Edit([](json& doc) {
    doc["faults"].push_back(
        {{"match", "QUOTA"}, {"error", "ORA-00959: tablespace 'NOWHERE' does not exist"}});
  });
  fault::Error e = backend_->RenewUser(ctx_, st, name, kExpiration);
  EXPECT_NE(e.Text().find("ORA-00959"), std::string::npos) << e.Text();
}

// managed_role: Init checks that the role exists and that the root may grant it; every created
// account is granted it after the creation statements.
TEST_F(FailsafeTest, ManagedRoleIsCheckedAndGranted) {
  struct Case {
    const char* what;
    std::function<void(json&)> setup;
    std::string error;  // empty: Init succeeds
  };
  const std::vector<Case> cases = {
      {"missing", [](json&) {}, "managed_role TDP_MANAGED does not exist"},
      {"granted with admin option",
       [](json& doc) {
         doc["roles"]["TDP_MANAGED"] = {{"privileges", json::array()}, {"created_by", "SYS"}};
         json& privs = doc["users"]["SYSTEM"]["privileges"];
         privs.erase(std::find(privs.begin(), privs.end(), "GRANT ANY ROLE"));
         doc["users"]["SYSTEM"]["privileges"].push_back("TDP_MANAGED");
         doc["users"]["SYSTEM"]["admin"] = {"TDP_MANAGED"};
       },
       ""},
      {"through GRANT ANY ROLE",
       [](json& doc) {
         doc["roles"]["TDP_MANAGED"] = {{"privileges", json::array()}, {"created_by", "SYS"}};
       },
       ""},
  };
  const json fresh = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(fresh);
    Edit(c.setup);
    auto r = backend_->Init(ctx_, RootConfig({{"managed_role", "tdp_managed"}}), true);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      Edit([](json& doc) { doc["log"] = json::array(); });
      const std::string name = Create();
      const std::vector<std::string> log = Logged();
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2], "GRANT tdp_managed TO " + name);
      const json privs = Read()["users"][Upper(name)]["privileges"];
      EXPECT_NE(std::find(privs.begin(), privs.end(), "TDP_MANAGED"), privs.end()) << privs;
    }
    ASSERT_FALSE(backend_->Close());
    backend_ = New();
  }
}

// Without the right to grant the role, Init says so.
TEST_F(FailsafeTest, ManagedRoleTheRootCannotGrant) {
  Edit([](json& doc) {
    doc["roles"]["TDP_MANAGED"] = {{"privileges", json::array()}, {"created_by", "SYS"}};
    json& privs = doc["users"]["SYSTEM"]["privileges"];
    privs.erase(std::find(privs.begin(), privs.end(), "GRANT ANY ROLE"));
    privs.erase(std::find(privs.begin(), privs.end(), "DBA"));
    privs.push_back("SELECT ANY DICTIONARY");
  });
  auto r = backend_->Init(
      ctx_, RootConfig({{"managed_role", "tdp_managed"}, {"verify_privileges", "off"}}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("managed_role TDP_MANAGED cannot be granted by the plugin's "
                                  "account: it needs the role WITH ADMIN OPTION or GRANT ANY ROLE"),
            std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace oracle
