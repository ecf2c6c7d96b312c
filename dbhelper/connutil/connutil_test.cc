#include "dbhelper/connutil/connutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace connutil {
namespace {

using configmap::Json;

// A driver whose connections answer pings until `ping_error` is set; opening fails for a
// connection string holding "unreachable". While `closes_hang` is set, closing a connection
// (its logoff) waits until it is cleared.
struct FakeWorld {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> opened;  // connection strings, one per connection opened
  int pings = 0;
  int closed = 0;
  bool closes_hang = false;
  fault::Error ping_error;
};

// One record for the whole process, reached by the registered driver and the tests alike, so its
// counts outlive a test unless `SetUp` clears them.
FakeWorld& World() {
  static FakeWorld world;
  return world;
}

class FakeConn : public sql::driver::Conn {
 public:
  fault::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const callctx::Context&,
                                                            std::string_view) override {
    return fault::New("not supported");
  }
  fault::Result<std::unique_ptr<sql::driver::Tx>> Begin(const callctx::Context&) override {
    struct Tx : sql::driver::Tx {
      fault::Error Commit() override { return {}; }
      fault::Error Rollback() override { return {}; }
    };
    return std::unique_ptr<sql::driver::Tx>(new Tx());
  }
  fault::Error Ping(const callctx::Context&) override {
    std::lock_guard lock(World().mu);
    ++World().pings;
    return World().ping_error;
  }
  bool IsValid() const override { return true; }
  fault::Error Close() override {
    std::unique_lock lock(World().mu);
    World().changed.wait(lock, [] { return !World().closes_hang; });
    ++World().closed;
    World().changed.notify_all();
    return {};
  }
};

class FakeDriver : public sql::driver::Driver {
 public:
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(const callctx::Context&,
                                                         std::string_view dsn) override {
    if (dsn.find("unreachable") != std::string_view::npos) {
      return fault::New("ORA-12541: TNS:no listener");
    }
    std::lock_guard lock(World().mu);
    World().opened.emplace_back(dsn);
    return std::unique_ptr<sql::driver::Conn>(new FakeConn());
  }
};

class ProducerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once,
                   [] { (void)sql::Register("connutil-fake", std::make_shared<FakeDriver>()); });
  }
  void SetUp() override {
    std::lock_guard lock(World().mu);
    World().opened.clear();
    World().pings = 0;
    World().closed = 0;
    World().closes_hang = false;
    World().ping_error = {};
  }
  static int Closed() {
    std::lock_guard lock(World().mu);
    return World().closed;
  }
  static void ClosesHang(bool hang) {
    std::lock_guard lock(World().mu);
    World().closes_hang = hang;
    World().changed.notify_all();
  }
  // Waits (for a loaded machine's while) until `n` connections have closed.
  static bool ClosedReaches(int n) {
    std::unique_lock lock(World().mu);
    return World().changed.wait_for(lock, std::chrono::seconds(60),
                                    [n] { return World().closed >= n; });
  }
  static configmap::ConfigMap Map(const char* json) {
    return configmap::FromJson(Json::parse(json));
  }
  static std::shared_ptr<sql::DB> Handle(const fault::Result<std::shared_ptr<sql::DB>>& r) {
    return *r;
  }

  SQLConnectionProducer p_{"connutil-fake"};
  callctx::Context ctx_;
};

