// CreateUser through the real plugin executable over mutual TLS, as the server sends it, against
// the Oracle stand-in with a simulated round trip: for each latency, pool size and number of
// concurrent callers, the calls per second and the median and 99th-percentile call times, each
// also against the ideal of a pool whose every connection is always busy:
//
//   ideal calls/s = pool * 1000 / (round trips * latency_ms),   ideal call = round trips * latency
//
// where "round trips" is what one creation costs, counted in the stand-in's side log on a warm
// pool before the run. Each cell runs its callers for a short warm-up and then for `--seconds`;
// the column "trips" is the round trips per call the stand-in saw during the cell, and "sess" the
// most sessions the stand-in held at once while the cell ran (sampled every 10 ms from its state
// file; never above the pool). Run through
// bench/createuser_concurrency.sh, which builds it and prints the machine's core count.
//
//   createuser_concurrency [--seconds=3] [--latencies=0,5,20] [--pools=1,2,8] [--callers=1,4,16]
//                          [--plugin=PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/callctx/context.h"
#include "tests/e2e/e2e_support.h"
#include "tools/host/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRoot[] = "SYSTEM";
constexpr char kRootPassword[] = "Bench-Root-Pass1";
constexpr auto kWarmUp = std::chrono::milliseconds(500);

struct Options {
  double seconds = 3;
  std::vector<int> latencies = {0, 5, 20};
  std::vector<int> pools = {1, 2, 8};
  std::vector<int> callers = {1, 4, 16};
  std::string plugin = BENCH_PLUGIN_PATH;
};

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::atoi(text.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string("--") + name + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("seconds")) {
      o->seconds = std::atof(v);
    } else if (const char* v2 = value("latencies")) {
      o->latencies = ParseList(v2);
    } else if (const char* v3 = value("pools")) {
      o->pools = ParseList(v3);
    } else if (const char* v4 = value("callers")) {
      o->callers = ParseList(v4);
    } else if (const char* v5 = value("plugin")) {
      o->plugin = v5;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return o->seconds > 0;
}

class Bench {
 public:
  explicit Bench(const Options& o) : options_(o), db_(kRoot, kRootPassword) {}

  bool Start() {
    calls_log_ = db_.dir() + "/calls.log";
    db_.Set("log_file", calls_log_);
    root_only_ = db_.Read()["users"];
    host::PluginOptions po;
    po.path = options_.plugin;
    po.env = db_.PluginEnv();
    po.env.push_back("TMPDIR=" + db_.SocketDir());
    auto plugin = host::PluginHost::Launch(po);
    if (!plugin.ok()) return Fail("launching the plugin: " + plugin.error().Text());
    plugin_ = std::move(plugin).value();
    return true;
  }

  bool Configure(int pool) {
    nlohmann::json conf = db_.Config(kRootPassword);
    conf["max_open_connections"] = pool;
    // Given each time: the idle limit an earlier Init defaulted (to its open limit) would stay.
    conf["max_idle_connections"] = pool;
    auto r = plugin_->db()->Init(callctx::Context::Background(),
                                 std::make_shared<nlohmann::json>(conf), true);
    if (!r.ok()) return Fail("Init: " + r.error().Text());
    return true;
  }

  void SetLatency(int ms) { db_.Set("latency_ms", ms); }

  // The round trips of one creation on a warm pool.
  double RoundTrips() {
    constexpr int kCalls = 10;
    Run(1, std::chrono::milliseconds(0), 2);  // a connection of the pool logged in
    std::filesystem::remove(calls_log_);
    Run(1, std::chrono::milliseconds(0), kCalls);
    return static_cast<double>(CallLines()) / kCalls;
  }

  struct Cell {
    int64_t calls = 0;
    int64_t failures = 0;
    double seconds = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double trips = 0;
    size_t most_sessions = 0;
  };

