/*
 * Tests the pool, transactions, prepared statements and row scanning of the sql package against an
 * in-memory driver, so no database is needed. One FakeState is shared by the driver and the
 * objects it makes: a test sets its fields to choose failures, then reads its counters and event
 * list to see what reached the driver. When the pool needs a connection it calls FakeDriver::Open;
 * work then runs through FakeConn::Prepare and FakeStmt::Exec, where the statement text picks the
 * outcome. Opens() and Live() count driver connections, while Stats() is the pool's own view.
 * Tests that need a request to queue first poll the pool's wait count instead of sleeping.
 */
#include "sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace sql {
namespace {

// A driver whose connections record what is done to them. Statements understand a few texts:
// "select" returns `rows`, "fail" fails with `fail_error`, "break" fails and leaves the
// connection broken, "badconn" answers ErrBadConn while `bad_conn_left` is positive, "block"
// waits for the call context to end.
struct FakeState {
  // Guards the counters and the event list. `rows`, `fail_error` and `on_close` are read without
  // it, so change them only while no other thread is inside the driver.
  std::mutex mu;
  int opens = 0;
  int closes = 0;
  int live = 0;
  // High-water mark of `live`, raised at each open under the same lock, so even a brief overshoot
  // of a limit still shows after the connections have closed.
  int max_live = 0;
  std::vector<std::string> events;
  fault::Error open_error;
  bool open_waits = false;  // opening waits for the call context to end
  fault::Error fail_error = fault::New("ORA-00900: invalid SQL statement");
  std::vector<std::vector<Value>> rows;
  std::atomic<int> bad_conn_left{0};
  std::function<void()> on_close;  // run by every close before it ends the connection

  void Event(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the list as it returns it, so the next call reports only what happened in between.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class FakeRows : public driver::Rows {
 public:
  FakeRows(std::shared_ptr<FakeState> st, std::vector<std::vector<Value>> rows)
      : st_(std::move(st)), rows_(std::move(rows)) {}
  std::vector<std::string> Columns() const override { return {"a", "b"}; }
  // A row replaces the whole of `dest`. The end of the rows is answered with false, not with an
  // error, and leaves `dest` as it was.
  fault::Result<bool> Next(const callctx::Context&, std::vector<Value>& dest) override {
    if (next_ >= rows_.size()) return false;
    dest = rows_[next_++];
    return true;
  }
  fault::Error Close() override {
    st_->Event("rows.close");
    return {};
  }

 private:
  std::shared_ptr<FakeState> st_;
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
};

class FakeConn;

class FakeStmt : public driver::Stmt {
 public:
  FakeStmt(std::shared_ptr<FakeState> st, FakeConn* conn, std::string q)
      : st_(std::move(st)), conn_(conn), query_(std::move(q)) {}
  fault::Error Exec(const callctx::Context& ctx, const std::vector<Value>& args) override;
  fault::Result<std::unique_ptr<driver::Rows>> Query(const callctx::Context& ctx,
                                                     const std::vector<Value>& args) override {
    // Running Exec first makes "fail", "break" and "block" act the same for queries, and records
    // the "exec" event before any rows exist.
    if (fault::Error e = Exec(ctx, args)) return e;
    // The rows are copied into the result, so a test may set `rows` anew for its next query
    // without changing one already open.
    return std::unique_ptr<driver::Rows>(new FakeRows(st_, st_->rows));
  }
  fault::Error Close() override {
    st_->Event("stmt.close");
    return {};
  }

 private:
  std::shared_ptr<FakeState> st_;
  // Not owned. The connection must outlive the statement's use, because "break" writes through
  // this pointer.
  FakeConn* conn_;
  std::string query_;
};

class FakeTx : public driver::Tx {
 public:
  explicit FakeTx(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}
  fault::Error Commit() override {
    st_->Event("commit");
    return {};
  }
  fault::Error Rollback() override {
    st_->Event("rollback");
    return {};
  }

 private:
  std::shared_ptr<FakeState> st_;
};

class FakeConn : public driver::Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}
  fault::Result<std::unique_ptr<driver::Stmt>> Prepare(const callctx::Context& ctx,
                                                       std::string_view q) override {
    // The text is compared first, so other statements do not use up the count. fetch_sub returns
    // the value before the subtraction: starting from 2, the calls see 2 and 1 and answer
    // ErrBadConn, the third sees 0 and goes on, leaving -1.
    if (q == "badconn" && st_->bad_conn_left.fetch_sub(1) > 0) return ErrBadConn;
    // Recorded before the "prepare" event and only when the context carries tags, so the event
    // list shows which statement they came with.
    if (const SessionTags* tags = SessionTagsOf(ctx)) {
      st_->Event("tags " + tags->module + "/" + tags->action);
    }
    st_->Event("prepare " + std::string(q));
    return std::unique_ptr<driver::Stmt>(new FakeStmt(st_, this, std::string(q)));
  }
  fault::Result<std::unique_ptr<driver::Tx>> Begin(const callctx::Context&) override {
    st_->Event("begin");
    return std::unique_ptr<driver::Tx>(new FakeTx(st_));
  }
  fault::Error Ping(const callctx::Context&) override {
    if (!valid) return fault::New("ORA-03113: end-of-file on communication channel");
    return {};
  }
  // "break" returns an ordinary error, not ErrBadConn, so this answer is how the fake tells the
  // pool that the connection is dead.
  bool IsValid() const override { return valid; }
  fault::Error Close() override {
    // Runs before the lock is taken, because a hook may wait while the test calls Live(), which
    // needs the same lock. `live` drops only afterwards, so a connection in the middle of closing
    // still counts as live.
    if (st_->on_close) st_->on_close();
    std::lock_guard lock(st_->mu);
    ++st_->closes;
    --st_->live;
    return {};
  }

