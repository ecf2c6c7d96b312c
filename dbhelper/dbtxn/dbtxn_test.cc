/*
 * Checks placeholder filling and the statement pipeline against an in-memory driver that records
 * instead of reaching a database. One Log pointer travels from RecDriver through RecConn to
 * RecStmt, so filled statements and closes land in one ordered list. The fixture opens a database
 * on that driver and begins one transaction per test. Tests compare the whole event list, which
 * shows the order of the steps and also what did not run.
 */
#include "dbhelper/dbtxn/dbtxn.h"

#include <gtest/gtest.h>

#include <mutex>

namespace dbtxn {
namespace {

// Records every statement; a statement containing "FAIL" fails to execute, one containing
// "NOPREP" fails to prepare.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

class RecStmt : public sql::driver::Stmt {
 public:
  RecStmt(Log* log, std::string q) : log_(log), q_(std::move(q)) {}
  // A failing statement returns before anything is logged, so it leaves no "exec" event and only
  // its "close" shows that it was prepared. Arguments are refused because the filled text must be
  // the complete statement.
  fault::Error Exec(const callctx::Context&, const std::vector<sql::Value>& args) override {
    if (!args.empty()) return fault::New("unexpected arguments");
    if (q_.find("FAIL") != std::string::npos)
      return fault::New("ORA-01031: insufficient privileges");
    log_->Add("exec " + q_);
    return {};
  }
  fault::Result<std::unique_ptr<sql::driver::Rows>> Query(const callctx::Context&,
                                                          const std::vector<sql::Value>&) override {
    return fault::New("no rows here");
  }
  // The event carries no statement text; a close is matched to its statement by its position in
  // the list.
  fault::Error Close() override {
    log_->Add("close");
    return {};
  }

 private:
  Log* log_;
  std::string q_;
};

class RecTx : public sql::driver::Tx {
 public:
  fault::Error Commit() override { return {}; }
  fault::Error Rollback() override { return {}; }
};

class RecConn : public sql::driver::Conn {
 public:
  explicit RecConn(Log* log) : log_(log) {}
  fault::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const callctx::Context&,
                                                            std::string_view q) override {
    // Refusing here means no RecStmt is created, so neither an "exec" nor a "close" event can
    // follow.
    if (q.find("NOPREP") != std::string_view::npos)
      return fault::New("ORA-00900: invalid SQL statement");
    return std::unique_ptr<sql::driver::Stmt>(new RecStmt(log_, std::string(q)));
  }
  fault::Result<std::unique_ptr<sql::driver::Tx>> Begin(const callctx::Context&) override {
    return std::unique_ptr<sql::driver::Tx>(new RecTx());
  }
  fault::Error Ping(const callctx::Context&) override { return {}; }
  bool IsValid() const override { return true; }
  fault::Error Close() override { return {}; }

 private:
  Log* log_;
};

class RecDriver : public sql::driver::Driver {
 public:
  explicit RecDriver(Log* log) : log_(log) {}
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(const callctx::Context&,
                                                         std::string_view) override {
    return std::unique_ptr<sql::driver::Conn>(new RecConn(log_));
  }

 private:
  Log* log_;
};

class DbtxnTest : public ::testing::Test {
 protected:
  // A failed assertion leaves tx_ empty; the test body is then skipped but TearDown still runs,
  // which is why TearDown tests tx_ before rolling back.
  void SetUp() override {
    db_ = sql::DB::OpenWith(std::make_shared<RecDriver>(&log_), "");
    auto tx = db_->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok());
    tx_.emplace(std::move(tx).value());
  }
  void TearDown() override {
    if (tx_) (void)tx_->Rollback();
  }

  // Declared before db_ and tx_ so that it is destroyed after them: the driver objects hold a
  // plain pointer to it and may still log while closing.
  Log log_;
  callctx::Context ctx_;
  std::shared_ptr<sql::DB> db_;
  std::optional<sql::Tx> tx_;
};

