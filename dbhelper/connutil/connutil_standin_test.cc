// The producer over the real "oci8" driver and the Oracle stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "dbhelper/connutil/connutil.h"
#include "sql/oci8/oci8.h"
#include "sql/oci8/testing/standin_fixture.h"

namespace connutil {
namespace {

using nlohmann::json;

class ProducerStandinTest : public oci8::testing::StandinTest {
 protected:
  static void SetUpTestSuite() { oci8::Register(); }
  void TearDown() override {
    EXPECT_FALSE(p_.Close());
    StandinTest::TearDown();
  }
  std::shared_ptr<sql::DB> Connection() {
    connutil::BackendWriterLock lock(p_.mutex());
    auto r = p_.Connection(ctx_);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }

  SQLConnectionProducer p_{"oci8"};
  callctx::Context ctx_;
};

TEST_F(ProducerStandinTest, InitConnectionCloseStates) {
  auto conf = configmap::FromJson(json{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"},
                                       {"username", "system"},
                                       {"password", "manager"}});
  auto r = p_.Init(ctx_, conf, true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Read()["sessions"].size(), 1u);

  auto db = Connection();
  ASSERT_TRUE(db);
  EXPECT_EQ(Connection(), db);
  ASSERT_FALSE(p_.Close());
  EXPECT_TRUE(Read()["sessions"].empty());
  auto fresh = Connection();
  EXPECT_NE(fresh, db);
  // Makes sure the new pool holds a session, which `kill_pool_session` then finds at index 0.
  ASSERT_FALSE(fresh->Ping(ctx_));

  // The pool's only session is killed. The pool was in use a moment ago, so it is handed out
  // unchecked: the first use finds the session gone, and the pool replaces the connection.
  auto kill_pool_session = [&] {
    // Read before the admin pool logs in, so that index 0 is the producer's session and not the
    // admin's own.
    json victim = Read()["sessions"][0];
    auto admin = sql::DB::Open("oci8", "system/manager@db:1521/ORCL");
    ASSERT_TRUE(admin.ok());
    ASSERT_FALSE((*admin)->Exec(ctx_, "ALTER SYSTEM KILL SESSION '" +
                                          std::to_string(victim["sid"].get<int>()) + "," +
                                          std::to_string(victim["serial"].get<int>()) + "'"));
    ASSERT_FALSE((*admin)->Close());
  };
  kill_pool_session();
  auto unchecked = Connection();
  EXPECT_EQ(unchecked, fresh);
  EXPECT_EQ(unchecked->Exec(ctx_, "BEGIN NULL; END;").Text(),
            "ORA-00028: your session has been killed");
  // The same handle works on the second try, and the count of 1 below shows the new session took
  // the killed one's place.
  EXPECT_FALSE(unchecked->Exec(ctx_, "BEGIN NULL; END;"));
  EXPECT_EQ(Read()["sessions"].size(), 1u);

  // With "ping_interval" 0 every Connection pings: it finds the session gone and reopens.
  conf = configmap::FromJson(json{{"ping_interval", "0s"}});
  // The ping interval is not among the settings a pool is opened with, so this Init keeps `fresh`
  // open; only the failed ping below replaces it.
  ASSERT_TRUE(p_.Init(ctx_, conf, false).ok());
  kill_pool_session();
  auto replaced = Connection();
  EXPECT_NE(replaced, fresh);
  EXPECT_FALSE(replaced->Ping(ctx_));
}

TEST_F(ProducerStandinTest, VerificationGivesTheDatabaseText) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"system/wrong@db:1521/ORCL",
       "error verifying connection: ORA-01017: invalid username/password; logon denied"},
      {"system/manager@nowhere/X", "error verifying connection: ORA-12541: TNS:no listener"},
      {"system/100%@db:1521/ORCL",
       "error verifying connection: invalid URL escape in the password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = p_.Init(ctx_, configmap::FromJson(json{{"connection_url", c.url}}), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    {
      connutil::BackendWriterLock lock(p_.mutex());
      EXPECT_TRUE(p_.initialized());
    }
    EXPECT_FALSE(p_.Close());
  }
}

