// CreateUser from the host client through the plugin channel (Unix socket, mutual TLS) to a
// backend that does nothing, beside the floor: a bare gRPC unary call (the health Check) to the
// same plugin process over the same connection and credentials.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dbplugin/plugin.h"
#include "grpc_health.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pluginframework/client.h"
#include "pluginframework/grpc_client.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Plugin {
  std::string dir;
  std::unique_ptr<plugin::Client> client;
  std::shared_ptr<plugindb::Database> db;
  std::unique_ptr<grpc::health::v1::Health::Stub> health;

  Plugin() {
    char tmpl[] = "/tmp/dbplugin_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (std::string name : {"server", "client"}) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
          "-nodes -days 1 -subj /CN=localhost -addext "
          "subjectAltName=DNS:localhost -keyout " +
          dir + "/" + name + ".key -out " + dir + "/" + name + ".crt 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    plugin::ClientConfig cfg;
    static_cast<plugin::HandshakeConfig&>(cfg) = plugindb::HandshakeConfig();
    cfg.VersionedPlugins = plugindb::VersionedPlugins(nullptr);
    cfg.Cmd = plugin::Command{
        BENCH_DB_PLUGIN_PATH,
        {},
        {"TEST_DB_MODE=bench", "TEST_TLS_CERT=" + dir + "/server.crt",
         "TEST_TLS_KEY=" + dir + "/server.key", "TEST_TLS_CLIENT_CA=" + dir + "/client.crt"}};
    plugin::TLSConfig tls;
    tls.cert_chain_pem = Read(dir + "/client.crt");
    tls.private_key_pem = Read(dir + "/client.key");
    tls.root_ca_pem = Read(dir + "/server.crt");
    tls.server_name = "localhost";
    cfg.TLSConfig = tls;
    cfg.AllowedProtocols = {plugin::kProtocolGRPC};
    client = std::make_unique<plugin::Client>(std::move(cfg));
    auto proto = client->GetClient();
    if (!proto.ok()) std::abort();
    auto obj = (*proto)->Dispense(plugindb::kPluginName);
    if (!obj.ok()) std::abort();
    db = std::any_cast<std::shared_ptr<plugindb::Database>>(*obj);
    auto* grpc_client = dynamic_cast<plugin::GRPCClient*>(*proto);
    if (grpc_client == nullptr) std::abort();
    health = grpc::health::v1::Health::NewStub(grpc_client->Conn());
  }
  ~Plugin() {
    db.reset();
    client->Kill();
    std::filesystem::remove_all(dir);
  }
};

Plugin& Shared() {
  static Plugin p;
  return p;
}

void BM_CreateUserRoundTrip(benchmark::State& state) {
  auto& p = Shared();
  plugindb::Statements st;
  st.Creation = {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";"};
  auto exp = timeutil::Time::FromUnix(1900000000);
  for (auto _ : state) {
    auto creds = p.db->CreateUser(callctx::Context::Background(), st, {"token", "role"}, exp);
    if (!creds.ok()) state.SkipWithError(creds.error().Text().c_str());
    benchmark::DoNotOptimize(creds);
  }
}
BENCHMARK(BM_CreateUserRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareUnaryCallFloor(benchmark::State& state) {
  auto& p = Shared();
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckResponse resp;
    auto status = p.health->Check(&ctx, req, &resp);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}
BENCHMARK(BM_BareUnaryCallFloor)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