TEST(ParseQueryTest, FillsKnownPlaceholdersOnly) {
  Params name{{"name", "V_ROLE_1"}};
  EXPECT_EQ(parseQuery(&name, "DROP USER {{name}}; GRANT x TO {{name}}"),
            "DROP USER V_ROLE_1; GRANT x TO V_ROLE_1");
  EXPECT_EQ(parseQuery(&name, "DROP USER {{ name }} {{NAME}} {{other}}"),
            "DROP USER {{ name }} {{NAME}} {{other}}");
  // A value equal to its own placeholder must neither loop nor grow: two placeholders in, the same
  // two out.
  Params self{{"name", "{{name}}"}};
  EXPECT_EQ(parseQuery(&self, "{{name}}{{name}}"), "{{name}}{{name}}");
  // A generated password may hold a placeholder of another key: it is never filled in itself.
  Params created{{"name", "V_ROLE_1"}, {"password", "a{{name}}b"}, {"expiration", "{{password}}"}};
  // The map's order is expiration, name, password. Filling key after key over the whole text would
  // insert {{password}} first and later replace it too, so the expected text holds only if
  // inserted values are not scanned again.
  EXPECT_EQ(
      parseQuery(&created, "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\" -- {{expiration}}"),
      "CREATE USER V_ROLE_1 IDENTIFIED BY \"a{{name}}b\" -- {{password}}");
  Params empty;
  EXPECT_EQ(parseQuery(&empty, "{{name}}"), "{{name}}");
  EXPECT_EQ(parseQuery(nullptr, "{{name}}"), "{{name}}");
}

TEST_F(DbtxnTest, ExecuteTxQueryClosesTheStatementOnEveryWayOut) {
  ASSERT_FALSE(ExecuteTxQuery(ctx_, *tx_, {{"name", "BOB"}}, "CREATE USER {{name}}"));
  EXPECT_EQ(ExecuteTxQuery(ctx_, *tx_, {}, "FAIL {{name}}").Text(),
            "ORA-01031: insufficient privileges");
  EXPECT_EQ(ExecuteTxQuery(ctx_, *tx_, {}, "NOPREP").Text(), "ORA-00900: invalid SQL statement");
  // The first call gives "exec" and "close", the failing execution only "close", and the failed
  // prepare nothing, hence three events from three calls.
  EXPECT_EQ(log_.events, (std::vector<std::string>{"exec CREATE USER BOB", "close", "close"}));
}

TEST_F(DbtxnTest, PipelineCutsTrimsSkipsAndStopsAtTheFirstError) {
  // A null error means that the case must succeed. In "A; FAIL; C" the second "close" belongs to
  // the failing statement, and the absence of C shows that the run stopped there.
  struct Case {
    const char* element;
    std::vector<std::string> events;
    const char* error;
  } cases[] = {
      {"CREATE USER {{name}};\n GRANT CONNECT TO {{name}} ;",
       {"exec CREATE USER U", "close", "exec GRANT CONNECT TO U", "close"},
       nullptr},
      {" \n\t ", {}, nullptr},
      {R"(["BEGIN x; y; END;", "GRANT a TO {{name}}"])",
       {"exec BEGIN x; y; END;", "close", "exec GRANT a TO U", "close"},
       nullptr},
      // the same array in base64
      {"WyJCRUdJTiB4OyB5OyBFTkQ7IiwgIkdSQU5UIGEgVE8ge3tuYW1lfX0iXQ==",
       {"exec BEGIN x; y; END;", "close", "exec GRANT a TO U", "close"},
       nullptr},
      // a JSON string is no list: cut like plain text, quotes included
      {R"("A; B")", {"exec \"A", "close", "exec B\"", "close"}, nullptr},
      {"A; FAIL; C", {"exec A", "close", "close"}, "ORA-01031: insufficient privileges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // The cases share one transaction and one log, so events of the previous case must go first.
    log_.events.clear();
    fault::Error e = ExecuteTxStatements(ctx_, *tx_, {{"name", "U"}}, c.element);
    EXPECT_EQ(e.Text(), c.error ? c.error : "<nil>");
    EXPECT_EQ(log_.events, c.events);
  }
}

}  // namespace
}  // namespace dbtxn