// The credentials filled into the connection string reach the database byte for byte.
TEST_F(ProducerStandinTest, FilledCredentialsReachTheDatabaseUnchanged) {
  for (const char* password : {"50%off", "Ab%41cd", "p@ss/w:rd?x&y=1", "sp ace+plus%", "%"}) {
    SCOPED_TRACE(password);
    Edit([&](json& d) {
      d["users"]["TESTER"] = {{"password", password}, {"privileges", {"CREATE SESSION"}}};
    });
    auto conf =
        configmap::FromJson(json{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"},
                                 {"username", "tester"},
                                 {"password", password}});
    auto r = p_.Init(ctx_, conf, true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Read()["sessions"].back()["username"], "TESTER");
    EXPECT_FALSE(p_.Close());
  }
  // A wrong one is the database's to refuse, and no error quotes it.
  auto conf = configmap::FromJson(json{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"},
                                       {"username", "tester"},
                                       {"password", "50%of"}});
  auto r = p_.Init(ctx_, conf, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "error verifying connection: ORA-01017: invalid username/password; logon denied");
}

// Without a user name and a password the connection logs in with external credentials, and
// the producer says so.
TEST_F(ProducerStandinTest, ExternalCredentialsAreReported) {
  struct Case {
    json conf;
    bool external;
  } cases[] = {
      {{{"connection_url", "/@db:1521/ORCL"}}, true},
      {{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"}}, true},
      {{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"},
        {"username", "system"},
        {"password", "manager"}},
       false},
      {{{"connection_url", "system/manager@db:1521/ORCL"}}, false},
  };
  {
    connutil::BackendReaderLock lock(p_.mutex());
    EXPECT_FALSE(p_.UsesExternalCredentials());  // before Init
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf.dump());
    SQLConnectionProducer p{"oci8"};
    auto r = p.Init(ctx_, configmap::FromJson(c.conf), true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Read()["sessions"].back().value("auth", ""), c.external ? "external" : "");
    {
      connutil::BackendReaderLock lock(p.mutex());
      EXPECT_EQ(p.UsesExternalCredentials(), c.external);
    }
    EXPECT_FALSE(p.Close());
  }
}

// Init verifies within its deadline, also against a database that never answers, and holds the
// backend's lock no longer: an operation waiting for the lock gets it once Init has failed.
TEST_F(ProducerStandinTest, VerificationAgainstAnUnreachableDatabaseEndsAtTheDeadline) {
  Edit([](json& d) { d["unreachable"] = {"dead"}; });
  auto conf =
      configmap::FromJson(json{{"connection_url", "{{username}}/{{password}}@dead:1521/ORCL"},
                               {"username", "system"},
                               {"password", "manager"}});
  auto timed = callctx::WithTimeout(ctx_, std::chrono::seconds(1));
  callctx::ScopedCancel done(timed.second);
  const callctx::Context ctx = timed.first;  // a lambda may not capture a structured binding
  const auto start = std::chrono::steady_clock::now();
  auto init = std::async(std::launch::async, [&] {
    auto r = p_.Init(ctx, conf, true);
    return std::make_pair(r.error(), std::chrono::steady_clock::now() - start);
  });
  // Init holds the lock while the stand-in waits out its connect.
  const auto guard = start + std::chrono::seconds(30);
  while (oci8::testing::WaitingCalls() == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  std::chrono::steady_clock::duration waited{};
  {
    connutil::BackendReaderLock lock(p_.mutex());
    waited = std::chrono::steady_clock::now() - start;
  }
  auto [error, took] = init.get();
  EXPECT_EQ(error.Text(),
            "error verifying connection: the context's deadline passed: ORA-12170: TNS:Connect "
            "timeout occurred");
  // Guards, not measures: without a bound the connect waits 60 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(10));
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf(
      "Init against an unreachable database with a 1 s deadline: %lld ms; a reader of the "
      "backend's lock waited %lld ms\n",
      static_cast<long long>(ms(took)), static_cast<long long>(ms(waited)));
}

}  // namespace
}  // namespace connutil