  std::atomic<bool> valid{true};

 private:
  std::shared_ptr<FakeState> st_;
};

// Defined after FakeConn because it needs the full type to clear `valid`. "fail", "break" and
// "block" return before the event is recorded, so they leave a "prepare" but no "exec" in the
// list.
fault::Error FakeStmt::Exec(const callctx::Context& ctx, const std::vector<Value>&) {
  if (query_ == "fail") return st_->fail_error;
  if (query_ == "break") {
    conn_->valid = false;
    return fault::New("ORA-00028: your session has been killed");
  }
  if (query_ == "block") {
    // Pass a context that can be cancelled or has a deadline; nothing else ends this wait.
    ctx.Wait();
    return ctx.Err();
  }
  st_->Event("exec " + query_);
  return {};
}

class FakeDriver : public driver::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}
  fault::Result<std::unique_ptr<driver::Conn>> Open(const callctx::Context& ctx,
                                                    std::string_view) override {
    // The flag is copied under the lock and the lock is released before waiting; otherwise
    // Opens(), Live() and other opens would be stuck until the context ended.
    bool wait = false;
    {
      std::lock_guard lock(st_->mu);
      wait = st_->open_waits;
    }
    if (wait) {
      ctx.Wait();
      return ctx.Err();
    }
    std::lock_guard lock(st_->mu);
    // Checked before the counters move, so a failed open counts neither as opened nor as live.
    if (st_->open_error) return st_->open_error;
    ++st_->opens;
    st_->max_live = std::max(st_->max_live, ++st_->live);
    return std::unique_ptr<driver::Conn>(new FakeConn(st_));
  }

 private:
  std::shared_ptr<FakeState> st_;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = DB::OpenWith(std::make_shared<FakeDriver>(st_), "fake"); }
  int Opens() {
    std::lock_guard lock(st_->mu);
    return st_->opens;
  }
  int Live() {
    std::lock_guard lock(st_->mu);
    return st_->live;
  }
  // Waits until `n` requests have queued for a connection.
  void AwaitWaiters(int64_t n) {
    while (db_->Stats().waits < n) std::this_thread::yield();
  }

  // Created with the fixture, so it exists when SetUp hands it to the driver. The driver and its
  // connections share ownership, so it stays alive for as long as they do.
  std::shared_ptr<FakeState> st_ = std::make_shared<FakeState>();
  std::shared_ptr<DB> db_;
  callctx::Context bg_;
};

