// The Oracle backend under concurrent calls, over the real "oci8" driver and the Oracle
// stand-in with a simulated round trip: what runs side by side, what waits, and which settings
// each operation uses. The stand-in's side log (its "log_file") shows every round trip in the
// order the database received it, with the session that made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "dbhelper/connutil/connutil.h"
#include "oracle/oracle.h"
#include "oracle/testing/backend_fixture.h"
#include "oracle/testing/backend_peer.h"
#include "sql/oci8/oci8.h"
#include "sql/oci8/testing/standin_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

constexpr const char* kCreate =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CREATE SESSION TO {{name}}";
constexpr const char* kWrongLogin = "ORA-01017: invalid username/password; logon denied";
constexpr const char* kWrongLoginHint =
    "; hint: the user name or the password of the configuration is wrong for this database";
constexpr const char* kNoListenerHint =
    "; hint: no listener answers at that host and port: check the connect identifier and that "
    "the listener runs (lsnrctl status)";

class ConcurrencyTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    side_log_ = path_.string() + ".calls";
    Edit([&](json& doc) {
      doc["log_file"] = side_log_;
      doc["users"]["ADMIN2"] = {{"password", "Admin2pw"},
                                {"privileges", {"CREATE SESSION", "DBA"}}};
    });
  }
  void TearDown() override {
    BackendTest::TearDown();
    std::filesystem::remove(side_log_);
  }
  fault::Result<plugindb::UserCredentials> Create() {
    return backend_->CreateUser(ctx_, {.Creation = {kCreate}}, {"tok", "role"},
                                timeutil::Time::Now());
  }
  void SetLatency(int ms) {
    Edit([&](json& doc) { doc["latency_ms"] = ms; });
  }

  // The complete lines of the side log so far.
  std::vector<json> SideLog() const {
    std::vector<json> lines;
    std::ifstream in(side_log_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
  }
  void ClearSideLog() const { std::filesystem::remove(side_log_); }
  // The round trips since the side log was last cleared, by call name.
  std::vector<std::string> RoundTrips() const {
    std::vector<std::string> out;
    for (const json& l : SideLog()) {
      if (l.contains("call")) out.push_back(l["call"]);
    }
    return out;
  }
  // The most sessions the plugin had open at one time, from the logins and logouts.
  int MostSessions() const {
    int open = 0, most = 0;
    for (const json& l : SideLog()) {
      if (l.value("call", "") == "OCISessionBegin") most = std::max(most, ++open);
      if (l.value("call", "") == "OCISessionEnd") --open;
    }
    return most;
  }
  int StatementsLike(const std::string& start) const {
    int n = 0;
    for (const json& l : SideLog()) {
      if (l.contains("sql") && l["sql"].get<std::string>().rfind(start, 0) == 0) ++n;
    }
    return n;
  }

  // The root account's open sessions, by sid and serial (a sid is taken again once free).
  using Sessions = std::set<std::pair<int, int>>;
  Sessions RootSessions() const {
    Sessions out;
    const json state = Read();
    for (const json& s : state["sessions"]) {
      if (s["username"] == "SYSTEM") out.emplace(s["sid"].get<int>(), s["serial"].get<int>());
    }
    return out;
  }
  // Waits (for a loaded machine's while) until none of `sessions` is open: pools that a rotation
  // let go log off after it has answered.
  bool LoggedOff(const Sessions& sessions) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Sessions open = RootSessions();
      if (std::none_of(sessions.begin(), sessions.end(),
                       [&](const auto& session) { return open.count(session) > 0; })) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string side_log_;
};

using Calls = std::vector<std::string>;

