// End to end: the test plugin program served by plugindb::Serve, launched and dispensed by the
// framework's host client.
#include "dbplugin/plugin.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <thread>

#include "dbplugin/grpc_transport.h"
#include "pluginframework/client.h"
#include "pluginframework/testing/testing_env.h"

namespace plugindb {
namespace {

using callctx::Context;

// Launches the test plugin and holds what a host needs to reach it. `raw` receives the plugin's
// stderr, so a test can wait for output before it acts.
struct Host {
  std::shared_ptr<plugintest::WaitableWriter> raw = std::make_shared<plugintest::WaitableWriter>();
  std::unique_ptr<plugin::Client> client;

  // `versions` are the versions this host offers; its handshake names the highest.
  Host(std::vector<std::string> env, const std::vector<int>& versions = {3, 4}) {
    plugintest::PrivateTempDir();
    plugin::ClientConfig cfg;
    static_cast<plugin::HandshakeConfig&>(cfg) = HandshakeConfig();
    cfg.VersionedPlugins.emplace();
    // The host only dispenses, so its adapters need no backend. `versions` must name keys of
    // `sets`: operator[] would quietly add an empty plugin set for another number.
    auto sets = VersionedPlugins(nullptr);
    for (int v : versions) (*cfg.VersionedPlugins)[v] = sets[v];
    cfg.Cmd = plugin::Command{TEST_DB_PLUGIN_PATH, {}, std::move(env)};
    cfg.Stderr = raw;
    cfg.StartTimeout = std::chrono::seconds(20);
    cfg.AllowedProtocols = {plugin::kProtocolGRPC};
    client = std::make_unique<plugin::Client>(std::move(cfg));
  }
  // Runs also when a failed ASSERT leaves the test early, so the plugin is killed in that case
  // too.
  ~Host() { client->Kill(); }

  // Returns null after recording the failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers must therefore check the pointer before they use it.
  std::shared_ptr<Database> Dispense() {
    auto c = client->GetClient();
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto obj = (*c)->Dispense(kPluginName);
    EXPECT_TRUE(obj.ok()) << obj.error().Text();
    if (!obj.ok()) return nullptr;
    return std::any_cast<std::shared_ptr<Database>>(*obj);
  }
};

TEST(PluginTest, HandshakeRecordAndSets) {
  auto hs = HandshakeConfig();
  EXPECT_EQ(hs.ProtocolVersion, 4u);
  EXPECT_EQ(hs.MagicCookieKey, "TARVO_DATABASE_PLUGIN");
  const std::string& v = hs.MagicCookieValue;
  // Checks only the cookie's shape: 32 hex digits in groups of 8, 4, 4, 4 and 12, with dashes at
  // indexes 8, 13, 18 and 23, make 36 characters.
  ASSERT_EQ(v.size(), 36u);
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(v[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(v[i])));
    }
  }
  auto sets = VersionedPlugins(nullptr);
  ASSERT_EQ(sets.size(), 2u);
  for (int version : {3, 4}) {
    ASSERT_EQ(sets[version].count(kPluginName), 1u);
    plugin::Plugin& adapter = *sets[version][kPluginName];
    EXPECT_NE(plugin::GRPCSide(adapter), nullptr);
    // Served over gRPC only: the adapter has no side for any other protocol.
    EXPECT_FALSE(adapter.Side(plugin::kProtocolNetRPC).has_value());
  }
  // Compares pointers: each version has an adapter object of its own.
  EXPECT_NE(sets[3][kPluginName], sets[4][kPluginName]);
}

