#include "oracle/main/run.h"

#include <gtest/gtest.h>

#include <memory>

#include "dbplugin/databasemiddleware.h"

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

}  // namespace
}  // namespace oracle
