#include "oracle/main/run.h"

#include <gtest/gtest.h>

#include <memory>

#include "dbplugin/databasemiddleware.h"
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"

namespace oracle {
namespace {

TEST(NewPluginTest, TheSanitizerInFrontOfTheOracleBackend) {
  std::shared_ptr<plugindb::Database> db = NewPlugin();
  ASSERT_TRUE(db);
  EXPECT_NE(dynamic_cast<plugindb::DatabaseErrorSanitizerMiddleware*>(db.get()), nullptr);
  auto type = db->Type();
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, "oci8");
}

// The plugin's graph reports the pool limit its connection producer settled on, the one the
// service sizes its workers by, however the host wrote it.
TEST(NewPluginTest, ReportsThePoolLimitTheProducerSettledOn) {
  std::shared_ptr<plugindb::Database> db = NewPlugin();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PoolLimit(), 0);
  const auto ctx = callctx::Context::Background();
  struct Case {
    configmap::ConfigMap config;
    int64_t want;
  } cases[] = {
      {configmap::FromJson({{"connection_url", "u/p@db"}, {"max_open_connections", "16"}}), 16},
      {configmap::FromJson({{"MAX_OPEN_CONNECTIONS", 5}}), 5},
      {configmap::FromJson({{"max_open_connections", 0}}), 2},
      {configmap::FromJson({{"max_open_connections", -1}}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config->dump());
    auto saved = db->Init(ctx, c.config, /*verify_connection=*/false);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    EXPECT_EQ(db->PoolLimit(), c.want);
  }
}

}  // namespace
}  // namespace oracle
