// The plugin server's choice of version and protocol, from the host's list of versions and the
// configuration's table of protocol servers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pluginframework/grpc_server.h"
#include "pluginframework/server.h"
#include "pluginframework/testdata/echo_plugin.h"

namespace plugin {
namespace {

// The host's list in the environment while it lives.
struct HostVersions {
  explicit HostVersions(const char* list) { ::setenv("PLUGIN_PROTOCOL_VERSIONS", list, 1); }
  ~HostVersions() { ::unsetenv("PLUGIN_PROTOCOL_VERSIONS"); }
};

// A protocol server that is never made: only the table's keys matter to the choice.
const ProtocolServerFactory kNeverMade = [](const ProtocolServerParams&) {
  ADD_FAILURE() << "the choice made a server";
  return std::unique_ptr<ServerProtocol>();
};

TEST(ProtocolVersionTest, ProtocolFollowsTheTableAndThePluginsSide) {
  const auto grpc = std::make_shared<plugintest::EchoPlugin>();
  const auto bare = std::make_shared<plugintest::NoGRPCPlugin>();
  struct Case {
    const char* name;
    std::vector<Protocol> offered;
    std::shared_ptr<Plugin> plugin;
    Protocol want;
  } cases[] = {
      {"gRPC side, gRPC offered", {kProtocolGRPC}, grpc, kProtocolGRPC},
      {"gRPC side, both offered", {kProtocolGRPC, kProtocolNetRPC}, grpc, kProtocolGRPC},
      {"gRPC side, only net/rpc offered", {kProtocolNetRPC}, grpc, kProtocolNetRPC},
      {"gRPC side, nothing offered", {}, grpc, kProtocolNetRPC},
      {"no gRPC side, both offered", {kProtocolGRPC, kProtocolNetRPC}, bare, kProtocolNetRPC},
      // Not offered either: start-up then fails ("unknown server protocol: netrpc").
      {"no gRPC side, gRPC offered", {kProtocolGRPC}, bare, kProtocolNetRPC},
  };
  HostVersions host("4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeConfig config;
    config.ProtocolVersion = 4;
    config.Plugins = PluginSet{{"echo", c.plugin}};
    for (const Protocol& p : c.offered) config.servers[p] = kNeverMade;
    NegotiatedProtocol got = ProtocolVersion(config);
    EXPECT_EQ(got.version, 4);
    EXPECT_EQ(got.protocol, c.want);
    ASSERT_EQ(got.plugins.count("echo"), 1u);
    EXPECT_EQ(got.plugins.at("echo"), c.plugin);
  }
}

TEST(ProtocolVersionTest, VersionIsTheHighestTheHostAcceptsElseTheLowest) {
  const auto v3 = std::make_shared<plugintest::EchoPlugin>();
  const auto v4 = std::make_shared<plugintest::EchoPlugin>();
  const auto v5 = std::make_shared<plugintest::NoGRPCPlugin>();
  struct Case {
    const char* host;
    int want;
    std::shared_ptr<Plugin> plugin;
    Protocol protocol;
  } cases[] = {
      {"3,4", 4, v4, kProtocolGRPC},   {"3", 3, v3, kProtocolGRPC},
      {"5,3", 5, v5, kProtocolNetRPC},  // each version's set decides its own protocol
      {"9", 3, v3, kProtocolGRPC},     {"", 3, v3, kProtocolGRPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    HostVersions host(c.host);
    ServeConfig config;
    config.ProtocolVersion = 5;  // `Plugins` joins the versioned sets as version 5
    config.Plugins = PluginSet{{"echo", v5}};
    config.VersionedPlugins = std::map<int, PluginSet>{{3, {{"echo", v3}}}, {4, {{"echo", v4}}}};
    config.servers[kProtocolGRPC] = kNeverMade;
    NegotiatedProtocol got = ProtocolVersion(config);
    EXPECT_EQ(got.version, c.want);
    EXPECT_EQ(got.protocol, c.protocol);
    EXPECT_EQ(got.plugins.at("echo"), c.plugin);
    // The decision is returned; the configuration is left as it was.
    EXPECT_EQ(config.VersionedPlugins->size(), 2u);
  }
}

}  // namespace
}  // namespace plugin