TEST_F(ProducerTest, PoolDefaults) {
  struct Case {
    const char* conf;
    int64_t open, idle;
  } cases[] = {
      {R"({"connection_url":"x"})", 2, 2},
      {R"({"connection_url":"x","max_open_connections":5})", 5, 5},
      {R"({"connection_url":"x","max_open_connections":3,"max_idle_connections":10})", 3, 3},
      {R"({"connection_url":"x","max_open_connections":4,"max_idle_connections":1})", 4, 1},
      {R"({"connection_url":"x","max_open_connections":-1})", -1, -1},
      {R"({"connection_url":"x","max_open_connections":"0x10"})", 16, 16},
      {R"({"connection_url":"x","max_open_connections":"010"})", 8, 8},
      {R"({"connection_url":"x","max_open_connections":"-7"})", -7, -7},
      {R"({"connection_url":"x","max_open_connections":6.9})", 6, 6},
      {R"({"connection_url":"x","max_open_connections":true})", 1, 1},
      {R"({"connection_url":"x","MAX_OPEN_CONNECTIONS":9})", 9, 9},
      {R"({"connection_url":"x","max_open_connections":null})", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    SQLConnectionProducer p("connutil-fake");
    EXPECT_EQ(p.SettledMaxOpenConnections(), 0);
    ASSERT_TRUE(p.Init(ctx_, Map(c.conf), false).ok());
    EXPECT_EQ(p.SettledMaxOpenConnections(), c.open);
    connutil::BackendWriterLock lock(p.mutex());
    EXPECT_EQ(p.max_open_connections(), c.open);
    EXPECT_EQ(p.max_idle_connections(), c.idle);
    EXPECT_TRUE(p.initialized());
  }
}

// The published limit is the one the next pool opens with: a failed decoding keeps it, a later
// Init replaces it.
TEST_F(ProducerTest, SettledLimitFollowsTheSettings) {
  SQLConnectionProducer p("connutil-fake");
  ASSERT_TRUE(
      p.Init(ctx_, Map(R"({"connection_url":"x","max_open_connections":"12"})"), false).ok());
  EXPECT_EQ(p.SettledMaxOpenConnections(), 12);
  EXPECT_FALSE(p.Init(ctx_, Map(R"({"max_open_connections":"ten"})"), false).ok());
  EXPECT_EQ(p.SettledMaxOpenConnections(), 12);
  ASSERT_TRUE(p.Init(ctx_, Map(R"({"Max_Open_Connections":0})"), false).ok());
  EXPECT_EQ(p.SettledMaxOpenConnections(), 2);
}

TEST_F(ProducerTest, DecodingErrorsListEveryFieldSorted) {
  struct Case {
    const char* conf;
    const char* error;
  } cases[] = {
      {R"({"connection_url":"x","max_open_connections":"ten"})",
       "1 error(s) decoding:\n\n* cannot parse 'max_open_connections' as int: "
       "\"ten\" is not an integer"},
      {R"({"connection_url":"x","max_open_connections":""})",
       "1 error(s) decoding:\n\n* cannot parse 'max_open_connections' as int: "
       "\"\" is not an integer"},
      {R"({"connection_url":"x","max_idle_connections":"99999999999999999999"})",
       "1 error(s) decoding:\n\n* cannot parse 'max_idle_connections' as int: "
       "\"99999999999999999999\" is out of range for a signed 64-bit integer"},
      {R"({"username":["a"],"max_open_connections":{"a":1},"connection_url":"x"})",
       "2 error(s) decoding:\n\n"
       "* 'max_open_connections' expected type 'int', got unconvertible type 'object'\n"
       "* 'username' expected type 'string', got unconvertible type 'array'"},
      {R"({"max_open_connections":3})", "connection_url cannot be empty"},
      {R"({"connection_url":""})", "connection_url cannot be empty"},
      {R"({"connection_url":"{{username}}/{{password}}","password":"s3cret"})",
       "connection_url holds {{password}} but no \"@\" after it: the password would be read as "
       "part of the connect identifier"},
      {R"({"connection_url":"db@{{username}}/{{password}}","password":"s3cret"})",
       "connection_url holds {{password}} but no \"@\" after it: the password would be read as "
       "part of the connect identifier"},
      {R"({"connection_url":"x","max_connection_lifetime":30.5})",
       "invalid max_connection_lifetime: 30.5 is not a whole number of seconds (write a "
       "fraction of a second as text, such as \"2.5s\")"},
      {R"({"connection_url":"x","max_connection_lifetime":1e300})",
       "invalid max_connection_lifetime: duration of 1e+300 seconds is out of range"},
      {R"({"connection_url":"x","max_connection_lifetime":"forever"})",
       "invalid max_connection_lifetime: \"forever\" is not a duration such as 30s or 1h, or "
       "whole seconds"},
      {R"({"connection_url":"x","max_connection_lifetime":"1d"})",
       "invalid max_connection_lifetime: \"1d\" is not a duration such as 30s or 1h, or whole "
       "seconds"},
      {R"({"connection_url":"x","max_connection_lifetime":"30x5s"})",
       "invalid max_connection_lifetime: time: unknown unit \"x\" in duration \"30x5s\""},
      {R"({"connection_url":"x","max_connection_lifetime":true})",
       "invalid max_connection_lifetime: could not parse duration from input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    SQLConnectionProducer p("connutil-fake");
    configmap::ConfigMap conf = Map(c.conf);
    auto r = p.Init(ctx_, conf, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    connutil::BackendWriterLock lock(p.mutex());
    EXPECT_EQ(p.raw_config(), conf);
    EXPECT_FALSE(p.initialized());
  }

  // Fields that convert are set although another one fails.
  SQLConnectionProducer p("connutil-fake");
  EXPECT_FALSE(p.Init(ctx_,
                      Map(R"({"connection_url":"u","username":"bob","max_open_connections":[]})"),
                      false)
                   .ok());
  connutil::BackendWriterLock lock(p.mutex());
  EXPECT_EQ(p.connection_url(), "u");
  EXPECT_EQ(p.username(), "bob");
}

TEST_F(ProducerTest, TextConversionsAndKeyCase) {
  ASSERT_TRUE(
      p_.Init(ctx_, Map(R"({"Connection_URL":true,"username":30,"password":1.25})"), false).ok());
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ(p_.connection_url(), "1");
    EXPECT_EQ(p_.username(), "30");
    EXPECT_EQ(p_.password(), "1.25");
  }
  // An exact match wins over a match ignoring case.
  ASSERT_TRUE(
      p_.Init(ctx_, Map(R"({"USERNAME":"upper","username":"exact","connection_url":"x"})"), false)
          .ok());
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ(p_.username(), "exact");
  }
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"password":1e21,"connection_url":"x"})"), false).ok());
  connutil::BackendWriterLock lock(p_.mutex());
  EXPECT_EQ(p_.password(), "1000000000000000000000");
}