  Cell Measure(int callers) {
    db_.Set("users", root_only_);  // the state file stays small, as at the start
    Run(callers, kWarmUp, 0);
    std::filesystem::remove(calls_log_);
    const auto span = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.seconds));
    const Clock::time_point start = Clock::now();
    std::atomic<bool> running{true};
    size_t most_sessions = 0;
    std::thread sampler([&] {
      while (running) {
        most_sessions = std::max(most_sessions, db_.Read()["sessions"].size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::vector<double> ms = Run(callers, span, 0);
    running = false;
    sampler.join();
    Cell c;
    c.most_sessions = most_sessions;
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.calls = static_cast<int64_t>(ms.size());
    c.failures = failures_.exchange(0);
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      c.p50_ms = ms[ms.size() / 2];
      c.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
      c.trips = static_cast<double>(CallLines()) / static_cast<double>(ms.size());
    }
    return c;
  }

  void Stop() {
    if (plugin_) plugin_->Stop();
  }

  const std::string& error() const { return error_; }
  const std::string& first_failure() const { return first_failure_; }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // `callers` threads creating users until `span` has passed (or `count` calls each, when
  // given); the call times in milliseconds.
  std::vector<double> Run(int callers, Clock::duration span, int count) {
    plugindb::Statements st;
    st.Creation = {
        "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT CREATE SESSION TO {{name}}"};
    std::vector<std::vector<double>> times(callers);
    std::vector<std::thread> threads;
    const Clock::time_point until = Clock::now() + span;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; count > 0 ? i < count : Clock::now() < until; ++i) {
          const Clock::time_point begin = Clock::now();
          auto user =
              plugin_->db()->CreateUser(callctx::Context::Background(), st, {"bench", "r"}, {});
          const double took =
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
          if (!user.ok()) {
            if (failures_++ == 0) first_failure_ = user.error().Text();
            continue;
          }
          times[t].push_back(took);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    std::vector<double> all;
    for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

  int64_t CallLines() const {
    std::ifstream in(calls_log_);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"call\"") != std::string::npos) ++n;
    }
    return n;
  }

  const Options options_;
  e2e::StandinDB db_;
  std::string calls_log_;
  nlohmann::json root_only_;
  std::unique_ptr<host::PluginHost> plugin_;
  std::atomic<int64_t> failures_{0};
  std::string first_failure_;  // written by the first failing call only
  std::string error_;
};

std::string Ratio(double value, double ideal) {
  if (ideal <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", value / ideal);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  Bench bench(o);
  if (!bench.Start()) {
    std::fprintf(stderr, "%s\n", bench.error().c_str());
    return 1;
  }
  if (!bench.Configure(o.pools.front())) {
    std::fprintf(stderr, "%s\n", bench.error().c_str());
    return 1;
  }
  bench.SetLatency(0);
  const double trips = bench.RoundTrips();
  std::printf("plugin: %s\nround trips per creation on a warm pool: %.2f\n%.1f s per cell\n\n",
              o.plugin.c_str(), trips, o.seconds);
  std::printf("%7s %5s %8s %8s %9s %7s %9s %7s %9s %7s %6s %5s %5s\n", "lat_ms", "pool", "callers",
              "calls", "calls/s", "/ideal", "p50_ms", "/ideal", "p99_ms", "/ideal", "trips", "sess",
              "fail");
  bool over_pool = false;
  std::map<std::pair<int, int>, double> single;  // (latency, pool) -> calls/s with one caller
  std::map<std::pair<int, int>, double> most;    // (latency, pool) -> calls/s with the most
  for (int latency : o.latencies) {
    bench.SetLatency(latency);
    for (int pool : o.pools) {
      if (!bench.Configure(pool)) {
        std::fprintf(stderr, "%s\n", bench.error().c_str());
        return 1;
      }
      for (int callers : o.callers) {
        Bench::Cell c = bench.Measure(callers);
        const double rate = static_cast<double>(c.calls) / c.seconds;
        const double ideal_rate = latency > 0 ? pool * 1000.0 / (trips * latency) : 0;
        const double ideal_ms = trips * latency;
        std::printf("%7d %5d %8d %8lld %9.1f %7s %9.2f %7s %9.2f %7s %6.2f %5zu %5lld\n", latency,
                    pool, callers, static_cast<long long>(c.calls), rate,
                    Ratio(rate, ideal_rate).c_str(), c.p50_ms, Ratio(c.p50_ms, ideal_ms).c_str(),
                    c.p99_ms, Ratio(c.p99_ms, ideal_ms).c_str(), c.trips, c.most_sessions,
                    static_cast<long long>(c.failures));
        if (c.most_sessions > static_cast<size_t>(pool)) over_pool = true;
        std::fflush(stdout);
        if (callers == o.callers.front()) single[{latency, pool}] = rate;
        if (callers == o.callers.back()) most[{latency, pool}] = rate;
      }
    }
  }
  std::printf("\n%d callers against %d, calls/s, same run:\n", o.callers.back(), o.callers.front());
  for (const auto& [key, rate] : most) {
    const double one = single[key];
    std::printf("  latency %2d ms, pool %d: %.2fx\n", key.first, key.second,
                one > 0 ? rate / one : 0);
  }
  std::printf("sessions at once %s the pool's limit\n", over_pool ? "went ABOVE" : "stayed within");
  if (!bench.first_failure().empty()) {
    std::printf("first failure: %s\n", bench.first_failure().c_str());
  }
  bench.Stop();
  return 0;
}
