#include "plugins/serve/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dbplugin/testing/recording_database.h"
#include "helper/iox/writer.h"

namespace plugins {
namespace {

using ::testing::HasSubstr;

// Captures the program's standard output for the test's lifetime.
class CapturedStdout {
 public:
  // The writer is shared with iox, so the text can still be read here after Serve has written to
  // it.
  CapturedStdout() : out_(std::make_shared<iox::StringWriter>()) { iox::SetStdout(out_); }
  ~CapturedStdout() { iox::SetStdout(nullptr); }
  std::string Text() const { return out_->Contents(); }

 private:
  std::shared_ptr<iox::StringWriter> out_;
};

// Only a database is ever served (the type says so); a null one is refused.
TEST(ServeTest, RefusesValuesThatAreNoDatabase) {
  ASSERT_EQ(unsetenv("TARVO_PLUGIN_MLOCK_ENABLED"), 0);
  CapturedStdout out;
  EXPECT_EQ(Serve(std::shared_ptr<plugindb::Database>(), std::nullopt), ErrUnsupportedPluginType);
  EXPECT_EQ(out.Text(), "Unsupported plugin type\n");
}

// Serving a database goes to the database plugin's server, which without the host's cookie
// refuses to run and ends the process.
TEST(ServeDeathTest, ServesADatabaseThroughThePluginServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<plugindb::Database> db = std::make_shared<plugindb::testing::RecordingDatabase>();
  EXPECT_EXIT(
      {
        unsetenv("TARVO_DATABASE_PLUGIN");
        unsetenv("TARVO_PLUGIN_MLOCK_ENABLED");
        (void)Serve(db, std::nullopt);  // ends the process before it returns
        std::exit(7);
      },
      ::testing::ExitedWithCode(1), HasSubstr("This binary is a plugin"));
  // A pointer to an implementation is the same database.
  EXPECT_EXIT(
      {
        unsetenv("TARVO_DATABASE_PLUGIN");
        unsetenv("TARVO_PLUGIN_MLOCK_ENABLED");
        (void)Serve(std::make_shared<plugindb::testing::RecordingDatabase>(), std::nullopt);
        std::exit(7);
      },
      ::testing::ExitedWithCode(1), HasSubstr("This binary is a plugin"));
}

TEST(PluginTLSProviderTest, NoneInMetadataMode) {
  struct Case {
    const char* mode;  // nullptr: unset
    bool want_provider;
  };
  // Only the exact text "true" selects metadata mode: "TRUE" and "1" still give a provider.
  const Case cases[] = {{"true", false}, {"TRUE", true}, {"1", true}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(unset)");
    if (c.mode) {
      ASSERT_EQ(setenv("TARVO_PLUGIN_METADATA_MODE", c.mode, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("TARVO_PLUGIN_METADATA_MODE"), 0);
    }
    EXPECT_EQ(static_cast<bool>(PluginTLSProvider(std::nullopt)), c.want_provider);
  }
  // Leaves the variable unset for tests that run later in this process.
  ASSERT_EQ(unsetenv("TARVO_PLUGIN_METADATA_MODE"), 0);
}

TEST(PluginTLSProviderTest, ProviderErrorsPassThrough) {
  ASSERT_EQ(unsetenv("TARVO_PLUGIN_METADATA_MODE"), 0);
  ASSERT_EQ(unsetenv("TARVO_UNWRAP_TOKEN"), 0);
  plugin::TLSProviderFunc provider = PluginTLSProvider(std::nullopt);
  // Stops the test here if the provider is empty, since calling an empty function would throw.
  ASSERT_TRUE(provider);
  auto got = provider();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), HasSubstr("error parsing wrapping token: "));
}

}  // namespace
}  // namespace plugins