TEST_F(ProducerTest, Lifetimes) {
  struct Case {
    const char* raw;
    std::chrono::nanoseconds want;
  } cases[] = {
      {R"("30")", std::chrono::seconds(30)}, {R"("+30")", std::chrono::seconds(30)},
      {R"(30)", std::chrono::seconds(30)},  // JSON numbers are whole seconds
      {R"(30.0)", std::chrono::seconds(30)}, {R"("2.5s")", std::chrono::milliseconds(2500)},
      {R"("1m")", std::chrono::minutes(1)},  {R"("1h30m")", std::chrono::minutes(90)},
      {R"(null)", std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SQLConnectionProducer p("connutil-fake");
    std::string conf =
        std::string(R"({"connection_url":"x","max_connection_lifetime":)") + c.raw + "}";
    ASSERT_TRUE(p.Init(ctx_, Map(conf.c_str()), false).ok());
    connutil::BackendReaderLock lock(p.mutex());
    EXPECT_EQ(p.max_connection_lifetime(), c.want);
  }
  SQLConnectionProducer p("connutil-fake");
  ASSERT_TRUE(p.Init(ctx_, Map(R"({"connection_url":"x"})"), false).ok());
  {
    connutil::BackendWriterLock lock(p.mutex());
    EXPECT_EQ(p.max_connection_lifetime_raw(), "0s");
  }
  // A later Init replaces the raw value whatever its kind, and parses it anew.
  EXPECT_FALSE(p.Init(ctx_, Map(R"({"max_connection_lifetime":30.5})"), false).ok());
  {
    connutil::BackendWriterLock lock(p.mutex());
    EXPECT_EQ(p.max_connection_lifetime_raw(), 30.5);
  }
  ASSERT_TRUE(p.Init(ctx_, Map(R"({"max_connection_lifetime":"2s"})"), false).ok());
  connutil::BackendReaderLock lock(p.mutex());
  EXPECT_EQ(p.max_connection_lifetime(), std::chrono::seconds(2));
}

// The values go in once (a "{{x}}" in them is not filled again), percent-encoded as user
// information so that the connection string's decoding gives back every byte.
TEST_F(ProducerTest, TemplatesAreFilledOnceWithEncodedValuesAndMerged) {
  ASSERT_TRUE(p_.Init(ctx_,
                      Map(R"({"connection_url":"{{username}}/{{password}}@db:1521/SVC {{other}}",
                              "username":"sys","password":"p%zz{{x}}"})"),
                      false)
                  .ok());
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ(p_.connection_url(), "sys/p%25zz%7B%7Bx%7D%7D@db:1521/SVC {{other}}");
  }
  // A second Init without a password keeps the earlier one for the new template.
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"{{password}}@x"})"), false).ok());
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ(p_.password(), "p%zz{{x}}");
    EXPECT_EQ(p_.username(), "sys");
    EXPECT_EQ(p_.connection_url(), "p%25zz%7B%7Bx%7D%7D@x");
  }
  // What would cut the credentials short or start an escape is encoded; the rest stays.
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"{{username}}/{{password}}@db",
                              "username":"c##ad:min","password":"50%off/@?:a+b;c=d$"})"),
                      false)
                  .ok());
  connutil::BackendWriterLock lock(p_.mutex());
  EXPECT_EQ(p_.connection_url(), "c%23%23ad%3Amin/50%25off%2F%40%3F%3Aa+b;c=d$@db");
}