// A creation on a pool in use makes one round trip per statement, the last carrying the commit:
// no ping (the pool was busy a moment ago), no transaction start (the first statement starts
// one) and no commit of its own. A revocation and a rotation run only DDL, which commits itself.
TEST_F(ConcurrencyTest, RoundTripsOfEachOperation) {
  InitRoot(RootConfig());
  ClearSideLog();
  auto user = Create();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(RoundTrips(), (Calls{"OCIStmtExecute", "OCIStmtExecute"}));

  ClearSideLog();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, user->username));
  // The look-up's execute brings its rows, none here, and the end of them with it: the fetch
  // that finds no row needs no round trip.
  EXPECT_EQ(RoundTrips(), (Calls{"OCIStmtExecute",                    // lock the account
                                 "OCIStmtExecute",                    // look its sessions up
                                 "OCIStmtExecute", "OCIStmtExecute",  // revoke, revoke
                                 "OCIStmtExecute"}));                 // drop

  // The old pool's connection logs out after the rotation has answered (held here until then,
  // so that the count does not depend on how fast that goes).
  testing::BackendPeer::Producer(*backend_).HoldRetirement(true);
  ClearSideLog();
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  EXPECT_EQ(RoundTrips(), (Calls{"OCIStmtExecute"}));
  testing::BackendPeer::Producer(*backend_).HoldRetirement(false);
  ASSERT_FALSE(backend_->Close());  // the old pool is gone once it returns
  EXPECT_EQ(RoundTrips(), (Calls{"OCIStmtExecute", "OCISessionEnd"}));

  // The next operation opens a new pool: a login, then the creation.
  ClearSideLog();
  ASSERT_TRUE(Create().ok());
  EXPECT_EQ(RoundTrips(),
            (Calls{"OCIServerAttach", "OCISessionBegin", "OCIStmtExecute", "OCIStmtExecute"}));
}

// A revocation reads the user's open sessions in the look-up's own round trip (prefetched), so
// no fetch reaches the database however many there are, and kills them all in one PL/SQL
// block. The counts go to the test's output for bench/ratios.sh.
TEST_F(ConcurrencyTest, RevocationReadsTwentySessionsWithoutAFetch) {
  InitRoot(RootConfig());
  auto user = Create();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  ClearSideLog();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, user->username));
  const Calls none = RoundTrips();
  EXPECT_EQ(none, Calls(5, "OCIStmtExecute"));
  RecordProperty("revoke_0_sessions_round_trips", static_cast<int>(none.size()));

  user = Create();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  Edit([&](json& doc) {
    doc["kill_linger_ms"] = 0;
    doc["plsql"] = "run";  // the kills run in a block
    for (int i = 0; i < 20; ++i) {
      doc["sessions"].push_back(
          {{"sid", 500 + i}, {"serial", 7}, {"username", absl::AsciiStrToUpper(user->username)}});
    }
  });
  ClearSideLog();
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, user->username));
  const Calls twenty = RoundTrips();
  EXPECT_EQ(std::count(twenty.begin(), twenty.end(), "OCIStmtFetch2"), 0);
  // One block kills all twenty: the round trips of no session, plus the block and the look
  // that finds them gone.
  EXPECT_EQ(twenty, Calls(7, "OCIStmtExecute"));
  EXPECT_EQ(StatementsLike("DECLARE"), 1);
  EXPECT_EQ(StatementsLike("ALTER SYSTEM"), 0);
  RecordProperty("revoke_20_sessions_round_trips", static_cast<int>(twenty.size()));

  ClearSideLog();
  auto created = Create();
  ASSERT_TRUE(created.ok()) << created.error().Text();
  RecordProperty("create_round_trips", static_cast<int>(RoundTrips().size()));
  // The old pool logs off after the call has answered: held, so that the count is the call's.
  testing::BackendPeer::Producer(*backend_).HoldRetirement(true);
  ClearSideLog();
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  RecordProperty("warm_rotation_round_trips", static_cast<int>(RoundTrips().size()));
  testing::BackendPeer::Producer(*backend_).HoldRetirement(false);
}

// A creation whose statements change data commits with its last statement; one that ends with
// a query commits on its own. Either way the work is committed.
TEST_F(ConcurrencyTest, CreationCommitsWithItsLastStatement) {
  InitRoot(RootConfig());
  Edit([&](json& doc) {
    doc["tables"]["GRANTS_LOG"] = {
        {"owner", "SYSTEM"},
        {"columns", {{{"name", "N"}, {"type", "VARCHAR2"}, {"size", 64}}}},
        {"rows", json::array()}};
  });
  struct Case {
    const char* creation;
    Calls trips;
  } cases[] = {
      {"CREATE USER {{name}} IDENTIFIED BY {{password}}; INSERT INTO grants_log VALUES "
       "('{{name}}')",
       {"OCIStmtExecute", "OCIStmtExecute"}},
      {"INSERT INTO grants_log VALUES ('{{name}}'); CREATE USER {{name}} IDENTIFIED BY "
       "{{password}}",
       {"OCIStmtExecute", "OCIStmtExecute"}},
      {"CREATE USER {{name}} IDENTIFIED BY {{password}}; INSERT INTO grants_log VALUES "
       "('{{name}}'); SELECT n FROM grants_log FOR UPDATE",
       {"OCIStmtExecute", "OCIStmtExecute", "OCIStmtExecute", "OCITransCommit"}},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creation);
    ClearSideLog();
    auto user = backend_->CreateUser(ctx_, {.Creation = {c.creation}}, {"tok", "role"},
                                     timeutil::Time::Now());
    ASSERT_TRUE(user.ok()) << user.error().Text();
    EXPECT_EQ(RoundTrips(), c.trips);
    const json table = Read()["tables"]["GRANTS_LOG"];
    EXPECT_FALSE(table.contains("locked_by")) << table.dump();
    EXPECT_EQ(table["rows"].size(), ++logged);
  }
}

