/*
 * Exercises the Database interface through a small in-memory backend. The test hands over a
 * record, lets the backend change its copy, and then compares the caller's record with what the
 * backend stored. The remaining calls show how a result carries a value or an error back.
 */
#include "dbplugin/database.h"

#include <gtest/gtest.h>

namespace plugindb {
namespace {

// A backend that records what it was handed, to show that every operation is overridable and
// that records arrive as the callee's own copies.
class RecordingDatabase : public Database {
 public:
  fault::Result<std::string> Type() override { return std::string("fake"); }
  fault::Result<UserCredentials> CreateUser(const callctx::Context&, Statements statements,
                                            UsernameConfig config,
                                            timeutil::Time expiration) override {
    // This changes the parameter alone, so the added element reaches last_statements but not the
    // caller: the test counts 2 elements here and 1 there.
    statements.Creation.push_back("changed by callee");
    last_statements = statements;
    last_expiration = expiration;
    return UserCredentials{"v_" + config.DisplayName, "pw"};
  }
  fault::Error RenewUser(const callctx::Context&, Statements, std::string,
                         timeutil::Time) override {
    return {};
  }
  fault::Error RevokeUser(const callctx::Context&, Statements, std::string username) override {
    // Fails on every call and names the account, which gives the test an error text to check.
    return fault::Errorf("no user %s", username);
  }
  fault::Result<configmap::ConfigMap> RotateRootCredentials(const callctx::Context&,
                                                            std::vector<std::string>) override {
    return configmap::NewMap();
  }
  fault::Result<configmap::ConfigMap> Init(const callctx::Context&, configmap::ConfigMap config,
                                           bool) override {
    return config;
  }
  fault::Error Close() override { return {}; }
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify) override {
    // Keeps only the error of Init, so the returned map is dropped and success becomes an empty
    // error.
    return Init(ctx, std::move(config), verify).error();
  }

  Statements last_statements;
  timeutil::Time last_expiration;
};

TEST(DatabaseTest, RecordsAreCopiedAndResultsCarryValuesOrErrors) {
  RecordingDatabase db;
  // Calls go through the base type, so virtual dispatch picks the overrides; db stays at hand to
  // read what was stored.
  Database& base = db;
  Statements st;
  st.Creation = {"CREATE USER {{name}}"};
  auto creds = base.CreateUser(callctx::Context::Background(), st, UsernameConfig{"token", "role"},
                               timeutil::Time::FromUnix(1));
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(*creds, (UserCredentials{"v_token", "pw"}));
  EXPECT_EQ(st.Creation.size(), 1u);  // the caller's record is untouched
  EXPECT_EQ(db.last_statements.Creation.size(), 2u);
  EXPECT_EQ(db.last_expiration.unix_seconds, 1);

  EXPECT_EQ(base.RevokeUser(callctx::Context::Background(), {}, "bob").Text(), "no user bob");
  auto map = configmap::NewMap();
  auto init = base.Init(callctx::Context::Background(), map, true);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init.value(), map);  // the very map handed in
  // An error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(base.Initialize(callctx::Context::Background(), map, false));
  EXPECT_EQ(*base.Type(), "fake");
}

}  // namespace
}  // namespace plugindb
