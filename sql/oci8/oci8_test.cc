// The "oci8" driver against the Oracle stand-in (loaded through LD_LIBRARY_PATH).
#include "sql/oci8/oci8.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sql/oci8/standin_fixture.h"
#include "sql/sql.h"

namespace oci8 {
namespace {

using nlohmann::json;

class Oci8Test : public testing::StandinTest {
 protected:
  static void SetUpTestSuite() { Register(); }

  std::shared_ptr<sql::DB> Open(const std::string& dsn) {
    auto db = sql::DB::Open("oci8", dsn);
    EXPECT_TRUE(db.ok());
    pools_.push_back(*db);
    return *db;
  }
  void TearDown() override {
    for (auto& db : pools_) EXPECT_FALSE(db->Close());
    pools_.clear();
    StandinTest::TearDown();
  }
  json LastLog() { return Read()["log"].back(); }

  std::vector<std::shared_ptr<sql::DB>> pools_;
  callctx::Context ctx_;
};

TEST_F(Oci8Test, ExecutesStatementsAndQueriesWithBoundParameters) {
  auto db = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(db->Exec(ctx_, "CREATE USER bob IDENTIFIED BY \"Pw1\""));
  EXPECT_TRUE(Read()["users"].contains("BOB"));
  EXPECT_EQ(LastLog()["sql"], "CREATE USER bob IDENTIFIED BY \"Pw1\"");
  EXPECT_TRUE(LastLog()["error"].is_null());

  auto rows = db->Query(ctx_, "SELECT sid, serial#, username FROM v$session WHERE username = :1",
                        {std::string("SYSTEM")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  int64_t sid = 0, serial = 0;
  std::optional<std::string> user;
  ASSERT_TRUE(rows->Next()) << rows->Err().Text();
  ASSERT_FALSE(rows->Scan({&sid, &serial, &user}));
  EXPECT_EQ(user, "SYSTEM");
  json session = Read()["sessions"][0];
  EXPECT_EQ(sid, session["sid"].get<int64_t>());
  EXPECT_EQ(serial, session["serial"].get<int64_t>());
  EXPECT_EQ(session["charset"], "AL32UTF8");
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());

  // "?" placeholders when asked for.
  auto qdb = Open("system/manager@db:1521/ORCL?questionph=true");
  auto qrows = qdb->Query(ctx_, "SELECT sid, serial#, username FROM v$session WHERE username = ?",
                          {std::string("NOBODY")});
  ASSERT_TRUE(qrows.ok()) << qrows.error().Text();
  EXPECT_FALSE(qrows->Next());
  EXPECT_FALSE(qrows->Err());
}

TEST_F(Oci8Test, ExternalAuthenticationAndPrivilegedSessions) {
  for (const char* dsn : {"/@", "@", "oracle://"}) {
    SCOPED_TRACE(dsn);
    auto db = Open(dsn);
    ASSERT_FALSE(db->Ping(ctx_));
    json s = Read()["sessions"].back();
    EXPECT_EQ(s["username"], "OPS$TARVO");
    EXPECT_EQ(s["auth"], "external");
    EXPECT_FALSE(db->Close());
  }

  auto sysdba = Open("system/manager@db:1521/ORCL?as=sysdba");
  ASSERT_FALSE(sysdba->Ping(ctx_));
  EXPECT_EQ(Read()["sessions"].back()["privilege"], "SYSDBA");
  auto denied = Open("app/Secret1@db:1521/ORCL?as=SYSDBA");
  EXPECT_EQ(denied->Ping(ctx_).Text(), "ORA-01031: insufficient privileges");
}

TEST_F(Oci8Test, TransactionWhoseSecondStatementFails) {
  Edit([](json& d) {
    d["faults"].push_back(
        {{"match", "TO ghost"}, {"error", "ORA-01917: user or role 'GHOST' does not exist"}});
  });
  for (const char* iso :
       {"", "?isolation=READONLY", "?isolation=SERIALIZABLE", "?isolation=DEFAULT"}) {
    SCOPED_TRACE(iso);
    auto db = Open(std::string("system/manager@db:1521/ORCL") + iso);
    auto tx = db->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE(tx->Exec(ctx_, "BEGIN NULL; END;"));
    fault::Error e = tx->Exec(ctx_, "GRANT CONNECT TO ghost");
    EXPECT_EQ(e.Text(), "ORA-01917: user or role 'GHOST' does not exist");
    ASSERT_FALSE(tx->Rollback());
    EXPECT_EQ(LastLog()["error"], "ORA-01917: user or role 'GHOST' does not exist");
    ASSERT_FALSE(db->Ping(ctx_));  // the connection is still good
    EXPECT_EQ(db->Stats().open, 1);
  }
}

// A read-write transaction costs no round trip to begin (its first statement begins it); an
// isolation level is set with OCITransStart. Either way a rollback undoes the work.
TEST_F(Oci8Test, TransactionStartsWithItsFirstStatementUnlessIsolated) {
  const std::string side = path_.string() + ".calls";
  auto calls = [&] {
    std::vector<std::string> out;
    std::ifstream in(side);
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line);
      if (l.contains("call")) out.push_back(l["call"]);
    }
    std::filesystem::remove(side);
    return out;
  };
  auto setup = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(setup->Exec(ctx_, "CREATE TABLE t (n NUMBER)"));
  Edit([&](json& d) { d["log_file"] = side; });
  struct Case {
    const char* option;
    std::vector<std::string> begin;  // the round trips before the first statement
  } cases[] = {
      {"", {}},
      {"?isolation=DEFAULT", {}},
      {"?isolation=SERIALIZABLE", {"OCITransStart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto db = Open(std::string("system/manager@db:1521/ORCL") + c.option);
    ASSERT_FALSE(db->Ping(ctx_));
    calls();
    auto tx = db->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
    ASSERT_FALSE(tx->Rollback());
    std::vector<std::string> expected = c.begin;
    expected.insert(expected.end(), {"OCIStmtExecute", "OCITransRollback"});
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(Read()["tables"]["T"]["rows"].empty());
  }
  auto ro = Open("system/manager@db:1521/ORCL?isolation=READONLY");
  auto tx = ro->BeginTx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  EXPECT_EQ(tx->Exec(ctx_, "INSERT INTO t VALUES (1)").Text(),
            "ORA-01456: may not perform insert/delete/update operation inside a READ ONLY "
            "transaction");
  EXPECT_EQ(calls(), (std::vector<std::string>{"OCIServerAttach", "OCISessionBegin",
                                               "OCITransStart", "OCIStmtExecute"}));
}

TEST_F(Oci8Test, BrokenConnectionIsReplacedAfterAFailedPing) {
  auto app = Open("app/Secret1@db:1521/ORCL");
  app->SetMaxOpenConns(1);
  ASSERT_FALSE(app->Ping(ctx_));
  auto admin = Open("system/manager@db:1521/ORCL");
  json victim;
  json state = Read();
  for (const json& s : state["sessions"]) {
    if (s["username"] == "APP") victim = s;
  }
  ASSERT_FALSE(admin->Exec(ctx_, "ALTER SYSTEM KILL SESSION '" +
                                     std::to_string(victim["sid"].get<int>()) + "," +
                                     std::to_string(victim["serial"].get<int>()) + "' IMMEDIATE"));
  fault::Error e = app->Ping(ctx_);
  EXPECT_EQ(e.Text(), "ORA-00028: your session has been killed");
  EXPECT_EQ(app->Stats().open, 0);  // never back in the pool
  ASSERT_FALSE(app->Ping(ctx_));
  EXPECT_EQ(app->Stats().open, 1);
}

TEST_F(Oci8Test, ContextEndingDuringAStatementBreaksIt) {
  auto db = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(db->Ping(ctx_));
  Edit([](json& d) { d["latency_ms"] = 60000; });
  for (const char* what : {"exec", "ping", "query"}) {
    SCOPED_TRACE(what);
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::milliseconds(50));
    callctx::ScopedCancel done(cancel);
    fault::Error e;
    if (std::string(what) == "exec") {
      e = db->Exec(ctx, "CREATE USER slow IDENTIFIED BY x");
    } else if (std::string(what) == "ping") {
      e = db->Ping(ctx);
    } else {
      e = db->Query(ctx, "SELECT sid, serial#, username FROM v$session WHERE username = :1",
                    {std::string("X")})
              .error();
    }
    EXPECT_EQ(e, callctx::DeadlineExceeded) << e.Text();
  }
  Edit([](json& d) { d["latency_ms"] = 0; });
  EXPECT_FALSE(db->Ping(ctx_));
  EXPECT_FALSE(Read()["users"].contains("SLOW"));
}

TEST_F(Oci8Test, DatabaseErrorsComeBackUnchangedAndLeaveThePoolUsable) {
  struct Case {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"system/wrong@db:1521/ORCL", "ORA-01017: invalid username/password; logon denied"},
      {"nobody/x@db:1521/ORCL", "ORA-01017: invalid username/password; logon denied"},
      {"system/manager@elsewhere:1521/X", "ORA-12541: TNS:no listener"},
      {"nologin/x@db:1521/ORCL",
       "ORA-01045: user NOLOGIN lacks CREATE SESSION privilege; logon denied"},
      {"system/ma%zznager@db:1521/ORCL", "invalid URL escape \"%zz\""},
      {"system/manager@db:1521/ORCL?as=root", "Invalid as: root"},
      {"", "empty dsn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto db = Open(c.dsn);
    db->SetMaxOpenConns(1);
    EXPECT_EQ(db->Ping(ctx_).Text(), c.error);
    EXPECT_EQ(db->Exec(ctx_, "BEGIN NULL; END;").Text(), c.error);
    EXPECT_EQ(db->Stats().open, 0);
  }

  auto app = Open("app/Secret1@db:1521/ORCL");
  app->SetMaxOpenConns(1);
  EXPECT_EQ(app->Exec(ctx_, "CREATE USER x IDENTIFIED BY y").Text(),
            "ORA-01031: insufficient privileges");
  EXPECT_EQ(app->Exec(ctx_, "FROBNICATE").Text(), "ORA-00900: invalid SQL statement");
  EXPECT_FALSE(app->Ping(ctx_));
  EXPECT_EQ(app->Stats().open, 1);
}

}  // namespace
}  // namespace oci8
