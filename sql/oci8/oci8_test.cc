// The "oci8" driver against the Oracle stand-in (found through the test's own search path).
#include "sql/oci8/oci8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "sql/oci8/library.h"
#include "sql/oci8/testing/standin_fixture.h"
#include "sql/sql.h"

namespace oci8 {
namespace {

using nlohmann::json;
using testing::WaitingCalls;

class Oci8Test : public testing::StandinTest {
 protected:
  // Runs once before the first test of the suite; sql::DB::Open can find a driver named "oci8"
  // only after this.
  static void SetUpTestSuite() { Register(); }

  // Opening a pool does not connect and does not judge the connection string: even "" or a bad
  // option gives a pool here, and the error comes from the first Ping or Exec. Tests of bad
  // strings rely on that.
  std::shared_ptr<sql::DB> Open(const std::string& dsn) {
    auto db = sql::DB::Open("oci8", dsn);
    EXPECT_TRUE(db.ok());
    pools_.push_back(*db);
    return *db;
  }
  void TearDown() override {
    // Several tests close a pool themselves, one of them with an error. Closing it again here must
    // return no error, so a second Close has to be harmless.
    for (auto& db : pools_) EXPECT_FALSE(db->Close());
    pools_.clear();
    StandinTest::TearDown();
  }
  // The newest entry of the statement log, with its text under "sql" and its failure, or null,
  // under "error". Failed statements are logged too; a rollback adds no entry, so after one the
  // last entry is still the statement before it.
  json LastLog() { return Read()["log"].back(); }
  // The row of the session `id` ({sid, serial}), or null.
  json Session(const json& id) {
    // The document is held in a local because the loop walks references into it; iterating over a
    // member of a temporary would leave them dangling.
    const json doc = Read();
    for (const json& row : doc["sessions"]) {
      // Both numbers must match: Oracle reuses a sid for later sessions and tells them apart by
      // the serial.
      if (row["sid"] == id["sid"] && row["serial"] == id["serial"]) return row;
    }
    // Becomes a JSON null. Indexing that with a key yields null again, so a comparison on a
    // vanished session fails as an expectation instead of throwing.
    return nullptr;
  }
  // A pool on one connection, its session begun; returns the session's {sid, serial}.
  json OpenOne(std::shared_ptr<sql::DB>& db, const std::string& dsn) {
    db = Open(dsn);
    // With a single connection, later calls on the pool go to the session whose id is returned,
    // unless that connection is dropped. Without the limit a call could run on another session and
    // the checks would look at the wrong row.
    db->SetMaxOpenConns(1);
    EXPECT_FALSE(db->Ping(ctx_));
    // The ping forces the login, and a new session is appended to the list, so the last row is
    // this pool's. This holds only while no other thread is connecting.
    const json row = Read()["sessions"].back();
    return {{"sid", row["sid"]}, {"serial", row["serial"]}};
  }
  // Faults pile up and stay until a test replaces the "faults" array. "match" picks statements by
  // a piece of their text; the other keys say what happens to them, such as "error", "warning" or
  // "hang".
  void AddFault(json fault) {
    Edit([&](json& d) { d["faults"].push_back(fault); });
  }

  std::vector<std::shared_ptr<sql::DB>> pools_;
  // Has no deadline and is not cancelled, so calls with it fall back to the connection string's
  // call_timeout. Tests that need a deadline or a cancel derive their context from it.
  callctx::Context ctx_;
};

TEST_F(Oci8Test, ExecutesStatementsAndQueriesWithBoundParameters) {
  auto db = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(db->Exec(ctx_, "CREATE USER bob IDENTIFIED BY \"Pw1\""));
  // Unquoted identifiers are folded to upper case, so bob is stored as BOB, while the logged text
  // keeps the spelling that was sent.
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
  // Index 0 is enough: the CREATE USER gave its connection back to the pool and the query reused
  // it, so there is one session so far.
  json session = Read()["sessions"][0];
  EXPECT_EQ(sid, session["sid"].get<int64_t>());
  EXPECT_EQ(serial, session["serial"].get<int64_t>());
  EXPECT_EQ(session["charset"], "AL32UTF8");
  // Next returns false both at the end and on a failure; only Err tells the two apart, which is
  // why the tests check them as a pair.
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());

  // "?" placeholders when asked for.
  auto qdb = Open("system/manager@db:1521/ORCL?questionph=true");
  // No user has this name, so the query succeeds with no rows. A "?" that was not rewritten to an
  // Oracle placeholder would be refused instead.
  auto qrows = qdb->Query(ctx_, "SELECT sid, serial#, username FROM v$session WHERE username = ?",
                          {std::string("NOBODY")});
  ASSERT_TRUE(qrows.ok()) << qrows.error().Text();
  EXPECT_FALSE(qrows->Next());
  EXPECT_FALSE(qrows->Err());
}

// A block's assignment to a placeholder bound for output comes back as the text assigned, after
// the input arguments; NULL as nullopt; more than the room is the database's error.
TEST_F(Oci8Test, BlocksHandBackWhatTheyAssignToOutputPlaceholders) {
  Edit([](json& d) { d["plsql"] = "run"; });
  auto db = Open("system/manager@db:1521/ORCL");
  // The old value must not survive the call: "stale" has to give way to the assigned text, and
  // later "kg" to nullopt.
  std::vector<sql::OutText> outs = {{.max_bytes = 8, .value = "stale"}};
  // Placeholders are numbered through the inputs first and then the outputs: "k" is :1 and outs[0]
  // is :2, so the block assigns "k" || "g" = "kg". In the calls below there is no input, which
  // makes outs[0] :1.
  ASSERT_FALSE(db->ExecOut(ctx_, "DECLARE v VARCHAR2(8) := :1; BEGIN :2 := v || 'g'; END;",
                           {std::string("k")}, outs));
  EXPECT_EQ(outs[0].value, "kg");
  ASSERT_FALSE(db->ExecOut(ctx_, "BEGIN :1 := NULL; END;", {}, outs));
  EXPECT_EQ(outs[0].value, std::nullopt);
  // "kg" needs two bytes and gets room for one. The text must not be cut silently; the call fails
  // with the database's own two-line error.
  outs[0].max_bytes = 1;
  fault::Error e = db->ExecOut(ctx_, "BEGIN :1 := 'kg'; END;", {}, outs);
  EXPECT_EQ(e.Text(),
            "ORA-06502: PL/SQL: numeric or value error: character string buffer too small\n"
            "ORA-06512: at line 1");
  // Room for zero bytes is an error as well; the wording is left open here.
  outs[0].max_bytes = 0;
  EXPECT_TRUE(db->ExecOut(ctx_, "BEGIN :1 := 'kg'; END;", {}, outs));
}

TEST_F(Oci8Test, ExternalAuthenticationAndPrivilegedSessions) {
  // Three spellings of a connection string without user name and password. Each must lead to a
  // session authenticated externally, under the operating system user's name with Oracle's OPS$
  // prefix.
  for (const char* dsn : {"/@", "@", "oracle://"}) {
    SCOPED_TRACE(dsn);
    auto db = Open(dsn);
    ASSERT_FALSE(db->Ping(ctx_));
    json s = Read()["sessions"].back();
    EXPECT_EQ(s["username"], "OPS$TARVO");
    EXPECT_EQ(s["auth"], "external");
    EXPECT_FALSE(db->Close());
  }

  // The option's value is accepted in either case: "sysdba" here, "SYSDBA" below. The second login
  // asks for the privilege with a user who lacks it, and the refusal comes back as the error of
  // the first ping.
  auto sysdba = Open("system/manager@db:1521/ORCL?as=sysdba");
  ASSERT_FALSE(sysdba->Ping(ctx_));
  EXPECT_EQ(Read()["sessions"].back()["privilege"], "SYSDBA");
  auto denied = Open("app/Secret1@db:1521/ORCL?as=SYSDBA");
  EXPECT_EQ(denied->Ping(ctx_).Text(), "ORA-01031: insufficient privileges");
}

// A failed statement must leave the transaction open and the connection usable, whichever way the
// transaction was begun. The fault matches "TO ghost", so the block before it succeeds and only
// the GRANT fails.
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
    // The failed GRANT is still the newest log entry, so nothing else was executed as a statement
    // between it and the end of the rollback.
    EXPECT_EQ(LastLog()["error"], "ORA-01917: user or role 'GHOST' does not exist");
    ASSERT_FALSE(db->Ping(ctx_));  // the connection is still good
    EXPECT_EQ(db->Stats().open, 1);
  }
}