TEST(RegistryTest, RegistersOnceAndOpensByName) {
  auto st = std::make_shared<FakeState>();
  // An error converts to true when it holds a failure, so ASSERT_FALSE around a call means that
  // the call succeeded. The tests below use this throughout.
  ASSERT_FALSE(Register("fake-registry", std::make_shared<FakeDriver>(st)));
  EXPECT_EQ(Register("fake-registry", std::make_shared<FakeDriver>(st)).Text(),
            "an SQL driver is already registered as \"fake-registry\"");
  auto db = DB::Open("fake-registry", "x");
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE((*db)->Ping({}));
  EXPECT_EQ(DB::Open("nope", "x").error().Text(), "no SQL driver is registered as \"nope\"");
}

TEST_F(PoolTest, OpensLazilyAndReusesIdleConnections) {
  EXPECT_EQ(Opens(), 0);
  ASSERT_FALSE(db_->Ping(bg_));
  ASSERT_FALSE(db_->Exec(bg_, "create"));
  ASSERT_FALSE(db_->Ping(bg_));
  EXPECT_EQ(Opens(), 1);
  EXPECT_EQ(db_->Stats().idle, 1);
}

TEST_F(PoolTest, ThirdRequestWaitsAtLimitOfTwoUntilFreedOrContextEnds) {
  db_->SetMaxOpenConns(2);
  auto tx1 = db_->BeginTx(bg_);
  auto tx2 = db_->BeginTx(bg_);
  ASSERT_TRUE(tx1.ok() && tx2.ok());

  auto [ctx, cancel] = callctx::WithCancel(bg_);
  fault::Error third;
  // The init-capture copies `ctx`, since a C++17 lambda cannot capture a structured binding
  // directly.
  std::thread waiter([&, ctx = ctx] { third = db_->Ping(ctx); });
  // Cancelling before the request has queued would not test leaving the queue.
  AwaitWaiters(1);
  cancel();
  waiter.join();
  EXPECT_TRUE(fault::Is(third, callctx::kCanceled)) << third.Text();
  EXPECT_EQ(Opens(), 2);

  // A waiter is handed the connection that comes back.
  fault::Result<Tx> tx3 = fault::Error();
  std::thread second([&] { tx3 = db_->BeginTx(bg_); });
  // The wait count is cumulative: the cancelled request above is still in it, so this second
  // waiter brings it to 2.
  AwaitWaiters(2);
  ASSERT_FALSE(tx1->Commit());
  second.join();
  ASSERT_TRUE(tx3.ok()) << tx3.error().Text();
  EXPECT_EQ(Opens(), 2);
  // These are tx2, still open, and tx3, which took over the connection of tx1.
  EXPECT_EQ(db_->Stats().in_use, 2);
}

