#include "dbhelper/connutil/connutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace connutil {
namespace {

using configmap::Json;

// A driver whose connections answer pings until `ping_error` is set; opening fails for a
// connection string holding "unreachable".
struct FakeWorld {
  std::mutex mu;
  std::vector<std::string> opened;  // connection strings, one per connection opened
  fault::Error ping_error;
};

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
    return fault::New("not supported");
  }
  fault::Error Ping(const callctx::Context&) override {
    std::lock_guard lock(World().mu);
    return World().ping_error;
  }
  bool IsValid() const override { return true; }
  fault::Error Close() override { return {}; }
};

class FakeDriver : public sql::driver::Driver {
 public:
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(std::string_view dsn) override {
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
    World().ping_error = {};
  }
  static configmap::ConfigMap Map(const char* json) {
    return configmap::FromJson(Json::parse(json));
  }
  static std::shared_ptr<sql::DB> Handle(const fault::Result<std::any>& r) {
    return std::any_cast<std::shared_ptr<sql::DB>>(*r);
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
    ASSERT_TRUE(p.Init(ctx_, Map(c.conf), false).ok());
    EXPECT_EQ(p.MaxOpenConnections, c.open);
    EXPECT_EQ(p.MaxIdleConnections, c.idle);
    EXPECT_TRUE(p.Initialized);
  }
}

TEST_F(ProducerTest, DecodingErrorsListEveryFieldSorted) {
  struct Case {
    const char* conf;
    const char* error;
  } cases[] = {
      {R"({"connection_url":"x","max_open_connections":"ten"})",
       "1 error(s) decoding:\n\n* cannot parse 'max_open_connections' as int: "
       "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {R"({"connection_url":"x","max_open_connections":""})",
       "1 error(s) decoding:\n\n* cannot parse 'max_open_connections' as int: "
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {R"({"connection_url":"x","max_idle_connections":"99999999999999999999"})",
       "1 error(s) decoding:\n\n* cannot parse 'max_idle_connections' as int: "
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {R"({"username":["a"],"max_open_connections":{"a":1},"connection_url":"x"})",
       "2 error(s) decoding:\n\n"
       "* 'max_open_connections' expected type 'int', got unconvertible type "
       "'map[string]interface {}'\n"
       "* 'username' expected type 'string', got unconvertible type '[]interface {}'"},
      {R"({"max_open_connections":3})", "connection_url cannot be empty"},
      {R"({"connection_url":""})", "connection_url cannot be empty"},
      {R"({"connection_url":"x","max_connection_lifetime":30})",
       "invalid max_connection_lifetime: could not parse duration from input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    SQLConnectionProducer p("connutil-fake");
    configmap::ConfigMap conf = Map(c.conf);
    auto r = p.Init(ctx_, conf, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(p.RawConfig, conf);
    EXPECT_FALSE(p.Initialized);
  }

  // Fields that convert are set although another one fails.
  SQLConnectionProducer p("connutil-fake");
  EXPECT_FALSE(p.Init(ctx_,
                      Map(R"({"connection_url":"u","username":"bob","max_open_connections":[]})"),
                      false)
                   .ok());
  EXPECT_EQ(p.ConnectionURL, "u");
  EXPECT_EQ(p.Username, "bob");
}

TEST_F(ProducerTest, TextConversionsAndKeyCase) {
  ASSERT_TRUE(
      p_.Init(ctx_, Map(R"({"Connection_URL":true,"username":30,"password":1.25})"), false).ok());
  EXPECT_EQ(p_.ConnectionURL, "1");
  EXPECT_EQ(p_.Username, "30");
  EXPECT_EQ(p_.Password, "1.25");
  // An exact match wins over a match ignoring case.
  ASSERT_TRUE(
      p_.Init(ctx_, Map(R"({"USERNAME":"upper","username":"exact","connection_url":"x"})"), false)
          .ok());
  EXPECT_EQ(p_.Username, "exact");
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"password":1e21,"connection_url":"x"})"), false).ok());
  EXPECT_EQ(p_.Password, "1000000000000000000000");
}

TEST_F(ProducerTest, Lifetimes) {
  struct Case {
    const char* raw;
    std::chrono::nanoseconds want;
  } cases[] = {
      {R"("30")", std::chrono::seconds(30)},
      {R"("1m")", std::chrono::minutes(1)},
      {R"("1h30m")", std::chrono::minutes(90)},
      {R"(null)", std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SQLConnectionProducer p("connutil-fake");
    std::string conf =
        std::string(R"({"connection_url":"x","max_connection_lifetime":)") + c.raw + "}";
    ASSERT_TRUE(p.Init(ctx_, Map(conf.c_str()), false).ok());
    EXPECT_EQ(p.max_connection_lifetime(), c.want);
  }
  SQLConnectionProducer p("connutil-fake");
  ASSERT_TRUE(p.Init(ctx_, Map(R"({"connection_url":"x"})"), false).ok());
  EXPECT_EQ(p.MaxConnectionLifetimeRaw, "0s");
  // A later Init replaces the raw value whatever its kind, and parses it anew.
  EXPECT_FALSE(p.Init(ctx_, Map(R"({"max_connection_lifetime":30})"), false).ok());
  EXPECT_EQ(p.MaxConnectionLifetimeRaw, 30.0);
  ASSERT_TRUE(p.Init(ctx_, Map(R"({"max_connection_lifetime":"2s"})"), false).ok());
  EXPECT_EQ(p.max_connection_lifetime(), std::chrono::seconds(2));
}

TEST_F(ProducerTest, TemplatesAreFilledWithRawValuesAndMerged) {
  ASSERT_TRUE(p_.Init(ctx_,
                      Map(R"({"connection_url":"{{username}}/{{password}}@db:1521/SVC {{other}}",
                              "username":"sys","password":"p%zz{{x}}"})"),
                      false)
                  .ok());
  EXPECT_EQ(p_.ConnectionURL, "sys/p%zz{{x}}@db:1521/SVC {{other}}");
  // A second Init without a password keeps the earlier one for the new template.
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"{{password}}@x"})"), false).ok());
  EXPECT_EQ(p_.Password, "p%zz{{x}}");
  EXPECT_EQ(p_.Username, "sys");
  EXPECT_EQ(p_.ConnectionURL, "p%zz{{x}}@x");
}