// A read-write transaction costs no round trip to begin (its first statement begins it); an
// isolation level is set with OCITransStart. Either way a rollback undoes the work.
TEST_F(Oci8Test, TransactionStartsWithItsFirstStatementUnlessIsolated) {
  const std::string side = path_.string() + ".calls";
  // Returns the names of the round trips logged since the previous call, in order. Removing the
  // log makes the next count start from nothing; if no call was logged the file does not exist,
  // the loop reads nothing and the result is empty.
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
  // Logging is switched on after the table was created, so the setup's own round trips do not
  // appear in the counts.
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
    // The result is dropped on purpose: this clears the attach, login and ping, leaving only the
    // transaction's own round trips to compare.
    calls();
    auto tx = db->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
    ASSERT_FALSE(tx->Rollback());
    std::vector<std::string> expected = c.begin;
    // With SERIALIZABLE this makes OCITransStart, OCIStmtExecute, OCITransRollback; with the other
    // two options just the last two.
    expected.insert(expected.end(), {"OCIStmtExecute", "OCITransRollback"});
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(Read()["tables"]["T"]["rows"].empty());
  }
  // READONLY goes through OCITransStart as well. This pool was not pinged first, so its attach and
  // session begin head the expected list, and the refused INSERT still counts as one execute.
  auto ro = Open("system/manager@db:1521/ORCL?isolation=READONLY");
  auto tx = ro->BeginTx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  EXPECT_EQ(tx->Exec(ctx_, "INSERT INTO t VALUES (1)").Text(),
            "ORA-01456: may not perform insert/delete/update operation inside a READ ONLY "
            "transaction");
  EXPECT_EQ(calls(), (std::vector<std::string>{"OCIServerAttach", "OCISessionBegin",
                                               "OCITransStart", "OCIStmtExecute"}));
}

// The round trips in the stand-in's side log since the last call, which clears it.
std::vector<std::string> TakeCalls(const std::string& side) {
  std::vector<std::string> out;
  std::ifstream in(side);
  for (std::string line; std::getline(in, line);) {
    json l = json::parse(line);
    if (l.contains("call")) out.push_back(l["call"]);
  }
  std::filesystem::remove(side);
  return out;
}