// The time since a connection was last in use, for callers that check a pool only after it
// has sat idle a while.
TEST_F(PoolTest, IdleTimeCountsFromTheLastReturn) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point made = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(db_->Stats().idle_for, std::chrono::milliseconds(2));  // never used: since made
  {
    auto tx = db_->BeginTx(bg_);
    ASSERT_TRUE(tx.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(db_->Stats().idle_for, std::chrono::nanoseconds(0));
    // Taken before the commit, so the connection cannot have come back earlier than this, which
    // bounds the idle time from above.
    const Clock::time_point returned = Clock::now();
    ASSERT_FALSE(tx->Commit());
    EXPECT_LE(db_->Stats().idle_for, Clock::now() - returned);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(db_->Stats().idle_for, std::chrono::milliseconds(2));
  // Shorter than the pool's whole age, which shows that the count restarted at the return.
  EXPECT_LT(db_->Stats().idle_for, Clock::now() - made);
}

// A connection being closed still counts against the limit (the database may hold its session
// until the close returns): a request waits for the close instead of opening one more.
TEST_F(PoolTest, ClosingConnectionCountsUntilClosed) {
  db_->SetMaxOpenConns(1);
  std::atomic<bool> closing{false}, let_go{false};
  st_->on_close = [&] {
    closing = true;
    while (!let_go) std::this_thread::yield();
  };
  // This thread stays inside the close hook until `let_go` is set, which holds the connection half
  // closed.
  std::thread breaker([&] { EXPECT_TRUE(db_->Exec(bg_, "break")); });
  while (!closing) std::this_thread::yield();
  std::thread next([&] { EXPECT_FALSE(db_->Ping(bg_)); });
  while (db_->Stats().waits < 1 && Live() < 2) std::this_thread::yield();
  // The loop above ends when the ping queues or when a second connection appears, so a pool that
  // opens too early fails here instead of hanging the test.
  EXPECT_EQ(Live(), 1) << "a connection opened while another was still closing";
  let_go = true;
  breaker.join();
  next.join();
  // The hook refers to local variables of this test, and the pool may close its remaining
  // connection after they are gone.
  st_->on_close = nullptr;
  std::lock_guard lock(st_->mu);
  EXPECT_EQ(st_->max_live, 1);
  // One open for the connection that broke and one for the ping that waited.
  EXPECT_EQ(st_->opens, 2);
}

TEST_F(PoolTest, WaiterWithDeadlineGivesUp) {
  db_->SetMaxOpenConns(1);
  // Holds the only connection for the whole test, so the ping can end only by its deadline.
  auto tx = db_->BeginTx(bg_);
  ASSERT_TRUE(tx.ok());
  auto [ctx, cancel] = callctx::WithTimeout(bg_, std::chrono::milliseconds(20));
  callctx::ScopedCancel done(cancel);
  EXPECT_TRUE(fault::Is(db_->Ping(ctx), callctx::kDeadlineExceeded));
}

TEST_F(PoolTest, IdleLimit) {
  db_->SetMaxOpenConns(3);
  db_->SetMaxIdleConns(1);
  {
    auto a = db_->BeginTx(bg_);
    auto b = db_->BeginTx(bg_);
    auto c = db_->BeginTx(bg_);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  }
  // Leaving the block drops three unfinished transactions. The first connection back fills the
  // single idle place and the other two are closed.
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(db_->Stats().idle, 1);

  db_->SetMaxIdleConns(0);  // keeps none, and drops the one it had
  EXPECT_EQ(Live(), 0);
  ASSERT_FALSE(db_->Ping(bg_));
  ASSERT_FALSE(db_->Ping(bg_));
  // Three opens for the transactions, then one for each ping, since nothing is kept between them.
  EXPECT_EQ(Opens(), 5);
  EXPECT_EQ(Live(), 0);
}

TEST_F(PoolTest, AgeLimit) {
  db_->SetConnMaxLifetime(std::chrono::hours(1));
  ASSERT_FALSE(db_->Ping(bg_));
  ASSERT_FALSE(db_->Ping(bg_));
  EXPECT_EQ(Opens(), 1);

  db_->SetConnMaxLifetime(std::chrono::nanoseconds(1));  // every connection is too old at once
  // Setting the limit drops the idle connection at once, without waiting for the next request.
  EXPECT_EQ(Live(), 0);
  ASSERT_FALSE(db_->Ping(bg_));
  ASSERT_FALSE(db_->Ping(bg_));
  // Each ping opened its own connection, which was already too old to keep when it came back: 1 +
  // 2 = 3.
  EXPECT_EQ(Opens(), 3);
  EXPECT_EQ(Live(), 0);

  db_->SetConnMaxLifetime(std::chrono::nanoseconds(0));  // no age limit
  ASSERT_FALSE(db_->Ping(bg_));
  ASSERT_FALSE(db_->Ping(bg_));
  // The first ping opens the fourth connection and the second reuses it.
  EXPECT_EQ(Opens(), 4);
}

TEST_F(PoolTest, BrokenConnectionIsNeverReused) {
  fault::Error e = db_->Exec(bg_, "break");
  EXPECT_EQ(e.Text(), "ORA-00028: your session has been killed");
  EXPECT_EQ(Live(), 0);
  ASSERT_FALSE(db_->Ping(bg_));
  EXPECT_EQ(Opens(), 2);

  // Broken inside a transaction: closed when the transaction ends.
  {
    auto tx = db_->BeginTx(bg_);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec(bg_, "break"));
  }
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(db_->Stats().open, 0);
}

TEST_F(PoolTest, BadConnectionAnswersAreRetriedOnOtherConnections) {
  st_->bad_conn_left = 2;
  ASSERT_FALSE(db_->Exec(bg_, "badconn"));
  // The first two connections use up the two bad answers and the third runs the statement.
  EXPECT_EQ(Opens(), 3);  // each connection that answered so is closed, never reused
  EXPECT_EQ(Live(), 1);
  // Five bad answers outlast the pool's retries, so this time the error reaches the caller.
  st_->bad_conn_left = 5;
  EXPECT_TRUE(fault::Is(db_->Exec(bg_, "badconn"), ErrBadConn));
}

