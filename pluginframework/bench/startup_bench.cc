// Launch to parsed handshake line, and memory once serving, for the test plugin (no TLS,
// third-party libraries linked statically as the shipped plugin is), beside the floor of a
// program that only prints a line (and is then killed). Counters: rss_kib and pss_kib of each
// child after its line (from /proc). Run with --benchmark_repetitions to get medians; the
// machine's core count is printed in the context.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "helper/iox/writer.h"
#include "logging/log.h"
#include "pluginframework/client.h"
#include "pluginframework/process.h"
#include "pluginframework/testdata/echo_plugin.h"

namespace {

long ProcKiB(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void BM_PluginStartToHandshake(benchmark::State& state) {
  double rss = 0, pss = 0;
  int samples = 0;
  for (auto _ : state) {
    plugin::ClientConfig cfg;
    cfg.ProtocolVersion = 4;
    cfg.MagicCookieKey = "TEST_PLUGIN_COOKIE";
    cfg.MagicCookieValue = "0f4ad1a5-7c2e-4b8e-9d51-3a6f0c2b9e77";
    cfg.Plugins = plugin::PluginSet{{"echo", std::make_shared<plugintest::EchoPlugin>()}};
    cfg.Cmd = plugin::Command{BENCH_PLUGIN_PATH, {}, {}};
    logging::LoggerOptions lo;
    lo.Output = std::make_shared<iox::DiscardWriter>();
    cfg.Logger = logging::New(lo);
    plugin::Client client(std::move(cfg));
    auto addr = client.Start();
    state.PauseTiming();
    if (!addr.ok()) {
      state.SkipWithError(addr.error().Text().c_str());
      break;
    }
    pid_t pid = client.ReattachConfig()->Pid;
    rss += static_cast<double>(ProcKiB(pid, "status", "VmRSS:"));
    pss += static_cast<double>(ProcKiB(pid, "smaps_rollup", "Pss:"));
    ++samples;
    ::kill(pid, SIGKILL);
    client.Kill();
    state.ResumeTiming();
  }
  if (samples > 0) {
    state.counters["rss_kib"] = rss / samples;
    state.counters["pss_kib"] = pss / samples;
  }
}
BENCHMARK(BM_PluginStartToHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorPrintLineAndExit(benchmark::State& state) {
  double rss = 0, pss = 0;
  int samples = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    auto pid = plugin::SpawnProcess(BENCH_FLOOR_PATH, {BENCH_FLOOR_PATH}, {}, out[1], 2);
    ::close(out[1]);
    std::string line;
    char buf[256];
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) {
      line.append(buf, n);
    }
    benchmark::DoNotOptimize(line.find('|'));
    state.PauseTiming();
    ::close(out[0]);
    if (pid.ok()) {
      rss += static_cast<double>(ProcKiB(*pid, "status", "VmRSS:"));
      pss += static_cast<double>(ProcKiB(*pid, "smaps_rollup", "Pss:"));
      ++samples;
      ::kill(*pid, SIGKILL);
      int status;
      ::waitpid(*pid, &status, 0);
    }
    state.ResumeTiming();
  }
  if (samples > 0) {
    state.counters["rss_kib"] = rss / samples;
    state.counters["pss_kib"] = pss / samples;
  }
}
BENCHMARK(BM_FloorPrintLineAndExit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