// Creations and revocations from more threads than the pool has connections run side by side,
// never with more sessions than "max_open_connections".
TEST_F(ConcurrencyTest, OperationsRunInParallelWithinThePoolLimit) {
  constexpr int kLimit = 3, kThreads = 8, kRounds = 3;
  InitRoot(RootConfig({{"max_open_connections", double{kLimit}}}));
  SetLatency(20);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto user = Create();
        if (!user.ok()) {
          ADD_FAILURE() << user.error().Text();
          ++failures;
          continue;
        }
        if (fault::Error e = backend_->RevokeUser(ctx_, {}, user->username)) {
          ADD_FAILURE() << e.Text();
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  SetLatency(0);
  EXPECT_EQ(failures, 0);
  const int most = MostSessions();
  EXPECT_LE(most, kLimit);
  EXPECT_GE(most, 2) << "the operations ran one at a time";
  EXPECT_LE(Read()["sessions"].size(), static_cast<size_t>(kLimit));
  EXPECT_EQ(StatementsLike("DROP USER"), kThreads * kRounds);
}

// A rotation starts once the operations in flight have ended, and no operation starts until it
// has ended: no other session has a transaction open when its statement arrives, and no other
// session makes a round trip until it has committed.
TEST_F(ConcurrencyTest, RotationWaitsForOperationsAndHoldsNewOnesBack) {
  InitRoot(RootConfig({{"max_open_connections", 4.0}}));
  SetLatency(20);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  auto creator = [&] {
    for (int i = 0; i < 3; ++i) {
      if (auto user = Create(); !user.ok()) {
        ADD_FAILURE() << user.error().Text();
        ++failures;
      }
    }
  };
  for (int t = 0; t < 4; ++t) threads.emplace_back(creator);
  while (StatementsLike("CREATE USER") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  configmap::ConfigMap rotated;
  threads.emplace_back([&] {
    auto r = backend_->RotateRootCredentials(ctx_, {});
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Text();
      ++failures;
    }
  });
  for (int t = 0; t < 4; ++t) threads.emplace_back(creator);
  for (std::thread& t : threads) t.join();
  SetLatency(0);
  EXPECT_EQ(failures, 0);

  // A creation's transaction is open from its CREATE USER until its last statement, the GRANT,
  // which commits it (or a commit or rollback of its own); the rotation's ALTER USER commits
  // itself. The side log gives each statement right after its round trip. Once the ALTER USER
  // has run, the old pool's sessions (the rotation's among them) make no round trip but their
  // logoff, which may come after the rotation has answered and has come by the time Close
  // returns: every operation after the rotation runs on a session of the new pool.
  ASSERT_FALSE(backend_->Close());
  const std::vector<json> lines = SideLog();
  std::map<int, bool> in_tx;  // sid -> a transaction is open
  std::set<int> old_pool;     // sessions open when the ALTER USER ran, until they end
  std::set<int> seen;         // sessions that made a round trip and have not ended
  bool rotated_once = false;
  json last_call;
  for (const json& l : lines) {
    if (l.contains("call")) {
      const std::string call = l["call"];
      const int sid = l["sid"].is_null() ? 0 : l["sid"].get<int>();
      if (old_pool.count(sid) > 0) {
        EXPECT_EQ(call, "OCISessionEnd") << "a round trip on the old pool after the rotation";
      }
      if (call == "OCISessionEnd") {
        old_pool.erase(sid);
        seen.erase(sid);
      } else if (sid != 0) {
        seen.insert(sid);
      }
      if (call == "OCITransCommit" || call == "OCITransRollback") in_tx[sid] = false;
      last_call = l;
      continue;
    }
    const std::string sql = l["sql"];
    const int sid = last_call["sid"].is_null() ? 0 : last_call["sid"].get<int>();
    if (sql.rfind("CREATE USER", 0) == 0) in_tx[sid] = true;
    if (sql.rfind("GRANT CREATE SESSION", 0) == 0 && l["error"].is_null()) in_tx[sid] = false;
    if (sql.rfind("ALTER USER system IDENTIFIED BY", 0) != 0) continue;
    for (const auto& [other, open] : in_tx) {
      EXPECT_TRUE(other == sid || !open) << "session " << other << " was in a transaction";
    }
    EXPECT_FALSE(rotated_once) << "a second rotation";
    old_pool = seen;
    rotated_once = true;
  }
  EXPECT_TRUE(rotated_once);
  EXPECT_TRUE(old_pool.empty()) << "a session of the old pool is still open after Close";
  EXPECT_EQ(StatementsLike("GRANT CREATE SESSION"), 8 * 3);
}

// Configurations that alternate during a burst of creations: every creation runs wholly on one
// of them, its user name from that configuration's template and its statements sent as that
// configuration's account.
TEST_F(ConcurrencyTest, InitDuringABurstLeavesEachCreationOnOneConfiguration) {
  const configmap::ConfigMap first = RootConfig({{"username_template", "a_{{random 12}}"}});
  const configmap::ConfigMap second = RootConfig({{"username", "admin2"},
                                                  {"password", "Admin2pw"},
                                                  {"username_template", "b_{{random 12}}"},
                                                  {"max_open_connections", 4.0}});
  InitRoot(first);
  SetLatency(5);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        if (auto user = Create(); !user.ok()) {
          ADD_FAILURE() << user.error().Text();
          ++failures;
        }
      }
    });
  }
  std::thread configurer([&] {
    for (int i = 0; i < 6; ++i) {
      auto r = backend_->Init(ctx_, i % 2 == 0 ? second : first, true);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().Text();
        ++failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  for (std::thread& t : threads) t.join();
  configurer.join();
  SetLatency(0);
  EXPECT_EQ(failures, 0);

  std::set<std::string> seen_by;
  int creations = 0;
  for (const json& l : SideLog()) {
    if (!l.contains("sql")) continue;
    const std::string sql = l["sql"];
    const std::string prefix = sql.rfind("CREATE USER ", 0) == 0 ? "CREATE USER "
                               : sql.rfind("GRANT CREATE SESSION TO ", 0) == 0
                                   ? "GRANT CREATE SESSION TO "
                                   : "";
    if (prefix.empty()) continue;
    const std::string name = sql.substr(prefix.size(), 2);
    const std::string account = name == "a_" ? "SYSTEM" : "ADMIN2";
    EXPECT_EQ(l["user"], account) << sql;
    seen_by.insert(l["user"]);
    if (prefix == "CREATE USER ") ++creations;
  }
  EXPECT_EQ(creations, 36);
  EXPECT_EQ(seen_by.size(), 2u) << "the burst did not overlap both configurations";
}

// A second Init that changes what the pool was opened with takes a new pool, and its
// verification checks the new settings; unchanged settings keep the pool.
TEST_F(ConcurrencyTest, ChangedSettingsTakeANewPoolAndAreVerified) {
  struct Case {
    const char* what;
    json change;
    std::string error;     // of the second Init; empty: it succeeds
    std::string creation;  // the next creation's error, or the account it runs as
    bool new_pool;
  } cases[] = {
      // A failed login names the user and the connect identifier, with a hint.
      {"wrong password",
       {{"password", "not-manager"}},
       std::string("user system at db:1521/ORCL: error verifying connection: ") + kWrongLogin +
           kWrongLoginHint,
       std::string("user system at db:1521/ORCL: ") + kWrongLogin + kWrongLoginHint,
       true},
      {"unknown host",
       {{"connection_url", "{{username}}/{{password}}@nowhere:1521/X"}},
       std::string("user system at nowhere:1521/X: error verifying connection: ORA-12541: "
                   "TNS:no listener") +
           kNoListenerHint,
       std::string("user system at nowhere:1521/X: ORA-12541: TNS:no listener") + kNoListenerHint,
       true},
      {"other account", {{"username", "admin2"}, {"password", "Admin2pw"}}, "", "ADMIN2", true},
      {"limits", {{"max_open_connections", 5.0}}, "", "SYSTEM", true},
      {"lifetime", {{"max_connection_lifetime", "1h"}}, "", "SYSTEM", true},
      {"same settings", json::object(), "", "SYSTEM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_ = New();
    InitRoot(RootConfig());
    ASSERT_TRUE(Create().ok());
    ClearSideLog();
    // Without the root account's check, whose queries would come after the ping.
    json change = c.change;
    change["verify_privileges"] = "off";
    auto r = backend_->Init(ctx_, RootConfig(change), true);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.error);
    const Calls trips = RoundTrips();
    const bool logged_out = std::count(trips.begin(), trips.end(), "OCISessionEnd") > 0;
    EXPECT_EQ(logged_out, c.new_pool) << "the old pool was kept, or closed for nothing";
    if (!c.new_pool) {
      EXPECT_EQ(trips, Calls{"OCIPing"});
    }

    ClearSideLog();
    auto user = Create();
    if (c.creation.find("ORA-") != std::string::npos) {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().Text(), c.creation);
    } else {
      ASSERT_TRUE(user.ok()) << user.error().Text();
      for (const json& l : SideLog()) {
        if (l.contains("sql")) {
          EXPECT_EQ(l["user"], c.creation);
        }
      }
    }
    ASSERT_FALSE(backend_->Close());
  }
}

// A rotation answers once the password has changed: the old pool's sessions log off after it (a
// password change ends no open session), on their own or at the latest when the backend closes,
// which leaves none of them open. Meanwhile the next operation logs in with the new password.
TEST_F(ConcurrencyTest, RotationAnswersBeforeTheOldPoolLogsOff) {
  InitRoot(RootConfig());
  connutil::SQLConnectionProducer& producer = testing::BackendPeer::Producer(*backend_);
  const Sessions old_pool = RootSessions();
  ASSERT_EQ(old_pool.size(), 1u) << Read()["sessions"].dump();

  // Held: whatever is in the side log when the call returns, it made before returning.
  producer.HoldRetirement(true);
  ClearSideLog();
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  const Calls answered = RoundTrips();
  EXPECT_EQ(std::count(answered.begin(), answered.end(), "OCISessionEnd"), 0);
  EXPECT_EQ(answered, Calls{"OCIStmtExecute"});
  EXPECT_EQ(RootSessions(), old_pool);

  ClearSideLog();
  ASSERT_TRUE(Create().ok());
  EXPECT_EQ(RoundTrips(),
            (Calls{"OCIServerAttach", "OCISessionBegin", "OCIStmtExecute", "OCIStmtExecute"}));
  const Sessions new_pool = RootSessions();
  ASSERT_EQ(new_pool.size(), 2u);

  // Lifted: the old pool logs off without anyone waiting for it.
  producer.HoldRetirement(false);
  EXPECT_TRUE(LoggedOff(old_pool));
  std::vector<int> logoffs;
  for (const json& l : SideLog()) {
    if (l.value("call", "") == "OCISessionEnd") logoffs.push_back(l["sid"].get<int>());
  }
  EXPECT_EQ(logoffs, std::vector<int>{old_pool.begin()->first});
  EXPECT_EQ(RootSessions().size(), 1u);

  // Not held, with Close right after the call: no session of either pool is left.
  rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  ASSERT_FALSE(backend_->Close());
  EXPECT_EQ(RootSessions(), Sessions{});
}

// After a rotation the backend goes on with the new password at once: its pool logs in with it,
// and the error sanitizer is told to hide it.
TEST_F(ConcurrencyTest, CreationRightAfterARotationSucceeds) {
  const configmap::ConfigMap conf = RootConfig({{"max_open_connections", 2.0}});
  InitRoot(conf);
  ASSERT_TRUE(Create().ok());
  const Sessions old_pool = RootSessions();
  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  const std::string password = (*conf)["password"];
  ASSERT_NE(password, "manager");
  EXPECT_EQ(SecretValues(), (std::map<std::string, std::string>{{password, "[password]"}}));

  auto user = Create();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], password);

  // The server configures again with the returned map: nothing changed, the pool stays (the
  // root account's check is off, so that its queries do not follow the ping). The old pool's
  // logoff, which follows the rotation, is not the Init's.
  ASSERT_TRUE(LoggedOff(old_pool));
  ClearSideLog();
  (**rotated)["verify_privileges"] = "off";
  InitRoot(*rotated);
  EXPECT_EQ(RoundTrips(), Calls{"OCIPing"});
}

}  // namespace
}  // namespace oracle