TEST_F(PoolTest, DriverErrorsPassThroughUnchanged) {
  EXPECT_EQ(db_->Exec(bg_, "fail"), st_->fail_error);
  auto tx = db_->BeginTx(bg_);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->Exec(bg_, "fail"), st_->fail_error);
  EXPECT_EQ(tx->Query(bg_, "fail").error(), st_->fail_error);
}

TEST_F(PoolTest, OpenFailureLeavesPoolUsable) {
  db_->SetMaxOpenConns(1);
  st_->open_error = fault::New("ORA-12541: TNS:no listener");
  EXPECT_EQ(db_->Ping(bg_), st_->open_error);
  // If the failed open had kept its place under the limit of one, this ping would wait forever, as
  // its context has no end.
  EXPECT_EQ(db_->Ping(bg_), st_->open_error);
  st_->open_error = {};
  EXPECT_FALSE(db_->Ping(bg_));
  EXPECT_EQ(db_->Stats().open, 1);
}

// Opening a connection is part of the request: it ends with the request's context, and the
// place it took in the pool is free again.
TEST_F(PoolTest, OpeningEndsWithTheRequestsContext) {
  db_->SetMaxOpenConns(1);
  st_->open_waits = true;
  {
    auto [ctx, cancel] = callctx::WithTimeout(bg_, std::chrono::milliseconds(50));
    callctx::ScopedCancel done(cancel);
    EXPECT_EQ(db_->Ping(ctx), callctx::kDeadlineExceeded);
  }
  {
    auto [ctx, cancel] = callctx::WithCancel(bg_);
    // The cancel may land before or during the open; the result has to be the same either way.
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_EQ(db_->Exec(ctx, "x"), callctx::kCanceled);
    canceller.join();
  }
  // Neither abandoned open may keep its place, or the ping below could not get the single one
  // allowed.
  EXPECT_EQ(db_->Stats().open, 0);
  st_->open_waits = false;
  EXPECT_FALSE(db_->Ping(bg_));
  EXPECT_EQ(db_->Stats().open, 1);
}

TEST_F(PoolTest, CloseRefusesNewWorkAndClosesEveryConnection) {
  db_->SetMaxOpenConns(2);
  ASSERT_FALSE(db_->Ping(bg_));
  // Takes the connection the ping left idle, so tx2 opens the second and the limit is reached.
  auto tx = db_->BeginTx(bg_);
  ASSERT_TRUE(tx.ok());
  auto tx2 = db_->BeginTx(bg_);
  ASSERT_TRUE(tx2.ok());
  fault::Error waiting;
  std::thread waiter([&] { waiting = db_->Ping(bg_); });
  AwaitWaiters(1);

  // Returns while both transactions are still open and wakes the queued ping with ErrDBClosed.
  ASSERT_FALSE(db_->Close());
  waiter.join();
  EXPECT_EQ(waiting, ErrDBClosed);
  EXPECT_EQ(db_->Ping(bg_), ErrDBClosed);
  EXPECT_EQ(db_->BeginTx(bg_).error(), ErrDBClosed);
  EXPECT_EQ(Live(), 2);  // both held by the transactions
  ASSERT_FALSE(tx->Commit());
  ASSERT_FALSE(tx2->Rollback());
  // Connections that come back after the close are ended instead of becoming idle.
  EXPECT_EQ(Live(), 0);
  EXPECT_FALSE(db_->Close());
}

