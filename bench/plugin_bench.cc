// The plugin executable as the server sees it: time from launch to the handshake line with the
// TLS bootstrap and in metadata mode, alone and over its floor (bench/startup_floor.cc, launched
// alternately with it in the same benchmark), resident and proportional memory while serving,
// and CreateUser calls per second over mutual TLS against the Oracle stand-in with no latency.
// Run through bench/plugin_startup.sh, which prints the machine's core count beside it.
//
// Besides Google Benchmark's flags it takes --calls=N, the number of CreateUser calls of
// BM_CreateUser (300 by default), whose counters give the resident memory before the first
// call, after half of them and after all of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The server a TLS bootstrap unwraps its token at, its CA certificate written to `ca_file`.
fault::Result<std::unique_ptr<host::UnwrapServer>> StartUnwrapServer(const std::string& ca_file) {
  auto https = host::MakeIdentity(host::Curve::kP256, "localhost");
  auto channel = host::MakeIdentity(host::Curve::kP521, "localhost");
  auto s = host::UnwrapServer::Start(*https, *channel);
  if (s.ok()) std::ofstream(ca_file) << (*s)->TLSCertPEM();
  return s;
}

void BM_LaunchToHandshake(benchmark::State& state, bool metadata) {
  e2e::StandinDB db(kRoot, kRootPassword);
  std::unique_ptr<host::UnwrapServer> server;
  std::string ca_file = db.dir() + "/ca.pem";
  if (!metadata) {
    auto s = StartUnwrapServer(ca_file);
    if (!s.ok()) return state.SkipWithError(s.error().Text().c_str());
    server = std::move(s).value();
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Launches of the plugin and of its floor, alternated (each pair in the other order from the
// one before), in the same mode and environment; `floor_serves_first` gives the floor
// -serve-first. Per repetition: the median launch-to-handshake
// of each in ms, "ratio" = plugin median / floor median, and the least and greatest ratio of
// one pair's launches.
void BM_StartupOverFloor(benchmark::State& state, bool metadata, bool floor_serves_first) {
  constexpr int kPairs = 10;
  e2e::StandinDB db(kRoot, kRootPassword);
  std::unique_ptr<host::UnwrapServer> server;
  std::string ca_file = db.dir() + "/ca.pem";
  if (!metadata) {
    auto s = StartUnwrapServer(ca_file);
    if (!s.ok()) return state.SkipWithError(s.error().Text().c_str());
    server = std::move(s).value();
  }
  // Launch to handshake in seconds; < 0 when no handshake came.
  auto launch = [&](const char* path, std::string* why) {
    e2e::RawOptions o;
    o.env = BaseEnv(db);
    if (metadata) {
      o.env.push_back("TARVO_PLUGIN_METADATA_MODE=true");
    } else {
      o.env.push_back("TARVO_UNWRAP_TOKEN=" + server->IssueToken().value_or(""));
      o.args = {"-ca-cert=" + ca_file};
    }
    if (floor_serves_first && path == std::string_view(BENCH_FLOOR_PATH)) {
      o.args.push_back("-serve-first");
    }
    e2e::RawResult r = e2e::RunRaw(path, o);
    if (r.first_line.rfind("1|", 0) != 0) {
      *why = std::string("no handshake from ") + path + ": " + r.stderr_text;
      return -1.0;
    }
    return std::chrono::duration<double>(r.to_first_line).count();
  };
  std::vector<double> plugin, floor, paired;
  for (auto _ : state) {
    plugin.clear();
    floor.clear();
    paired.clear();
    for (int i = 0; i < kPairs; ++i) {
      std::string why;
      double p = 0, f = 0;
      if (i % 2 == 0) {
        p = launch(BENCH_PLUGIN_PATH, &why);
        f = launch(BENCH_FLOOR_PATH, &why);
      } else {
        f = launch(BENCH_FLOOR_PATH, &why);
        p = launch(BENCH_PLUGIN_PATH, &why);
      }
      if (p < 0 || f < 0) return state.SkipWithError(why.c_str());
      plugin.push_back(p);
      floor.push_back(f);
      paired.push_back(p / f);
    }
    state.SetIterationTime(Median(plugin));
  }
  state.counters["plugin_ms"] = Median(plugin) * 1e3;
  state.counters["floor_ms"] = Median(floor) * 1e3;
  state.counters["ratio"] = Median(plugin) / Median(floor);
  state.counters["pair_ratio_min"] = *std::min_element(paired.begin(), paired.end());
  state.counters["pair_ratio_max"] = *std::max_element(paired.begin(), paired.end());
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

int64_t calls = 300;  // --calls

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
  const double rss_before_calls = Kilobytes(pid, "Rss");
  double rss_half = rss_before_calls;
  int64_t n = 0;
  for (auto _ : state) {
    if (n == calls / 2) {
      state.PauseTiming();
      rss_half = Kilobytes(pid, "Rss");
      state.ResumeTiming();
    }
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
  const double rss_after = Kilobytes(pid, "Rss");
  state.counters["calls"] = static_cast<double>(n);
  state.counters["rss_before_calls_MiB"] = rss_before_calls / 1024;
  state.counters["rss_half_calls_MiB"] = rss_half / 1024;
  state.counters["rss_after_calls_MiB"] = rss_after / 1024;
  // From half of the calls to all of them: what the second half added.
  state.counters["rss_growth_MiB"] = (rss_after - rss_half) / 1024;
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
BENCHMARK_CAPTURE(BM_StartupOverFloor, metadata_mode, true, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_StartupOverFloor, tls_bootstrap, false, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
// For reference: a floor that prints its line only once gRPC serves, which the plugin does not
// wait for.
BENCHMARK_CAPTURE(BM_StartupOverFloor, metadata_mode_floor_serving_first, true, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // --calls=N is ours; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i > 0 && arg.rfind("--calls=", 0) == 0) {
      calls = std::atoll(argv[i] + 8);
      if (calls <= 0) {
        std::fprintf(stderr, "plugin_bench: --calls wants a positive number, not %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RegisterBenchmark("BM_CreateUser", BM_CreateUser)
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(calls)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
