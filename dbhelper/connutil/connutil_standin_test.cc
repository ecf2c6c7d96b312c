// The producer over the real "oci8" driver and the Oracle stand-in.
#include <gtest/gtest.h>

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
    return r.ok() ? std::any_cast<std::shared_ptr<sql::DB>>(*r) : nullptr;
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
  ASSERT_FALSE(fresh->Ping(ctx_));

  // The pool's only session is killed. The pool was in use a moment ago, so it is handed out
  // unchecked: the first use finds the session gone, and the pool replaces the connection.
  auto kill_pool_session = [&] {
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
  EXPECT_FALSE(unchecked->Exec(ctx_, "BEGIN NULL; END;"));
  EXPECT_EQ(Read()["sessions"].size(), 1u);

  // With "ping_interval" 0 every Connection pings: it finds the session gone and reopens.
  conf = configmap::FromJson(json{{"ping_interval", "0s"}});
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
      {"system/100%@db:1521/ORCL", "error verifying connection: invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = p_.Init(ctx_, configmap::FromJson(json{{"connection_url", c.url}}), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    {
      connutil::BackendWriterLock lock(p_.mutex());
      EXPECT_TRUE(p_.Initialized);
    }
    EXPECT_FALSE(p_.Close());
  }
}

}  // namespace
}  // namespace connutil