TEST_F(ProducerTest, RawConfigIsTheVeryMap) {
  configmap::ConfigMap conf = Map(R"({"connection_url":"x"})");
  auto r = p_.Init(ctx_, conf, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, conf);
  (*conf)["password"] = "rotated";
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ((*p_.raw_config())["password"], "rotated");
  }
  // An absent map is accepted and keeps every setting.
  ASSERT_TRUE(p_.Init(ctx_, nullptr, false).ok());
  connutil::BackendWriterLock lock(p_.mutex());
  EXPECT_EQ(p_.raw_config(), nullptr);
  EXPECT_EQ(p_.connection_url(), "x");
}

TEST_F(ProducerTest, InitConnectionCloseStates) {
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_EQ(p_.Connection(ctx_).error(), ErrNotInitialized);
    EXPECT_EQ(p_.Connection(ctx_).error().Text(), "connection has not been initialized");
  }

  configmap::ConfigMap conf =
      Map(R"({"connection_url":"{{username}}@db","username":"u","max_open_connections":3})");
  ASSERT_TRUE(p_.Init(ctx_, conf, true).ok());
  {
    std::lock_guard lock(World().mu);
    EXPECT_EQ(World().opened, std::vector<std::string>{"u@db"});
  }
  p_.Lock();
  auto first = p_.Connection(ctx_);
  auto again = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(Handle(first), Handle(again));

  ASSERT_FALSE(p_.Close());
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_TRUE(p_.initialized());
  }
  EXPECT_EQ(Handle(first)->Ping(ctx_), sql::ErrDBClosed);
  p_.Lock();
  auto fresh = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(Handle(fresh), Handle(first));

  ASSERT_FALSE(Handle(fresh)->Ping(ctx_));

  // A pool in use a moment ago is not checked again: the same handle, although pings fail now.
  {
    std::lock_guard lock(World().mu);
    World().ping_error = fault::New("ORA-03113: end-of-file on communication channel");
    World().pings = 0;
  }
  p_.Lock();
  auto unchecked = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(unchecked.ok());
  EXPECT_EQ(Handle(unchecked), Handle(fresh));

  // With "ping_interval" 0 every call checks the pool, and a handle that fails its ping is
  // replaced; the old one closes when its last holder lets go.
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"ping_interval":"0"})"), false).ok());
  p_.Lock();
  auto failing = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(failing.ok());
  EXPECT_NE(Handle(failing), Handle(fresh));
  auto closed = [] {
    std::lock_guard lock(World().mu);
    return World().closed;
  };
  const int before = closed();
  fresh = fault::Error();
  EXPECT_EQ(closed(), before);
  unchecked = fault::Error();
  EXPECT_EQ(closed(), before + 1);
}