// A transaction's commit is a round trip of its own only when something may have left work to
// commit since the last one: DDL commits itself, a plain query leaves nothing, and the
// statement asked to carry the commit commits in its own round trip. Whatever the round trips,
// the work is committed (no lock is left) or, after a rollback, gone.
TEST_F(Oci8Test, CommitIsARoundTripOnlyWhenWorkIsLeftToCommit) {
  const std::string side = path_.string() + ".calls";
  auto setup = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(setup->Exec(ctx_, "CREATE TABLE t (n NUMBER)"));
  auto db = Open("system/manager@db:1521/ORCL");
  db->SetMaxOpenConns(1);
  ASSERT_FALSE(db->Ping(ctx_));
  Edit([&](json& d) {
    d["log_file"] = side;
    d["plsql"] = "run";
  });
  const std::string x = "OCIStmtExecute", commit = "OCITransCommit", rollback = "OCITransRollback";
  // Cases share the database, so DDL has lasting effects: the first one drops table a, which lets
  // the sixth create it again. The second shows that DDL is recognised behind comments and in
  // lower case. INSERT then CREATE TABLE needs no commit, since DDL commits what came before it;
  // the reverse order does, as the INSERT follows the last implicit commit.
  struct Case {
    std::vector<std::string> statements;
    // Calls CommitWithNextStatement just before the last statement. It saves a round trip for an
    // INSERT, {x} instead of {x, commit}, but not for SELECT ... FOR UPDATE: a query does not
    // commit with its execute, so the locks still need a commit of their own.
    bool commit_with_last;
    std::vector<std::string> trips;
    size_t rows;  // in T afterwards
  } cases[] = {
      {{"CREATE TABLE a (n NUMBER)", "GRANT CREATE TABLE TO app", "REVOKE CREATE TABLE FROM app",
        "DROP TABLE a"},
       false,
       {x, x, x, x},
       0},
      {{"  -- a comment\n /* and another */ alter user app account unlock"}, false, {x}, 0},
      {{"INSERT INTO t VALUES (1)"}, false, {x, commit}, 1},
      {{"INSERT INTO t VALUES (1)"}, true, {x}, 1},
      {{"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}, true, {x, x}, 2},
      {{"INSERT INTO t VALUES (1)", "CREATE TABLE a (n NUMBER)"}, false, {x, x}, 1},
      {{"CREATE TABLE b (n NUMBER)", "INSERT INTO t VALUES (1)"}, false, {x, x, commit}, 1},
      {{"BEGIN EXECUTE IMMEDIATE 'INSERT INTO t VALUES (1)'; END;"}, false, {x, commit}, 1},
      {{"SELECT n FROM t"}, false, {x}, 0},
      {{"SELECT n FROM t"}, true, {x}, 0},
      {{"SELECT n FROM t FOR UPDATE"}, false, {x, commit}, 0},
      {{"SELECT n FROM t FOR UPDATE"}, true, {x, commit}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements.front());
    // Runs outside a transaction and so commits by itself: each case starts with an empty,
    // unlocked table. The TakeCalls that follows drops this statement's round trip from the log.
    ASSERT_FALSE(setup->Exec(ctx_, "DELETE FROM t"));
    TakeCalls(side);
    auto tx = db->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    for (const std::string& statement : c.statements) {
      // Compares addresses, not texts, to find the last statement, so two equal statements in one
      // case would not be confused. It needs the loop variable to be a reference into the vector.
      if (c.commit_with_last && &statement == &c.statements.back()) tx->CommitWithNextStatement();
      if (statement.rfind("SELECT", 0) == 0) {
        auto rows = tx->Query(ctx_, statement);
        ASSERT_TRUE(rows.ok()) << rows.error().Text();
        // The cursor is read to its end before the commit; the expected lists hold no fetch, as
        // the end of these few rows already comes with the execute.
        while (rows->Next()) {
        }
        ASSERT_FALSE(rows->Err());
      } else {
        fault::Error e = tx->Exec(ctx_, statement);
        ASSERT_FALSE(e) << statement << ": " << e.Text();
      }
    }
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(TakeCalls(side), c.trips);
    const json t = Read()["tables"]["T"];
    // The lock check catches a commit that was skipped wrongly: the row count alone could look
    // right while the transaction was still open.
    EXPECT_FALSE(t.contains("locked_by")) << t.dump();
    EXPECT_EQ(t["rows"].size(), c.rows);
  }
  // The statement meant to carry the commit fails: the rollback undoes what came before it.
  ASSERT_FALSE(setup->Exec(ctx_, "DELETE FROM t"));
  TakeCalls(side);
  auto tx = db->BeginTx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
  // The request to commit with the next statement must not take effect if that statement fails.
  // The earlier INSERT is then still uncommitted, and the rollback has to make its own round trip
  // to undo it.
  tx->CommitWithNextStatement();
  EXPECT_TRUE(tx->Exec(ctx_, "INSERT INTO nosuch VALUES (1)"));
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(TakeCalls(side), (std::vector<std::string>{x, x, rollback}));
  EXPECT_TRUE(Read()["tables"]["T"]["rows"].empty());
  // DDL alone leaves nothing to roll back either.
  tx = db->BeginTx(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_FALSE(tx->Exec(ctx_, "CREATE TABLE c (n NUMBER)"));
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(TakeCalls(side), std::vector<std::string>{x});
}

// A statement's prefetch count brings many rows in the execute's round trip, whatever the
// connection string says; without it the connection string's count holds.
TEST_F(Oci8Test, StatementPrefetchBringsTheRowsInOneRoundTrip) {
  const std::string side = path_.string() + ".calls";
  auto setup = Open("system/manager@db:1521/ORCL");
  ASSERT_FALSE(setup->Exec(ctx_, "CREATE TABLE t (n NUMBER)"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(setup->Exec(ctx_, "INSERT INTO t VALUES (" + std::to_string(i) + ")"));
  }
  auto db = Open("system/manager@db:1521/ORCL?prefetch_rows=5");
  ASSERT_FALSE(db->Ping(ctx_));
  Edit([&](json& d) { d["log_file"] = side; });
  // A prefetch of 0 means that the statement sets no count of its own, so the 5 of the connection
  // string applies. With 100, more than the 20 rows there are, the execute brings the rows and the
  // end of the cursor together and no fetch follows.
  struct Case {
    uint32_t prefetch;
    std::vector<std::string> trips;
  } cases[] = {
      // 5 rows with the execute, then the row each fetch asks for and 5 more: 11, 17, and the
      // last 3, fewer than asked for, with the end.
      {0, {"OCIStmtExecute", "OCIStmtFetch2", "OCIStmtFetch2", "OCIStmtFetch2"}},
      {100, {"OCIStmtExecute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefetch);
    // Clears the log right before the prepare. Neither the prepare nor the close of the statement
    // shows up in the expected round trips.
    TakeCalls(side);
    auto stmt = db->Prepare(ctx_, "SELECT n FROM t", {.prefetch_rows = c.prefetch});
    ASSERT_TRUE(stmt.ok()) << stmt.error().Text();
    auto rows = stmt->Query(ctx_);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    int n = 0;
    while (rows->Next()) ++n;
    ASSERT_FALSE(rows->Err());
    ASSERT_FALSE(stmt->Close());
    EXPECT_EQ(n, 20);
    EXPECT_EQ(TakeCalls(side), c.trips);
  }
}

// A session killed from outside is noticed by the next call on it. That call fails with the
// database's error and the pool drops the connection; the call after it opens a new one. The limit
// of one connection makes sure that the ping meets the killed session.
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
  // The database wants sid and serial as one quoted "sid,serial" text, so the statement is put
  // together here instead of using placeholders.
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
  // Set only after the first ping, so the login is not slowed. Each call would now take 60 s and
  // can return early only because the 50 ms context interrupts it.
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
    // The context's own error is expected, not one wrapped around a database text: a break that
    // ended the call reports the context, whereas an expired call timeout adds "the context's
    // deadline passed: ".
    EXPECT_EQ(e, callctx::kDeadlineExceeded) << e.Text();
  }
  Edit([](json& d) { d["latency_ms"] = 0; });
  // The break was consumed by the interrupted call, so the next one must succeed. The user must
  // not exist either: the interrupted CREATE USER did nothing.
  EXPECT_FALSE(db->Ping(ctx_));
  EXPECT_FALSE(Read()["users"].contains("SLOW"));
}

TEST_F(Oci8Test, DatabaseErrorsComeBackUnchangedAndLeaveThePoolUsable) {
  // The strings fail at different stages: the login is refused, the attach finds no listener, or
  // the string itself cannot be parsed. In "%zz" the escape is not hexadecimal.
  struct Case {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"system/wrong@db:1521/ORCL", "ORA-01017: invalid username/password; logon denied"},
      {"nobody/x@db:1521/ORCL", "ORA-01017: invalid username/password; logon denied"},
      {"system/manager@elsewhere:1521/X", "ORA-12541: TNS:no listener"},
      {"nologin/x@db:1521/ORCL",
       "ORA-01045: user NOLOGIN lacks CREATE SESSION privilege; logon denied"},
      {"system/ma%zznager@db:1521/ORCL", "invalid URL escape in the password"},
      {"system/manager@db:1521/ORCL?call_timout=5s",
       "unknown option \"call_timout\" (did you mean \"call_timeout\"?)"},
      {"system/manager@db:1521/ORCL?as=root", "Invalid as: root"},
      {"", "empty dsn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto db = Open(c.dsn);
    db->SetMaxOpenConns(1);
    EXPECT_EQ(db->Ping(ctx_).Text(), c.error);
    // A failed open leaves nothing behind, so the second call tries again from the start and gets
    // the same error, and the pool counts no open connection.
    EXPECT_EQ(db->Exec(ctx_, "BEGIN NULL; END;").Text(), c.error);
    EXPECT_EQ(db->Stats().open, 0);
  }

  auto app = Open("app/Secret1@db:1521/ORCL");
  app->SetMaxOpenConns(1);
  // Statement errors, unlike the failures to connect above, say nothing against the connection;
  // after two of them the pool still holds its one connection.
  EXPECT_EQ(app->Exec(ctx_, "CREATE USER x IDENTIFIED BY y").Text(),
            "ORA-01031: insufficient privileges");
  EXPECT_EQ(app->Exec(ctx_, "FROBNICATE").Text(), "ORA-00900: invalid SQL statement");
  EXPECT_FALSE(app->Ping(ctx_));
  EXPECT_EQ(app->Stats().open, 1);
}

constexpr const char* kSystem = "system/manager@db:1521/ORCL";

TEST_F(Oci8Test, CallTimeoutIsTheDeadlineOrTheConfiguredBound) {
  std::shared_ptr<sql::DB> db;
  json sid = OpenOne(db, std::string(kSystem) + "?call_timeout=7s");
  EXPECT_EQ(Session(sid)["call_timeout_ms"], 7000);  // session begin and ping
  {
    // A deadline 5 s away takes the place of the 7 s of the connection string for this call. The
    // range allows for time already spent on the way, which lowers the value, and for the driver's
    // margin, which raises it.
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(5));
    callctx::ScopedCancel done(cancel);
    ASSERT_FALSE(db->Exec(ctx, "BEGIN NULL; END;"));
    // What is left of the deadline, and a little more, so that a break at the deadline comes
    // first.
    int ms = Session(sid)["call_timeout_ms"];
    EXPECT_GT(ms, 4000);
    EXPECT_LE(ms, 5500);
  }
  ASSERT_FALSE(db->Ping(ctx_));  // no deadline: the configured bound again
  EXPECT_EQ(Session(sid)["call_timeout_ms"], 7000);
  auto tx = db->BeginTx(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE(tx->Exec(ctx_, "BEGIN NULL; END;"));
  ASSERT_FALSE(tx->Commit());

  std::shared_ptr<sql::DB> unbounded;
  json sid2 = OpenOne(unbounded, std::string(kSystem) + "?call_timeout=0");
  // A call_timeout of 0 means no bound, and the zero is passed on to the session.
  EXPECT_EQ(Session(sid2)["call_timeout_ms"], 0);
  // A 12.1 client has no call timeout: the driver leaves it alone (the client would refuse it).
  Edit([](json& d) { d["client_version"] = "12.1.0.2.0"; });
  std::shared_ptr<sql::DB> old;
  json sid3 = OpenOne(old, kSystem);
  auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(5));
  callctx::ScopedCancel done(cancel);
  ASSERT_FALSE(old->Ping(ctx));
  EXPECT_FALSE(Session(sid3).contains("call_timeout_ms"));
}

// Connecting and logging in belong to the request that needs the connection: no session is
// begun once its deadline has passed, whether the connect or the login took the time.
TEST_F(Oci8Test, LoggingInEndsWithTheRequestsDeadline) {
  const std::string side = path_.string() + ".calls";
  Edit([&](json& d) { d["log_file"] = side; });
  // The latency applies to each round trip, against a deadline of 1 s. At 1500 ms the attach alone
  // outlasts it. At 600 ms the attach ends in time, but the login would end at 1200 ms and is cut
  // off on the way.
  for (int latency_ms : {1500, 600}) {
    SCOPED_TRACE(latency_ms);
    Edit([&](json& d) { d["latency_ms"] = latency_ms; });
    auto db = Open(kSystem);
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(1));
    callctx::ScopedCancel done(cancel);
    fault::Error e = db->Ping(ctx);
    EXPECT_TRUE(fault::Is(e, callctx::kDeadlineExceeded)) << e.Text();
    EXPECT_EQ(db->Stats().open, 0);
    EXPECT_TRUE(Read()["sessions"].empty());
  }
  // The connect alone outlasted the deadline: the login was never tried.
  std::ifstream in(side);
  std::string first_line;
  ASSERT_TRUE(std::getline(in, first_line));
  EXPECT_EQ(json::parse(first_line)["call"], "OCIServerAttach");
  std::string second_line;
  ASSERT_TRUE(std::getline(in, second_line));
  // Both passes write to the same log, which nothing clears between them. A second line that is
  // again an attach therefore belongs to the second pass, and the first pass made no login call.
  EXPECT_EQ(json::parse(second_line)["call"], "OCIServerAttach");
  // Put back before the pools are closed, so that TearDown does not wait on slow calls.
  Edit([](json& d) { d["latency_ms"] = 0; });
}

// The attach carries a connect timeout: what is left of the deadline, or call_timeout without
// one, where the operator set none and the identifier can take one.
TEST_F(Oci8Test, AttachCarriesAConnectTimeoutWhereNoneIsSet) {
  const std::string descriptor =
      "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=ORCL))"
      ")";
  // "attach" is the identifier as the database receives it. The driver's own options
  // (call_timeout, as) are taken out, others such as expire_time stay. The bound is in whole
  // seconds, rounded up: a little under 5 s left gives 5. An operator's CONNECT_TIMEOUT is kept
  // with its value and spelling, and a call_timeout of 30s gives way to the nearer deadline.
  struct Case {
    std::string dsn;
    bool deadline;  // a deadline 5 s away, else none
    std::string attach;
    // A default, so only the cases about older clients name a version. Such a client gets no
    // parameter on an Easy Connect string but still gets CONNECT_TIMEOUT inside a full descriptor.
    const char* client = "19.3.0.0.0";
  } cases[] = {
      {kSystem, true, "db:1521/ORCL?connect_timeout=5"},
      {std::string(kSystem) + "?call_timeout=7s", false, "db:1521/ORCL?connect_timeout=7"},
      {std::string(kSystem) + "?call_timeout=0", false, "db:1521/ORCL"},
      {std::string(kSystem) + "?CONNECT_TIMEOUT=10&as=sysdba", true,
       "db:1521/ORCL?CONNECT_TIMEOUT=10"},
      {std::string(kSystem) + "?expire_time=2&call_timeout=30s", true,
       "db:1521/ORCL?expire_time=2&connect_timeout=5"},
      {"system/manager@" + descriptor, true,
       "(DESCRIPTION=(CONNECT_TIMEOUT=5)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))"
       "(CONNECT_DATA=(SERVICE_NAME=ORCL)))"},
      {"system/manager@ORCL", true, "ORCL"},          // an alias takes none
      {kSystem, true, "db:1521/ORCL", "18.5.0.0.0"},  // no Easy Connect parameters before 19c
      {"system/manager@" + descriptor, true,
       "(DESCRIPTION=(CONNECT_TIMEOUT=5)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))"
       "(CONNECT_DATA=(SERVICE_NAME=ORCL)))",
       "12.1.0.2.0"},
  };
  Edit([](json& d) { d["connect"].push_back("ORCL"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn + (c.deadline ? " with a deadline" : "") + " on " + c.client);
    Edit([&](json& d) {
      // Emptied for each case, so the comparison below also proves that the ping attached exactly
      // once.
      d["attaches"] = json::array();
      d["client_version"] = c.client;
    });
    auto db = Open(c.dsn);
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(5));
    callctx::ScopedCancel done(cancel);
    // The deadline context is made for each case, but only the cases with a deadline use it; the
    // others fall back to call_timeout.
    ASSERT_FALSE(db->Ping(c.deadline ? ctx : ctx_));
    EXPECT_EQ(Read()["attaches"], json::array({c.attach}));
    EXPECT_FALSE(db->Close());
  }
}

// An unreachable database holds the open no longer than the deadline (rounded up to whole
// seconds, the unit of Oracle Net's connect timeout), and other requests go on meanwhile.
TEST_F(Oci8Test, UnreachableDatabaseEndsTheOpenAtTheDeadline) {
  Edit([](json& d) { d["unreachable"] = {"dead"}; });
  auto dead = Open("system/manager@dead:1521/ORCL");
  auto live = Open(kSystem);
  auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(1));
  callctx::ScopedCancel done(cancel);
  const auto start = std::chrono::steady_clock::now();
  // Pings a reachable database from a second thread while this one is stuck in the attach. If the
  // driver held a shared lock across the attach, this ping would have to wait for it.
  auto other = std::async(std::launch::async, [&] {
    fault::Error e = live->Ping(ctx_);
    return std::make_pair(std::move(e), std::chrono::steady_clock::now() - start);
  });
  fault::Error e = dead->Ping(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Text(), "the context's deadline passed: ORA-12170: TNS:Connect timeout occurred");
  // The error carries the database's text yet still counts as the context's: callers can test for
  // the deadline without parsing the message.
  EXPECT_TRUE(fault::Is(e, callctx::kDeadlineExceeded));
  EXPECT_LT(took, std::chrono::seconds(10));  // a guard: without a bound it waits 60 s
  auto [other_error, other_took] = other.get();
  EXPECT_FALSE(other_error);
  EXPECT_LT(other_took, std::chrono::seconds(10));
  RecordProperty(
      "open_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  RecordProperty(
      "other_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(other_took).count()));
  std::printf(
      "unreachable open with a 1 s deadline: %lld ms; another pool's ping meanwhile: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(other_took).count()));
  EXPECT_EQ(dead->Stats().open, 0);
}

// Clients report an expired call timeout as ORA-03156 or ORA-03136; with a deadline either is
// the deadline's.
TEST_F(Oci8Test, EitherCallTimeoutErrorIsTheDeadlines) {
  AddFault({{"match", "CREATE USER hung"}, {"hang", true}});
  for (int code : {3156, 3136}) {
    SCOPED_TRACE(code);
    // Picks which of the two codes the client reports when its call timeout expires. Each pass
    // opens a fresh pool, since a timed-out connection is dropped.
    Edit([&](json& d) { d["call_timeout_error"] = code; });
    std::shared_ptr<sql::DB> db;
    OpenOne(db, kSystem);
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(1));
    callctx::ScopedCancel done(cancel);
    fault::Error e = db->Exec(ctx, "CREATE USER hung IDENTIFIED BY p");
    EXPECT_TRUE(fault::Is(e, callctx::kDeadlineExceeded)) << e.Text();
    EXPECT_EQ(e.Text(),
              code == 3156
                  ? "the context's deadline passed: ORA-03156: OCI call timed out"
                  : "the context's deadline passed: ORA-03136: inbound connection timed out");
    EXPECT_EQ(db->Stats().open, 0);
    EXPECT_FALSE(db->Close());
  }
}

TEST_F(Oci8Test, HungCallReturnsAtItsDeadlineAndThePoolStaysUsable) {
  AddFault({{"match", "CREATE USER hung"}, {"hang", true}});
  std::shared_ptr<sql::DB> db;
  OpenOne(db, kSystem);
  auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(2));
  callctx::ScopedCancel done(cancel);
  auto start = std::chrono::steady_clock::now();
  // The login was done in OpenOne without a deadline, so the 2 s count against this statement
  // alone.
  fault::Error e = db->Exec(ctx, "CREATE USER hung IDENTIFIED BY p");
  EXPECT_EQ(e.Text(), "the context's deadline passed: ORA-03156: OCI call timed out");
  EXPECT_TRUE(fault::Is(e, callctx::kDeadlineExceeded));
  // Generous: without the call timeout the call would wait until the fault goes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(db->Stats().open, 0);  // the connection that timed out is gone
  // The fault matches only "CREATE USER hung", so this statement runs, on a new connection that
  // the pool opens in place of the lost one.
  ASSERT_FALSE(db->Exec(ctx_, "CREATE USER fine IDENTIFIED BY p"));
  EXPECT_EQ(db->Stats().open, 1);
  json doc = Read();
  EXPECT_FALSE(doc["users"].contains("HUNG"));
  EXPECT_TRUE(doc["users"].contains("FINE"));

  // Without a deadline the configured bound ends it.
  std::shared_ptr<sql::DB> bounded;
  OpenOne(bounded, std::string(kSystem) + "?call_timeout=300ms");
  // The same database error as above but without the deadline's prefix: the context had no
  // deadline, so the bound that expired was the 300 ms of the connection string.
  EXPECT_EQ(bounded->Exec(ctx_, "CREATE USER hung IDENTIFIED BY p").Text(),
            "ORA-03156: OCI call timed out");
  EXPECT_EQ(bounded->Stats().open, 0);
}

// A transaction keeps the context it began with: its commit is bounded by that deadline and
// commits nothing once the context has ended; its rollback still runs then.
TEST_F(Oci8Test, TransactionEndsWithinTheContextItBeganWith) {
  auto setup = Open(kSystem);
  ASSERT_FALSE(setup->Exec(ctx_, "CREATE TABLE t (n NUMBER)"));
  const std::string dsn = std::string(kSystem) + "?call_timeout=20s";
  auto rows = [&] { return Read()["tables"]["T"]["rows"].size(); };

  {  // the commit on a dead network ends at the deadline, not at call_timeout
    std::shared_ptr<sql::DB> db;
    OpenOne(db, dsn);
    auto [ctx, cancel] = callctx::WithTimeout(ctx_, std::chrono::seconds(1));
    callctx::ScopedCancel done(cancel);
    // Only BeginTx gets the context with the deadline; the INSERT runs under ctx_. What ends the
    // commit can therefore only be the context that the transaction kept from its start.
    auto tx = db->BeginTx(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
    // Unlike a fault, this makes calls hang without regard to a statement's text. It is set after
    // the INSERT, so the commit is the first call to meet it, and removed right after, so the
    // checks and the teardown can get through.
    Edit([](json& d) { d["hang"] = true; });
    auto start = std::chrono::steady_clock::now();
    fault::Error e = tx->Commit();
    Edit([](json& d) { d.erase("hang"); });
    EXPECT_TRUE(fault::Is(e, callctx::kDeadlineExceeded)) << e.Text();
    // Below the 20 s of call_timeout, so a commit bounded by the wrong value would fail here,
    // while a slow machine has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // generous
    EXPECT_EQ(db->Stats().open, 0);
    EXPECT_EQ(rows(), 0u);
  }
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit after the end" : "rollback after the end");
    std::shared_ptr<sql::DB> db;
    OpenOne(db, dsn);
    auto [ctx, cancel] = callctx::WithCancel(ctx_);
    auto tx = db->BeginTx(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
    // The context ends between the INSERT and the end of the transaction, with the row written but
    // not committed. A commit must now refuse and cost the connection; a rollback must still run
    // and keep it. Either way the row and its lock are gone.
    cancel();
    if (commit) {
      EXPECT_EQ(tx->Commit(), callctx::kCanceled);
      EXPECT_EQ(db->Stats().open, 0);  // its teardown rolled back
    } else {
      EXPECT_FALSE(tx->Rollback());
      EXPECT_EQ(db->Stats().open, 1);
    }
    EXPECT_EQ(rows(), 0u);
    EXPECT_TRUE(Read()["tables"]["T"]["locked_by"].is_null());
  }
}

TEST_F(Oci8Test, TeardownOnADeadNetworkIsBounded) {
  std::shared_ptr<sql::DB> db;
  OpenOne(db, std::string(kSystem) + "?call_timeout=300ms");
  Edit([](json& d) { d["hang"] = true; });
  // Closing ends the idle connection's session, which cannot reach the database.
  EXPECT_EQ(db->Close().Text(), "ORA-03156: OCI call timed out");
  Edit([](json& d) { d.erase("hang"); });
  // The session must not linger on the database side although its orderly end timed out.
  EXPECT_TRUE(Read()["sessions"].empty());
}

TEST_F(Oci8Test, BreakThatMayHaveRacedTheEndOfACallDropsTheConnection) {
  AddFault({{"match", "CREATE USER late"}, {"hang", true}});
  struct Case {
    const char* client;
    // On the newer client a deadline would let the call timeout end the call, so that case cancels
    // by hand. The 12.1 client has no call timeout, so there a deadline leads to nothing but the
    // break.
    bool deadline;  // else cancelled
  } cases[] = {{"19.3.0.0.0", false}, {"12.1.0.2.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    Edit([&](json& d) {
      d["client_version"] = c.client;
      // The user created by the previous pass is removed, so that CREATE USER can succeed again.
      d["users"].erase("LATE");
    });
    std::shared_ptr<sql::DB> db;
    OpenOne(db, kSystem);
    auto [ctx, cancel] = c.deadline ? callctx::WithTimeout(ctx_, std::chrono::milliseconds(200))
                                    : callctx::WithCancel(ctx_);
    callctx::ScopedCancel done(cancel);
    fault::Error e = fault::New("not run");
    // ctx is a structured binding, which a lambda could not capture by reference before C++20; the
    // init-capture copies it. The thread writes e, so e may be read only after the join.
    std::thread caller([&, ctx = ctx] { e = db->Exec(ctx, "CREATE USER late IDENTIFIED BY p"); });
    while (WaitingCalls() == 0) std::this_thread::yield();
    // Registered after the driver's: runs once the driver's break has been sent.
    std::promise<void> broke;
    callctx::Registration after = ctx.OnDone([&] { broke.set_value(); });
    if (!c.deadline) cancel();
    // The order matters: first the break has been sent, then the fault goes and the statement
    // completes. Removing the fault earlier could let the call finish before any break, and
    // nothing would have raced.
    broke.get_future().wait();
    // The break never reaches the database (on a 12.1 client nothing else ends the call); the
    // network comes back and the statement runs.
    Edit([](json& d) { d["faults"] = json::array(); });
    caller.join();
    EXPECT_FALSE(e) << e.Text();
    EXPECT_TRUE(Read()["users"].contains("LATE"));
    // The statement succeeded and its result is reported as such; the connection is given up all
    // the same.
    EXPECT_EQ(db->Stats().open, 0);  // a stray break could cancel its next call
    // Put back for the next pass, since the array was emptied to release this one.
    AddFault({{"match", "CREATE USER late"}, {"hang", true}});
  }
}

TEST_F(Oci8Test, NumbersBecomeIntegersOnlyWhenEveryValueFits) {
  auto db = Open(kSystem);
  // NUMBER(18) is the widest column read as an integer: 18 nines fit in 64 bits, whose limit is
  // about 9.22e18. NUMBER(19) can hold 9999999999999999999, which does not fit, so that column
  // reads as text whatever its value.
  ASSERT_FALSE(db->Exec(ctx_,
                        "CREATE TABLE n (small NUMBER(18), big NUMBER(19), money NUMBER(7,2), "
                        "plain NUMBER, whole INTEGER, f FLOAT)"));
  ASSERT_FALSE(db->Exec(ctx_,
                        "INSERT INTO n VALUES (-999999999999999999, 9999999999999999999, 12.5, "
                        "1.5, 42, .25)"));
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO n (plain) VALUES (123456789012345678901234567890.5)"));
  auto rows = db->Query(ctx_, "SELECT small, big, money, plain, whole, f FROM n");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next()) << rows->Err().Text();
  sql::Value v[6];
  ASSERT_FALSE(rows->Scan({&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]}));
  EXPECT_EQ(v[0], sql::Value(int64_t{-999999999999999999}));
  EXPECT_EQ(v[1], sql::Value(std::string("9999999999999999999")));
  EXPECT_EQ(v[2], sql::Value(std::string("12.5")));
  EXPECT_EQ(v[3], sql::Value(std::string("1.5")));
  // INTEGER is not a column of precision 1 to 18, so even 42 arrives as text. The second Scan of
  // the same row shows that an int64_t destination still receives a number.
  EXPECT_EQ(v[4], sql::Value(std::string("42")));
  EXPECT_EQ(v[5], sql::Value(std::string(".25")));
  int64_t whole = 0;
  sql::Value ignored;
  ASSERT_FALSE(rows->Scan({&ignored, &ignored, &ignored, &ignored, &whole, &ignored}));
  EXPECT_EQ(whole, 42);  // the caller converts
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan({&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]}));
  // The second row fills only "plain", so this also checks that a NULL replaces the integer that
  // v[0] held from the first row.
  EXPECT_EQ(v[0], sql::Value());  // NULL of an integer column
  EXPECT_EQ(v[3], sql::Value(std::string("123456789012345678901234567890.5")));
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Close());

  // Expressions are NUMBER without precision: nothing is cut.
  auto lit = db->Query(ctx_, "SELECT 1.5, 5, -0.5 FROM dual");
  ASSERT_TRUE(lit.ok()) << lit.error().Text();
  ASSERT_TRUE(lit->Next());
  ASSERT_FALSE(lit->Scan({&v[0], &v[1], &v[2]}));
  EXPECT_EQ(v[0], sql::Value(std::string("1.5")));
  EXPECT_EQ(v[1], sql::Value(std::string("5")));
  // Oracle's own form has no zero before the point, and the driver does not add one.
  EXPECT_EQ(v[2], sql::Value(std::string("-.5")));
}