TEST_F(ProducerTest, RawConfigIsTheVeryMap) {
  configmap::ConfigMap conf = Map(R"({"connection_url":"x"})");
  auto r = p_.Init(ctx_, conf, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, conf);
  (*conf)["password"] = "rotated";
  EXPECT_EQ((*p_.RawConfig)["password"], "rotated");
  // An absent map is accepted and keeps every setting.
  ASSERT_TRUE(p_.Init(ctx_, nullptr, false).ok());
  EXPECT_EQ(p_.RawConfig, nullptr);
  EXPECT_EQ(p_.ConnectionURL, "x");
}

TEST_F(ProducerTest, InitConnectionCloseStates) {
  EXPECT_EQ(p_.Connection(ctx_).error(), ErrNotInitialized);
  EXPECT_EQ(p_.Connection(ctx_).error().Text(), "connection has not been initialized");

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
  EXPECT_TRUE(p_.Initialized);
  EXPECT_EQ(Handle(first)->Ping(ctx_), sql::ErrDBClosed);
  p_.Lock();
  auto fresh = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(Handle(fresh), Handle(first));

  // A handle that fails its ping is closed and replaced.
  {
    std::lock_guard lock(World().mu);
    World().ping_error = fault::New("ORA-03113: end-of-file on communication channel");
  }
  p_.Lock();
  auto failing = p_.Connection(ctx_);
  p_.Unlock();
  ASSERT_TRUE(failing.ok());
  EXPECT_NE(Handle(failing), Handle(fresh));
  EXPECT_EQ(Handle(fresh)->Ping(ctx_), sql::ErrDBClosed);
}

TEST_F(ProducerTest, VerificationFailuresKeepTheSettings) {
  auto r = p_.Init(ctx_, Map(R"({"connection_url":"unreachable"})"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "error verifying connection: ORA-12541: TNS:no listener");
  EXPECT_TRUE(p_.Initialized);

  SQLConnectionProducer unknown("no-such-driver");
  r = unknown.Init(ctx_, Map(R"({"connection_url":"x"})"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Text(),
      "error verifying connection: sql: unknown driver \"no-such-driver\" (forgotten import?)");
}

TEST_F(ProducerTest, SecretValuesNameThePassword) {
  EXPECT_EQ(p_.SecretValues(), (std::map<std::string, std::string>{{"", "[password]"}}));
  ASSERT_TRUE(p_.Init(ctx_, Map(R"({"connection_url":"x","password":"s3cret"})"), false).ok());
  EXPECT_EQ(p_.SecretValues(), (std::map<std::string, std::string>{{"s3cret", "[password]"}}));

  std::atomic<bool> stop{false};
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
  stop = true;
  reader.join();
  EXPECT_EQ(p_.SecretValues().begin()->first, "p199");
}

}  // namespace
}  // namespace connutil