// A rotated password lets the old pool go without waiting for its logoffs: the next operation
// gets a pool with the new password at once, the old one closes afterwards on its own, and Close
// returns only once every pool let go before it is closed (held ones too).
TEST_F(ProducerTest, RotatedPoolClosesAfterTheCallAndBeforeClose) {
  ASSERT_TRUE(
      p_.Init(ctx_, Map(R"({"connection_url":"{{password}}@db","password":"old"})"), true).ok());
  std::shared_ptr<sql::DB> old_pool;
  {
    connutil::BackendReaderLock lock(p_.mutex());
    old_pool = Handle(p_.Connection(ctx_));
  }
  auto rotate = [this](const std::string& password) {
    connutil::BackendWriterLock lock(p_.mutex());
    p_.PasswordRotated(password);
  };

  // The old connection's logoff hangs: the rotation still returns.
  ClosesHang(true);
  auto rotated = std::async(std::launch::async, rotate, "new");
  const bool returned = rotated.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ClosesHang(false);
  ASSERT_TRUE(returned) << "the rotation waited for the old pool's logoff";
  rotated.get();
  {
    connutil::BackendReaderLock lock(p_.mutex());
    auto next = p_.Connection(ctx_);
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_NE(Handle(next), old_pool);
    ASSERT_FALSE(Handle(next)->Ping(ctx_));
  }
  {
    std::lock_guard lock(World().mu);
    EXPECT_EQ(World().opened, (std::vector<std::string>{"old@db", "new@db"}));
  }
  // Once the logoff may go on, the old pool closes without anyone waiting for it.
  EXPECT_TRUE(ClosedReaches(1));
  EXPECT_EQ(old_pool->Ping(ctx_), sql::ErrDBClosed);

  // A pool let go right before Close is closed by the time Close returns, as is one held.
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    const int before = Closed();
    p_.HoldRetirement(held);
    {
      connutil::BackendReaderLock lock(p_.mutex());
      ASSERT_FALSE(Handle(p_.Connection(ctx_))->Ping(ctx_));  // one connection open
    }
    rotate(held ? "newest" : "newer");
    if (held) {
      EXPECT_EQ(Closed(), before);
    }
    ASSERT_FALSE(p_.Close());
    EXPECT_EQ(Closed(), before + 1);
  }
  p_.HoldRetirement(false);
}