TEST_F(Oci8Test, LongClobAndWideTextsAreReadWhole) {
  auto db = Open(kSystem);
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE docs (id NUMBER(5), body LONG)"));
  ASSERT_FALSE(
      db->Exec(ctx_, "CREATE TABLE notes (id NUMBER(5), body CLOB, wide VARCHAR2(10000))"));
  std::string long_text;  // several pieces of the dynamic define
  // Numbered lines make each part of the text different, so a piece that is lost, repeated or out
  // of order changes the comparison.
  for (int i = 0; long_text.size() < 200000; ++i) long_text += "line " + std::to_string(i) + "\n";
  std::string clob_text;  // several reads of the locator, characters of 1 to 4 bytes
  // Each seventh step adds characters of 2, 3 and 4 bytes, the others two single bytes. Boundaries
  // between reads thus fall at varying places among the characters, and a driver that mixed up
  // characters and bytes would lose or damage text.
  for (int i = 0; clob_text.size() < 60000; ++i) clob_text += i % 7 ? "ab" : "é€😀";
  const std::string wide(9000, 'w');  // more than a text define's buffer
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO docs VALUES (1, :1)", {long_text}));
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO docs VALUES (2, NULL)"));
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO notes VALUES (1, :1, :2)", {clob_text, wide}));
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO notes VALUES (2, NULL, NULL)"));
  for (const char* query : {"SELECT id, body FROM docs", "SELECT id, body, wide FROM notes"}) {
    SCOPED_TRACE(query);
    auto rows = db->Query(ctx_, query);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    bool notes = std::string(query).find("notes") != std::string::npos;
    std::vector<sql::Value> v(notes ? 3 : 2);
    std::vector<sql::Rows::Dest> dests;
    // The destinations point into v, so v must keep its size from here on.
    for (sql::Value& x : v) dests.push_back(&x);
    ASSERT_TRUE(rows->Next()) << rows->Err().Text();
    ASSERT_FALSE(rows->Scan(dests));
    EXPECT_EQ(v[1], sql::Value(notes ? clob_text : long_text));
    if (notes) {
      EXPECT_EQ(v[2], sql::Value(wide));
    }
    ASSERT_TRUE(rows->Next()) << rows->Err().Text();
    ASSERT_FALSE(rows->Scan(dests));
    // The second row holds NULL, and the long text of the first must not remain in its place.
    EXPECT_EQ(v[1], sql::Value());
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->Err());
  }
}