TEST_F(PoolTest, TransactionClosesItsStatementsNewestFirstBeforeEnding) {
  st_->rows = {{int64_t{1}, std::string("x")}};
  auto tx = db_->BeginTx(bg_);
  ASSERT_TRUE(tx.ok());
  auto stmt = tx->Prepare(bg_, "select");
  ASSERT_TRUE(stmt.ok());
  auto rows = stmt->Query(bg_);
  ASSERT_TRUE(rows.ok());
  // Discards the events of the set-up, so that the next list holds only what the commit caused.
  st_->TakeEvents();
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(st_->TakeEvents(), (std::vector<std::string>{"rows.close", "stmt.close", "commit"}));
  EXPECT_EQ(db_->Stats().idle, 1);  // back in the pool although the objects still exist

  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err(), ErrTxDone);
  EXPECT_EQ(stmt->Exec(bg_), ErrTxDone);
  EXPECT_EQ(tx->Commit(), ErrTxDone);
  EXPECT_EQ(tx->Prepare(bg_, "x").error(), ErrTxDone);
  // The late calls above were all refused before they reached the driver.
  EXPECT_TRUE(st_->TakeEvents().empty());
}

TEST_F(PoolTest, TransactionRolledBackWhenDropped) {
  {
    auto tx = db_->BeginTx(bg_);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(tx->Exec(bg_, "insert"));
    EXPECT_EQ(tx->Exec(bg_, "fail"), st_->fail_error);
  }
  // Each Exec prepares and closes a statement of its own. The failed one has no "exec" event, and
  // the rollback comes from dropping the transaction without a commit.
  EXPECT_EQ(st_->TakeEvents(),
            (std::vector<std::string>{"begin", "prepare insert", "exec insert", "stmt.close",
                                      "prepare fail", "stmt.close", "rollback"}));
}

TEST_F(PoolTest, PoolStatementHoldsItsConnectionUntilClosed) {
  auto stmt = db_->Prepare(bg_, "insert");
  ASSERT_TRUE(stmt.ok());
  ASSERT_FALSE(stmt->Exec(bg_));
  ASSERT_FALSE(stmt->Exec(bg_));
  // Both runs used the one connection held by the statement.
  EXPECT_EQ(db_->Stats().in_use, 1);
  ASSERT_FALSE(stmt->Close());
  EXPECT_EQ(stmt->Exec(bg_), ErrStmtClosed);
  EXPECT_EQ(db_->Stats().idle, 1);
}

TEST_F(PoolTest, RowsScanIntegersAndNullableTexts) {
  st_->rows = {{int64_t{7}, std::string("SCOTT")},
               {std::string("42"), std::monostate{}},
               {std::monostate{}, std::string("z")}};
  auto rows = db_->Query(bg_, "select", {std::string("arg")});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db_->Stats().in_use, 1);

  int64_t n = 0;
  std::optional<std::string> text;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan({&n, &text}));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(text, "SCOTT");
  ASSERT_TRUE(rows->Next());
  int small = 0;
  // A text made of digits reads into an integer, and the NULL beside it clears the optional that
  // still held "SCOTT".
  ASSERT_FALSE(rows->Scan({&small, &text}));
  EXPECT_EQ(small, 42);
  EXPECT_EQ(text, std::nullopt);
  std::string plain;
  // Scan does not advance, so the same row can be read again into other destinations. Columns are
  // numbered from 0 in the messages.
  EXPECT_EQ(rows->Scan({&n, &plain}).Text(),
            "cannot scan column 1: converting NULL to a text is unsupported");
  EXPECT_EQ(rows->Scan({&n}).Text(), "Scan needs 2 destinations for this row, got 1");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Scan({&n, &plain}).Text(),
            "cannot scan column 0: converting NULL to an integer is unsupported");
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(db_->Stats().idle, 1);  // the end of the rows gives the connection back
}

TEST_F(PoolTest, RowsScanNamesATextThatIsNoIntegerOrDoesNotFit) {
  st_->rows = {{std::string("4x"), std::string("a")},
               {std::string("+8"), std::string("b")},
               {std::string("2147483648"), std::string("c")}};
  auto rows = db_->Query(bg_, "select", {});
  ASSERT_TRUE(rows.ok());
  int64_t n = 0;
  int small = 0;
  std::string text;
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Scan({&n, &text}).Text(), "cannot scan column 0: \"4x\" is not an integer");
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan({&n, &text}));
  EXPECT_EQ(n, 8);
  ASSERT_TRUE(rows->Next());
  // 2147483648 is 2^31, one more than a 32-bit int can hold. The same row then fits the 64-bit
  // destination.
  EXPECT_EQ(rows->Scan({&small, &text}).Text(),
            "cannot scan column 0: value 2147483648 out of range");
  ASSERT_FALSE(rows->Scan({&n, &text}));
  EXPECT_EQ(n, 2147483648);
}