// The pool is pinged only when it has sat idle for longer than "ping_interval", by one of the
// callers that find it so; one in use or used a moment ago is handed out unchecked.
TEST_F(ProducerTest, PoolIsCheckedOnlyAfterAnIdleSpell) {
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"x","ping_interval":"200ms"})"), true).ok());
  {
    connutil::BackendReaderLock lock(p_.mutex());
    EXPECT_EQ(p_.ping_interval(), std::chrono::milliseconds(200));
  }
  auto pings = [] {
    std::lock_guard lock(World().mu);
    return std::exchange(World().pings, 0);
  };
  EXPECT_EQ(pings(), 1);  // the verification
  std::shared_ptr<sql::DB> db;
  auto connection = [&] {
    connutil::BackendReaderLock lock(p_.mutex());
    auto r = p_.Connection(ctx_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? Handle(r) : nullptr;
  };
  db = connection();
  EXPECT_EQ(pings(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(connection(), db);
  EXPECT_EQ(pings(), 1);
  // Many callers after an idle spell: one of them checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_EQ(connection(), db); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(pings(), 1);
  // A pool with a connection in use is not idle, however long ago it was checked.
  auto held = db->BeginTx(ctx_);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(connection(), db);
  EXPECT_EQ(pings(), 0);
  ASSERT_FALSE(held->Commit());

  SQLConnectionProducer bad("connutil-fake");
  auto r = bad.Init(ctx_, Map(R"({"connection_url":"x","ping_interval":"soon"})"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "invalid ping_interval: \"soon\" is not a duration such as 30s or 1h, or whole "
            "seconds");
}

TEST_F(ProducerTest, VerificationFailuresKeepTheSettings) {
  auto r = p_.Init(ctx_, Map(R"({"connection_url":"unreachable"})"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "error verifying connection: ORA-12541: TNS:no listener");
  {
    connutil::BackendWriterLock lock(p_.mutex());
    EXPECT_TRUE(p_.initialized());
  }

  SQLConnectionProducer unknown("no-such-driver");
  r = unknown.Init(ctx_, Map(R"({"connection_url":"x"})"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "error verifying connection: no SQL driver is registered as \"no-such-driver\"");
}

TEST_F(ProducerTest, SecretValuesNameThePassword) {
  // Before any `Init` the map still has one entry, with the empty text as its key.
  EXPECT_EQ(p_.SecretValues(), (std::map<std::string, std::string>{{"", "[password]"}}));
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"x","password":"s3cret"})"), false).ok());
  EXPECT_EQ(p_.SecretValues(), (std::map<std::string, std::string>{{"s3cret", "[password]"}}));

  std::atomic<bool> stop{false};
  // Reads without the backend's lock while `Init` rewrites the password 200 times; each read must
  // see exactly one entry.
  std::thread reader([&] {
    while (!stop) {
      auto values = p_.SecretValues();
      ASSERT_EQ(values.size(), 1u);
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::string conf = R"({"password":"p)" + std::to_string(i) + R"("})";
    ASSERT_TRUE(p_.Init(ctx_, Map(conf.c_str()), false).ok());
  }
  // Must precede the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(p_.SecretValues().begin()->first, "p199");
}

// Keys of a backend's own read with the producer's rules: exact key first, then ignoring case;
// absent and null leave the field; failures gathered into the producer's error.
TEST(LenientDecoderTest, ReadsLikeTheProducer) {
  configmap::ConfigMap conf = configmap::FromJson(Json::parse(
      R"({"Extra_Text":12,"extra_int":"0x10","EXTRA_INT":3,"null_int":null,"flag":true,)"
      R"("bad_int":"ten","bad_text":[1]})"));
  // The decoder remembers failures across calls, so the reads below build up one common error.
  LenientDecoder d(conf);
  std::string text = "kept";
  int64_t n = -1, untouched = 7;
  EXPECT_TRUE(d.Text("extra_text", &text));
  EXPECT_EQ(text, "12");
  EXPECT_TRUE(d.Int("extra_int", &n));
  EXPECT_EQ(n, 16);
  // False covers null, absent and unconvertible values alike; only the last adds a reason, so
  // `Error` is what tells them apart.
  EXPECT_FALSE(d.Int("null_int", &untouched));
  EXPECT_FALSE(d.Int("absent", &untouched));
  EXPECT_TRUE(d.Int("flag", &n));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(d.Error());
  EXPECT_FALSE(d.Int("bad_int", &untouched));
  EXPECT_FALSE(d.Text("bad_text", &text));
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(text, "12");
  // Sorted by text and not by order of the calls: `bad_int` failed first, but its line begins with
  // a letter, which sorts after the quote that opens the other.
  EXPECT_EQ(d.Error().Text(),
            "2 error(s) decoding:\n\n"
            "* 'bad_text' expected type 'string', got unconvertible type 'array'\n"
            "* cannot parse 'bad_int' as int: \"ten\" is not an integer");

  configmap::ConfigMap none;
  LenientDecoder empty(none);
  // A null map reads as an empty one: nothing is found and nothing fails.
  EXPECT_FALSE(empty.Text("extra_text", &text));
  EXPECT_FALSE(empty.Error());
}

}  // namespace
}  // namespace connutil