TEST_F(Oci8Test, DatesAndTimestampsArePointsInTime) {
  auto setup = Open(kSystem);
  ASSERT_FALSE(
      setup->Exec(ctx_, "CREATE TABLE ev (d DATE, t TIMESTAMP, z TIMESTAMP WITH TIME ZONE)"));
  ASSERT_FALSE(setup->Exec(ctx_,
                           "INSERT INTO ev VALUES (DATE '2024-05-06', TIMESTAMP '2024-05-06 "
                           "07:08:09.123456', TIMESTAMP '2024-05-06 07:08:09.5 +02:00')"));
  ASSERT_FALSE(setup->Exec(ctx_, "INSERT INTO ev VALUES (DATE '2024-01-15', NULL, NULL)"));
  // Instants in UTC seconds. A column without a zone is a wall clock in the zone of `loc`, so its
  // instant is the constant less the zone's offset: midnight on 6 May in Berlin is 1714953600 -
  // 7200 = 1714946400.
  constexpr int64_t kMay6 = 1714953600;     // 2024-05-06T00:00:00Z
  constexpr int64_t kMay6At7 = 1714979289;  // 2024-05-06T07:08:09Z
  constexpr int64_t kJan15 = 1705276800;    // 2024-01-15T00:00:00Z
  struct Case {
    const char* loc;
    // Berlin has two offsets, so the January row proves that the offset is looked up for each
    // value's own date: 1705276800 - 3600. Kolkata keeps 19800 s (5:30) through the year. The
    // slash in the zone names is percent-encoded for the connection string.
    int32_t summer, winter;  // the zone's offsets
  } cases[] = {{"UTC", 0, 0}, {"Europe%2FBerlin", 7200, 3600}, {"Asia%2FKolkata", 19800, 19800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loc);
    auto db = Open(std::string(kSystem) + "?loc=" + c.loc);
    auto rows = db->Query(ctx_, "SELECT d, t, z FROM ev");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    timeutil::Time d, t, z;
    ASSERT_TRUE(rows->Next()) << rows->Err().Text();
    ASSERT_FALSE(rows->Scan({&d, &t, &z}));
    EXPECT_EQ(d, timeutil::Time::FromUnix(kMay6 - c.summer));
    EXPECT_EQ(d.utc_offset, c.summer);
    // The fraction is kept in nanoseconds: .123456 becomes 123456000.
    EXPECT_EQ(t, timeutil::Time::FromUnix(kMay6At7 - c.summer, 123456000));
    // A zoned value keeps its own offset, whatever the connection's zone.
    EXPECT_EQ(z, timeutil::Time::FromUnix(kMay6At7 - 7200, 500000000));
    EXPECT_EQ(z.utc_offset, 7200);
    ASSERT_TRUE(rows->Next());
    sql::Value tv, zv;
    ASSERT_FALSE(rows->Scan({&d, &tv, &zv}));
    EXPECT_EQ(d, timeutil::Time::FromUnix(kJan15 - c.winter));
    EXPECT_EQ(tv, sql::Value());
    EXPECT_EQ(zv, sql::Value());
  }
}