TEST_F(PoolTest, RowsScanPointsInTime) {
  // 1715000000 is 2024-05-06 12:53:20 UTC. The offset of 7200 seconds makes it 14:53:20+02:00, and
  // the 500000000 nanoseconds print as ".5".
  const timeutil::Time t = timeutil::Time::FromUnix(1715000000, 500000000, 7200);
  st_->rows = {{t, std::monostate{}}};
  auto rows = db_->Query(bg_, "select");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  timeutil::Time got;
  std::string text;
  int64_t n = 0;
  EXPECT_TRUE(rows->Scan({&got, &text}));  // NULL into a text
  EXPECT_EQ(rows->Scan({&got, &got}).Text(),
            "cannot scan column 1: converting NULL to a point in time is "
            "unsupported");
  std::optional<std::string> none;
  ASSERT_FALSE(rows->Scan({&got, &none}));
  EXPECT_EQ(got, t);
  EXPECT_EQ(got.utc_offset, 7200);
  ASSERT_FALSE(rows->Scan({&text, &none}));
  EXPECT_EQ(text, "2024-05-06T14:53:20.5+02:00");
  EXPECT_EQ(rows->Scan({&n, &none}).Text(),
            "cannot scan column 0: converting a point in time to an integer is "
            "unsupported");
  // The rows were not read to their end, so they are closed here to give up the connection before
  // the next query.
  EXPECT_FALSE(rows->Close());

  st_->rows = {{std::string("2024-05-06"), std::monostate{}}};
  rows = db_->Query(bg_, "select");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Scan({&got, &none}).Text(),
            "cannot scan column 0: only a date or time value reads into a point in "
            "time");
}

TEST_F(PoolTest, SessionTagsReachTheDriverThroughEveryPath) {
  callctx::Context tagged = WithSessionTags(bg_, {"prog", "create"});
  ASSERT_FALSE(db_->Exec(tagged, "insert"));
  // Derived from the tagged context, to check that adding a deadline keeps the tags.
  auto [timed, cancel] = callctx::WithTimeout(tagged, std::chrono::hours(1));
  callctx::ScopedCancel done(cancel);
  auto tx = db_->BeginTx(bg_);
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE(tx->Exec(timed, "insert"));
  ASSERT_FALSE(tx->Exec(bg_, "insert"));  // no tags: none passed
  ASSERT_FALSE(tx->Commit());
  // The second statement in the transaction shows no tags although it runs on the same connection,
  // so they belong to each call and do not stick.
  EXPECT_EQ(st_->TakeEvents(),
            (std::vector<std::string>{"tags prog/create", "prepare insert", "exec insert",
                                      "stmt.close", "begin", "tags prog/create", "prepare insert",
                                      "exec insert", "stmt.close", "prepare insert", "exec insert",
                                      "stmt.close", "commit"}));
}

TEST_F(PoolTest, ContextEndingDuringStatementFailsWithItsError) {
  auto [ctx, cancel] = callctx::WithCancel(bg_);
  // The cancel may come before the statement starts or while it blocks; both must give kCanceled.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_EQ(db_->Exec(ctx, "block"), callctx::kCanceled);
  canceller.join();
  EXPECT_EQ(db_->Stats().in_use, 0);
}

TEST_F(PoolTest, ConcurrentUseStaysWithinTheLimit) {
  db_->SetMaxOpenConns(3);
  // Fewer idle places than the open limit, so connections are also closed and reopened while other
  // threads queue.
  db_->SetMaxIdleConns(2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto tx = db_->BeginTx(bg_);
        // The tests stop at the first failure, so after a failed Exec the transaction is dropped
        // without a commit.
        if (!tx.ok() || tx->Exec(bg_, "insert") || tx->Commit()) ++failures;
        if (db_->Ping(bg_)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  {
    std::lock_guard lock(st_->mu);
    // Checks the high-water mark, since the current count could miss a limit exceeded only for a
    // moment.
    EXPECT_LE(st_->max_live, 3);
  }
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(Live(), 0);
}

}  // namespace
}  // namespace sql
