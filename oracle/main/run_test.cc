/*
 * Builds the plugin object without serving it, then checks its outer layer by dynamic type and the
 * backend behind it by the driver name.
 */
#include "oracle/main/run.h"

#include <gtest/gtest.h>

#include <memory>

#include "dbplugin/databasemiddleware.h"

namespace oracle {
namespace {

TEST(NewPluginTest, TheSanitizerInFrontOfTheOracleBackend) {
  auto plugin = NewPlugin();
  ASSERT_TRUE(plugin.ok());
  // The held type must match exactly: a `shared_ptr` to a derived class would give null here.
  auto* db = std::any_cast<std::shared_ptr<plugindb::Database>>(&*plugin);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(*db);
  EXPECT_NE(dynamic_cast<plugindb::DatabaseErrorSanitizerMiddleware*>(db->get()), nullptr);
  auto type = (*db)->Type();
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, "oci8");
}

}  // namespace
}  // namespace oracle