TEST_F(Oci8Test, ErrorTextsKeepTheDatabaseLinesWithoutTheHelpLine) {
  // Clients from version 23 append a "Help:" line to their messages. The texts expected below are
  // without it, while the line breaks inside a stacked error stay.
  Edit([](json& d) { d["client_version"] = "23.4.0.24.5"; });
  const std::string plsql =
      "ORA-06550: line 1, column 7:\nPLS-00201: identifier 'X' must be declared\n"
      "ORA-06550: line 1, column 7:\nPL/SQL: Statement ignored";
  AddFault({{"match", "BEGIN x"}, {"error", plsql}});
  std::shared_ptr<sql::DB> db;
  json sid = OpenOne(db, kSystem);
  EXPECT_EQ(db->Exec(ctx_, "BEGIN x; END;").Text(), plsql);
  EXPECT_EQ(db->Exec(ctx_, "SELECT x FROM missing").Text(),
            "ORA-00942: table or view does not exist");
  // Read before the link is cut, because the expected message is built from this session's sid and
  // serial.
  const json session = Session(sid);
  ASSERT_FALSE(session.is_null());
  Edit([](json& d) { d["connect"] = json::array(); });
  EXPECT_EQ(db->Ping(ctx_).Text(),
            "ORA-03113: end-of-file on communication channel\nProcess ID: " +
                std::to_string(20000 + session["sid"].get<int>()) +
                "\nSession ID: " + std::to_string(session["sid"].get<int>()) +
                " Serial number: " + std::to_string(session["serial"].get<int>()));
  EXPECT_EQ(db->Stats().open, 0);
}