TEST(PluginTest, NegotiatesVersionAndServes) {
  struct Case {
    const char* name;
    std::vector<int> host_versions;
    // The highest version both sides offer: the plugin serves 3 and 4, so a host with {3, 4} gets
    // 4 and a host with {3} gets 3.
    int want;
  } cases[] = {{"3 and 4", {3, 4}, 4}, {"only 3", {3}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host({}, c.host_versions);
    auto db = host.Dispense();
    ASSERT_TRUE(db);
    EXPECT_EQ(host.client->NegotiatedVersion(), c.want);
    auto type = db->Type();
    ASSERT_TRUE(type.ok()) << type.error().Text();
    EXPECT_EQ(*type, "recording");
    auto creds =
        db->CreateUser(Context::Background(), {}, {"d", "r"}, timeutil::Time::FromUnix(1700000000));
    ASSERT_TRUE(creds.ok()) << creds.error().Text();
    EXPECT_EQ(creds->username, "u-d");
    // Initialize reaches the backend's Init, never its Initialize.
    EXPECT_FALSE(db->Initialize(Context::Background(), configmap::NewMap(), true));
    // Init merges the plugin's reply into the map passed here. `verified` was not in that map, so
    // it must come from the reply, and `n`, written as the integer 4, is expected as a float after
    // the merge.
    auto saved = db->Init(Context::Background(), configmap::FromJson({{"n", 4}}), true);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    EXPECT_EQ((**saved)["verified"], true);
    EXPECT_TRUE((**saved)["n"].is_number_float());
  }
}

TEST(PluginTest, NoVersionListIsServedAsThree) {
  // The host client always sends its list ("3,4"), after the command's own entries; the plugin
  // reads the first entry of a name, so it sees an empty list and must serve its lowest version.
  Host host({"PLUGIN_PROTOCOL_VERSIONS="}, {3, 4});
  auto db = host.Dispense();
  ASSERT_TRUE(db);
  EXPECT_EQ(host.client->NegotiatedVersion(), 3);
  EXPECT_TRUE(db->Type().ok());
}

TEST(PluginTest, ErrorsAreSanitizedOnTheWay) {
  Host host({});
  auto db = host.Dispense();
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  auto t = timeutil::Time::FromUnix(1);
  // The code is Unknown and the plugin is still running, so ShutdownMapping passes both errors
  // through unchanged. The expected text is the status prefix followed by the plugin's own
  // message.
  EXPECT_EQ(db->CreateUser(ctx, {}, {"d", "fail-password"}, t).error().Text(),
            "rpc error: code = Unknown desc = login [password] failed: [password]");
  EXPECT_EQ(db->CreateUser(ctx, {}, {"d", "fail-url"}, t).error().Text(),
            "rpc error: code = Unknown desc = unable to parse connection url");
}

TEST(PluginTest, InitFallsBackForALegacyPlugin) {
  Host host({"TEST_DB_MODE=legacy"}, {4});
  auto db = host.Dispense();
  ASSERT_TRUE(db);
  auto mine = configmap::FromJson({{"connection_url", "x"}});
  auto got = db->Init(Context::Background(), mine, false);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Compares the shared pointers, not the contents. Init is answered with UNIMPLEMENTED, the
  // client then calls Initialize, and on success it hands back the caller's own map with nothing
  // merged in; the dump below confirms that.
  EXPECT_EQ(*got, mine);
  EXPECT_EQ(mine->dump(), R"({"connection_url":"x"})");
  // When the fallback call fails as well, its own error is reported, not the UNIMPLEMENTED that
  // led to it.
  EXPECT_EQ(db->Init(Context::Background(), nullptr, false).error().Text(),
            "rpc error: code = Unknown desc = no config");
}

TEST(PluginTest, KilledDuringACallIsPluginShutdown) {
  Host host({});
  auto db = host.Dispense();
  ASSERT_TRUE(db);
  // Taken while the plugin runs, as it supplies the process id for the kill below.
  auto reattach = host.client->ReattachConfig();
  ASSERT_TRUE(reattach.has_value());
  fault::Error err;
  // The call blocks inside the plugin, so it needs its own thread while the test kills the
  // process.
  std::thread caller([&] {
    err = db->CreateUser(Context::Background(), {}, {"d", "block"}, timeutil::Time::FromUnix(1))
              .error();
  });
  // Waits for the backend's line on stderr, so the kill lands during the call and not before it
  // has reached the plugin.
  ASSERT_TRUE(host.raw->WaitFor(
      [](const std::string& s) { return s.find("blocked\n") != std::string::npos; }));
  ASSERT_EQ(::kill(reattach->Pid, SIGKILL), 0);
  // `err` is written by the other thread and may be read only after this join. The call may take
  // up to the two-second grace longer, while ShutdownMapping waits for `done` to end.
  caller.join();
  EXPECT_EQ(err.Text(), "plugin shutdown");
  // By now `done` has ended, so this call's context is cancelled as soon as it is bound, and the
  // failure is mapped without any grace wait.
  EXPECT_EQ(db->RevokeUser(Context::Background(), {}, "u").Text(), "plugin shutdown");
}

}  // namespace
}  // namespace plugindb
