// The plugin executable as the server sees it: time from launch to the handshake line with the
// TLS bootstrap and in metadata mode, resident and proportional memory while serving, and
// CreateUser calls per second over mutual TLS against the Oracle stand-in with no latency.
// Run through bench/plugin_startup.sh, which prints the machine's core count beside it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "dbplugin/handshake.h"
#include "tests/e2e/e2e_support.h"
#include "tools/host/identity.h"
#include "tools/host/plugin_host.h"
#include "tools/host/unwrap_server.h"

namespace {

constexpr char kRoot[] = "SYSTEM";
constexpr char kRootPassword[] = "Bench-Root-Pass1";

std::vector<std::string> BaseEnv(const e2e::StandinDB& db) {
  std::vector<std::string> env = db.PluginEnv();
  env.push_back(std::string("TARVO_DATABASE_PLUGIN=") + plugindb::kMagicCookieValue);
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=3,4");
  env.push_back("TMPDIR=" + db.SocketDir());
  return env;
}

void BM_LaunchToHandshake(benchmark::State& state, bool metadata) {
  e2e::StandinDB db(kRoot, kRootPassword);
  std::unique_ptr<host::UnwrapServer> server;
  std::string ca_file = db.dir() + "/ca.pem";
  if (!metadata) {
    auto https = host::MakeIdentity(host::Curve::kP256, "localhost");
    auto channel = host::MakeIdentity(host::Curve::kP521, "localhost");
    auto s = host::UnwrapServer::Start(*https, *channel);
    if (!s.ok()) return state.SkipWithError(s.error().Text().c_str());
    server = std::move(s).value();
    std::ofstream(ca_file) << server->TLSCertPEM();
  }
  for (auto _ : state) {
    e2e::RawOptions o;
    o.env = BaseEnv(db);
    if (metadata) {
      o.env.push_back("TARVO_PLUGIN_METADATA_MODE=true");
    } else {
      o.env.push_back("TARVO_UNWRAP_TOKEN=" + server->IssueToken().value_or(""));
      o.args = {"-ca-cert=" + ca_file};
    }
    e2e::RawResult r = e2e::RunRaw(BENCH_PLUGIN_PATH, o);
    if (r.first_line.rfind("1|", 0) != 0) {
      return state.SkipWithError(("no handshake: " + r.stderr_text).c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(r.to_first_line).count());
  }
}

// kB of a /proc/<pid>/smaps_rollup line such as "Rss:  10240 kB".
double Kilobytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

void BM_CreateUser(benchmark::State& state) {
  e2e::StandinDB db(kRoot, kRootPassword);
  host::PluginOptions o;
  o.path = BENCH_PLUGIN_PATH;
  o.env = db.PluginEnv();
  o.env.push_back("TMPDIR=" + db.SocketDir());
  auto plugin = host::PluginHost::Launch(o);
  if (!plugin.ok()) return state.SkipWithError(plugin.error().Text().c_str());
  auto& p = **plugin;
  const pid_t pid = p.Pid();
  const double rss_serving = Kilobytes(pid, "Rss"), pss_serving = Kilobytes(pid, "Pss");

  auto config = std::make_shared<nlohmann::json>(db.Config(kRootPassword));
  auto init = p.db()->Init(callctx::Context::Background(), config, true);
  if (!init.ok()) return state.SkipWithError(init.error().Text().c_str());
  plugindb::Statements st;
  st.Creation = {
      "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT CREATE SESSION TO {{name}}"};
  const nlohmann::json root_only = db.Read()["users"];
  int64_t n = 0;
  for (auto _ : state) {
    // The stand-in rewrites its whole state file on every change; keep it small so that the
    // figure is the plugin's, not the growth of the file.
    if (++n % 10 == 0) {
      state.PauseTiming();
      db.Set("log", nlohmann::json::array());
      db.Set("users", root_only);
      state.ResumeTiming();
    }
    auto user = p.db()->CreateUser(callctx::Context::Background(), st, {"bench", "r"}, {});
    if (!user.ok()) return state.SkipWithError(user.error().Text().c_str());
    benchmark::DoNotOptimize(user->username);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rss_serving_MiB"] = rss_serving / 1024;
  state.counters["pss_serving_MiB"] = pss_serving / 1024;
  state.counters["rss_after_calls_MiB"] = Kilobytes(pid, "Rss") / 1024;
  state.counters["pss_after_calls_MiB"] = Kilobytes(pid, "Pss") / 1024;
  p.Stop();
}

// One launch per repetition, so the "median" row is the median launch.
BENCHMARK_CAPTURE(BM_LaunchToHandshake, tls_bootstrap, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_LaunchToHandshake, metadata_mode, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CreateUser)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

}  // namespace
