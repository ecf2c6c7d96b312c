// The database plugin's test program: serves a recording `Database` behind the inner sanitizer
// (secret "s3cret" -> "[password]"), exactly as the real plugin does through plugindb::Serve.
// TEST_DB_MODE selects a variant:
//   (empty)   no TLS
//   tls       mutual TLS from TEST_TLS_CERT, TEST_TLS_KEY, TEST_TLS_CLIENT_CA
//   legacy    a plugin from before Init: only Type and Initialize are served (own serve config)
// The backend's CreateUser answers by role name: "block" writes "blocked" to standard error and
// waits for its context; "fail-password" fails with the secret twice in the text; "fail-url"
// fails with a wrapped URL-parsing error; anything else succeeds.
#include <unistd.h>

#include <cstdlib>

#include "dbplugin/databasemiddleware.h"
#include "dbplugin/plugin.h"
#include "dbplugin/testing/recording_database.h"
#include "dbplugin/wire.h"
#include "helper/urlutil/url.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/server.h"
#include "pluginframework/testing/testing_tls.h"

namespace {

class TestDatabase : public plugindb::testing::RecordingDatabase {
 public:
  fault::Result<plugindb::UserCredentials> CreateUser(const callctx::Context& ctx,
                                                      plugindb::Statements statements,
                                                      plugindb::UsernameConfig uc,
                                                      timeutil::Time expiration) override {
    if (uc.RoleName == "block") {
      static const char kLine[] = "blocked\n";
      (void)!::write(2, kLine, sizeof(kLine) - 1);
      ctx.Wait();
      return ctx.Err();
    }
    if (uc.RoleName == "fail-password") return fault::New("login s3cret failed: s3cret");
    if (uc.RoleName == "fail-url") {
      return fault::Wrapf("error verifying connection: {{err}}",
                          urlutil::Parse("oracle://system:s3cret@db%zz/").error());
    }
    return RecordingDatabase::CreateUser(ctx, std::move(statements), std::move(uc), expiration);
  }
  // Init answers with the configuration it was given plus what it saw.
  fault::Result<configmap::ConfigMap> Init(const callctx::Context&, configmap::ConfigMap config,
                                           bool verify_connection) override {
    auto out = config ? configmap::FromJson(*config) : configmap::NewMap();
    (*out)["verified"] = verify_connection;
    return out;
  }
  fault::Error Initialize(const callctx::Context&, configmap::ConfigMap, bool) override {
    return fault::New("the backend's Initialize must not be reached");
  }
};

class LegacyService : public plugindb::pb::Database::Service {
 public:
  grpc::Status Type(grpc::ServerContext*, const plugindb::pb::Empty*,
                    plugindb::pb::TypeResponse* resp) override {
    resp->set_type("legacy");
    return grpc::Status::OK;
  }
  grpc::Status Initialize(grpc::ServerContext*, const plugindb::pb::InitializeRequest* req,
                          plugindb::pb::Empty*) override {
    if (req->config() == "null") return grpc::Status(grpc::StatusCode::UNKNOWN, "no config");
    return grpc::Status::OK;
  }
};

class LegacyPlugin : public plugin::GRPCPlugin {
 public:
  fault::Result<std::any> GRPCClient(const callctx::Context&, std::shared_ptr<plugin::GRPCBroker>,
                                     std::shared_ptr<grpc::Channel>) override {
    return fault::New("host side only in the host");
  }
  fault::Error GRPCServer(std::shared_ptr<plugin::GRPCBroker>,
                          plugin::GRPCServerHandle& server) override {
    server.RegisterService(std::make_shared<LegacyService>());
    return {};
  }
};

}  // namespace

int main() {
  const char* mode_env = std::getenv("TEST_DB_MODE");
  std::string mode = mode_env ? mode_env : "";

  if (mode == "legacy") {
    plugin::ServeConfig config;
    static_cast<plugin::HandshakeConfig&>(config) = plugindb::HandshakeConfig();
    config.servers = {{plugin::kProtocolGRPC, plugin::GRPCProtocolServer()}};
    config.VersionedPlugins.emplace();
    (*config.VersionedPlugins)[4][plugindb::kPluginName] = std::make_shared<LegacyPlugin>();
    return plugin::Serve(config) ? 1 : 0;
  }

  auto backend = std::make_shared<TestDatabase>();
  auto inner = std::make_shared<plugindb::DatabaseErrorSanitizerMiddleware>(backend, [] {
    return std::map<std::string, std::string>{{"s3cret", "[password]"}};
  });
  plugin::TLSProviderFunc tls;
  if (mode == "tls") tls = plugintest::TLSFromEnvironment();
  return plugindb::Serve(inner, tls) ? 1 : 0;
}