TEST_F(Oci8Test, ErrorsThatShowTheConnectionLostDropIt) {
  struct Case {
    const char* error;
    const char* ends;  // what the database ends with the error, if anything
    bool lost;
  } cases[] = {
      {"ORA-00028: your session has been killed", "session", true},
      // answered to the session that asked for a kill, about the one it named
      {"ORA-00031: session marked for kill", nullptr, false},
      {"ORA-01012: not logged on", "session", true},
      {"ORA-02396: exceeded maximum idle time, please connect again", "session", true},
      {"ORA-00603: ORACLE server session terminated by fatal error", "link", true},
      {"ORA-01089: immediate shutdown or close in progress - no operations are permitted", "link",
       true},
      {"ORA-01092: ORACLE instance terminated. Disconnection forced", "link", true},
      {"ORA-03113: end-of-file on communication channel", "link", true},
      {"ORA-03135: connection lost contact", "link", true},
      {"ORA-12537: TNS:connection closed", "link", true},
      {"ORA-12547: TNS:lost contact", "link", true},
      {"ORA-12570: TNS:packet reader failure", "link", true},
      {"ORA-25408: can not safely replay call", "link", true},
      {"ORA-56600: an illegal OCI function call was issued", nullptr, true},
      {"ORA-00942: table or view does not exist", nullptr, false},
      {"ORA-01031: insufficient privileges", nullptr, false},
      {"ORA-01013: user requested cancel of current operation", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Edit([&](json& d) {
      json f = {{"match", "-- fault"}, {"error", c.error}};
      if (c.ends) f["ends"] = c.ends;
      d["faults"] = json::array({f});
    });
    std::shared_ptr<sql::DB> db;
    json sid = OpenOne(db, kSystem);
    // The trailing comment is what the fault matches, so neither the login nor the pings are hit
    // by it.
    EXPECT_EQ(db->Exec(ctx_, "BEGIN NULL; END; -- fault").Text(), c.error);
    EXPECT_EQ(db->Stats().open, c.lost ? 0 : 1);
    ASSERT_FALSE(db->Ping(ctx_));
    // The ping succeeds in both cases, so it cannot tell a kept connection from a replaced one.
    // The old session's row can: it is gone if the connection was dropped and still there if not.
    EXPECT_EQ(!Session(sid).is_null(), !c.lost);  // the same session serves on
    EXPECT_FALSE(db->Close());
  }
}

// A session in uninterruptible work is only marked for kill: the killer is told so with
// ORA-00031, and its own connection serves on.
TEST_F(Oci8Test, KillThatOnlyMarksItsTargetKeepsTheKillersConnection) {
  Edit([](json& d) {
    // The target is written straight into the session list; no pool owns it, so only the killer's
    // connection is in play.
    d["sessions"].push_back(
        {{"sid", 900}, {"serial", 9}, {"username", "APP"}, {"uninterruptible", true}});
  });
  std::shared_ptr<sql::DB> db;
  json killer = OpenOne(db, kSystem);
  EXPECT_EQ(db->Exec(ctx_, "ALTER SYSTEM KILL SESSION '900,9'").Text(),
            "ORA-00031: session marked for kill");
  EXPECT_EQ(db->Stats().open, 1);
  ASSERT_FALSE(db->Ping(ctx_));
  EXPECT_FALSE(Session(killer).is_null());  // the same session serves on
  // The row is still present and merely marked, which is the state that ORA-00031 describes.
  EXPECT_EQ(Session({{"sid", 900}, {"serial", 9}})["status"], "KILLED");
}

TEST_F(Oci8Test, QueriesOutsideATransactionKeepTheirLocksAndCursor) {
  auto db = Open(kSystem);
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE t (id NUMBER(5))"));
  // Commits by itself, so the query below sees the row whichever connection of the pool it gets.
  ASSERT_FALSE(db->Exec(ctx_, "INSERT INTO t VALUES (7)"));  // committed on success
  // A commit after the execute would release the row locks, and Oracle refuses fetches from a FOR
  // UPDATE cursor after a commit. Reading the row and reaching the end without an error shows that
  // none took place.
  auto rows = db->Query(ctx_, "SELECT id FROM t FOR UPDATE");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  int64_t id = 0;
  ASSERT_TRUE(rows->Next()) << rows->Err().Text();
  ASSERT_FALSE(rows->Scan({&id}));
  EXPECT_EQ(id, 7);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST_F(Oci8Test, CompilationErrorsFailAndOtherWarningsSucceed) {
  Edit([](json& d) {
    // Makes the login of APP succeed with a warning. OpenOne expects its ping to return no error,
    // so it already checks that this warning does not fail the login.
    d["users"]["APP"]["grace_days"] = 3;
    d["faults"].push_back(
        {{"match", "PROCEDURE broken"}, {"warning", "ORA-24344: success with compilation error"}});
    d["faults"].push_back({{"match", "PROCEDURE noted"},
                           {"warning", "ORA-28002: the password will expire within 3 days"}});
  });
  std::shared_ptr<sql::DB> app;
  OpenOne(app, "app/Secret1@db:1521/ORCL");  // logs in with ORA-28002
  std::shared_ptr<sql::DB> db;
  OpenOne(db, kSystem);
  // The client reports this as a success with information, like the other warnings, but the unit
  // does not compile, so the driver turns it into an error. The connection itself stays in the
  // pool.
  EXPECT_EQ(db->Exec(ctx_, "CREATE OR REPLACE PROCEDURE broken AS BEGIN x; END;").Text(),
            "ORA-24344: success with compilation error");
  EXPECT_EQ(db->Stats().open, 1);  // the connection is fine
  EXPECT_FALSE(db->Exec(ctx_, "CREATE OR REPLACE PROCEDURE noted AS BEGIN NULL; END;"));
}

TEST_F(Oci8Test, SessionTagsReachTheSessionWithTheNextRoundTrip) {
  std::shared_ptr<sql::DB> db;
  json sid = OpenOne(db, kSystem);
  EXPECT_FALSE(Session(sid).contains("module"));
  ASSERT_FALSE(db->Ping(sql::WithSessionTags(ctx_, {"oracle-database-plugin", "create"})));
  json row = Session(sid);
  EXPECT_EQ(row["module"], "oracle-database-plugin");
  EXPECT_EQ(row["action"], "create");
  // The action goes to two attributes with different limits, 32 bytes for the action and 64 for
  // the client info; a short one reads the same in both.
  EXPECT_EQ(row["client_info"], "create");
  ASSERT_FALSE(db->Ping(ctx_));  // a call without tags leaves them
  EXPECT_EQ(Session(sid)["action"], "create");
  // Cut to the database's limits at a character boundary: "é" would straddle byte 48.
  const std::string module = std::string(47, 'm') + "é";
  // The text is 31 + 3 + 3 = 37 bytes. The first "€" would end at byte 34, past the action's 32,
  // so only the 31 letters remain there; the client info has room for all 37.
  const std::string action = std::string(31, 'a') + "€€";
  ASSERT_FALSE(db->Exec(sql::WithSessionTags(ctx_, {module, action}), "BEGIN NULL; END;"));
  row = Session(sid);
  EXPECT_EQ(row["module"], std::string(47, 'm'));
  EXPECT_EQ(row["action"], std::string(31, 'a'));
  EXPECT_EQ(row["client_info"], action);
  EXPECT_FALSE(row.contains("client_identifier"));  // none given: none set

  // The client identifier is cut at 64 bytes on a character boundary, and an empty one clears it.
  struct Case {
    std::string given;
    std::optional<std::string> shown;  // none: no identifier on the row
  };
  // 63 letters and a two-byte "é" make 65 bytes, so the "é" is dropped whole; exactly 64 bytes
  // pass uncut. The empty identifier comes last because it must clear the one that the case before
  // it left on the session.
  const Case cases[] = {
      {"display=token role=readonly", "display=token role=readonly"},
      {std::string(63, 'c') + "é", std::string(63, 'c')},
      {std::string(64, 'd'), std::string(64, 'd')},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_FALSE(db->Ping(sql::WithSessionTags(ctx_, {"m", "revoke", c.given})));
    row = Session(sid);
    if (c.shown) {
      EXPECT_EQ(row["client_identifier"], *c.shown);
    } else {
      EXPECT_FALSE(row.contains("client_identifier")) << row.dump();
    }
  }
}

TEST_F(Oci8Test, LibraryLackingAFunctionIsPassedOver) {
  // Candidates are tried in order: the first is a real library without the OCI functions, the
  // second does not exist, and the third serves. Loading a file is thus not enough to be chosen,
  // and neither failure ends the search.
  auto lib = Library::LoadFrom({"libm.so.6", "libtdp-absent.so", "libclntsh.so.12.1"});
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  EXPECT_EQ((*lib)->name(), "libclntsh.so.12.1");
}

}  // namespace
}  // namespace oci8
