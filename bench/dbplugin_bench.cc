// The database service's own cost, measured through the plugin as it is shipped: the benchmark's
// plugin (dbplugin_bench_plugin.cc, static third-party linkage) is launched by the framework's
// host client and reached over its Unix socket with mutual TLS. On that one connection, five
// kinds of call, each at 1, 16 and 64 concurrent callers:
//   SyncFloor      a bare unary method on gRPC's synchronous API (CreateUser's messages); at 64
//                  callers the plugin's cap on synchronous server threads refuses some calls,
//                  and the table shows "refused"
//   CallbackFloor  the same on gRPC's callback API
//   HandOffFloor   the callback floor answering from one thread of its own: the least a service
//                  pays for running its work off gRPC's threads, as the database service does
//   PluginLayer    CreateUser of `dbplugin.Database` over a backend that does nothing, called
//                  with the generated stub (so the client side is the floors' own)
//   HostClient     the same CreateUser through the host-side `Database` client
//   Paired*        each caller alternates a floor call (callback or hand-off) and a layer call,
//                  so that both meet the machine in the same state; reports their time ratio
// After the runs a table gives each median as microseconds per call (wall time over calls of all
// callers) and the ratios of the plugin's layer to the floors, then the paired ratios.
//
//   dbplugin_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=12
//
// A second mode counts the plugin's threads while many slow calls are in flight: RevokeUser
// waits 2 s in the backend; the calls are made at once (asynchronously, from one thread), the
// plugin's /proc/<pid>/task entries are sampled while they run, then every call is cancelled.
//
//   dbplugin_bench --threads-under-slow-calls=2000 [--pool=N]
//
// In both modes, --pool=N sends an Init with "max_open_connections" N first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench/dbplugin_bench_floor.h"
#include "dbplugin/plugin.h"
#include "dbplugin/wire.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/impl/client_unary_call.h"
#include "pluginframework/client.h"
#include "pluginframework/grpc_client.h"

namespace {

using plugindb::pb::CreateUserRequest;
using plugindb::pb::CreateUserResponse;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The launched plugin and the stubs of the four kinds of call, all on its one connection.
struct Plugin {
  std::string dir;
  std::unique_ptr<plugin::Client> client;
  pid_t pid = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<plugindb::Database> db;
  std::unique_ptr<plugindb::pb::Database::Stub> stub;
  std::unique_ptr<grpc::internal::RpcMethod> sync_floor, callback_floor, handoff_floor;

  explicit Plugin(std::vector<std::string> env = {}) {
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
    env.push_back("TEST_TLS_CERT=" + dir + "/server.crt");
    env.push_back("TEST_TLS_KEY=" + dir + "/server.key");
    env.push_back("TEST_TLS_CLIENT_CA=" + dir + "/client.crt");
    cfg.Cmd = plugin::Command{BENCH_DB_PLUGIN_PATH, {}, std::move(env)};
    plugin::TLSConfig tls;
    tls.cert_chain_pem = Read(dir + "/client.crt");
    tls.private_key_pem = Read(dir + "/client.key");
    tls.root_ca_pem = Read(dir + "/server.crt");
    tls.server_name = "localhost";
    cfg.TLSConfig = tls;
    cfg.AllowedProtocols = {plugin::kProtocolGRPC};
    client = std::make_unique<plugin::Client>(std::move(cfg));
    auto proto = client->GetClient();
    if (!proto.ok()) {
      std::fprintf(stderr, "launching the plugin: %s\n", proto.error().Text().c_str());
      std::abort();
    }
    auto obj = (*proto)->Dispense(plugindb::kPluginName);
    if (!obj.ok()) std::abort();
    db = std::any_cast<std::shared_ptr<plugindb::Database>>(*obj);
    auto* grpc_client = dynamic_cast<plugin::GRPCClient*>(*proto);
    if (grpc_client == nullptr) std::abort();
    channel = grpc_client->Conn();
    stub = plugindb::pb::Database::NewStub(channel);
    sync_floor = std::make_unique<grpc::internal::RpcMethod>(
        bench::kSyncFloorMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel);
    callback_floor = std::make_unique<grpc::internal::RpcMethod>(
        bench::kCallbackFloorMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel);
    handoff_floor = std::make_unique<grpc::internal::RpcMethod>(
        bench::kHandOffFloorMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel);
    auto reattach = client->ReattachConfig();
    if (!reattach) std::abort();
    pid = reattach->Pid;
  }
  ~Plugin() {
    stub.reset();
    db.reset();
    client->Kill();
    std::filesystem::remove_all(dir);
  }
};

Plugin* g_plugin = nullptr;

CreateUserRequest Request() {
  CreateUserRequest req;
  req.mutable_statements()->add_creation("CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";");
  req.mutable_username_config()->set_displayname("token");
  req.mutable_username_config()->set_rolename("role");
  req.mutable_expiration()->set_seconds(1900000000);
  return req;
}

// CPU time (user and system) of all the plugin's live threads, in nanoseconds.
double PluginCpuNs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns;
}

// Charges the plugin's CPU time during a run to the run's calls, as the counter "plugin_cpu_us"
// (per call). Only the first caller measures: before the loop the others have not started, and
// after it they have all stopped (the loop's start and end wait for every caller).
class PluginCpu {
 public:
  explicit PluginCpu(benchmark::State& state) : state_(state) {
    if (state_.thread_index() == 0) start_ = PluginCpuNs(g_plugin->pid);
  }
  ~PluginCpu() {
    if (state_.thread_index() != 0 || state_.iterations() == 0) return;
    double calls = static_cast<double>(state_.iterations()) * state_.threads();
    state_.counters["plugin_cpu_us"] = (PluginCpuNs(g_plugin->pid) - start_) / 1e3 / calls;
  }

 private:
  benchmark::State& state_;
  double start_ = 0;
};

// One CreateUser to a floor method, or to the plugin's layer through the generated stub.
grpc::Status CallFloor(const grpc::internal::RpcMethod& method, const CreateUserRequest& req) {
  grpc::ClientContext ctx;
  CreateUserResponse resp;
  return grpc::internal::BlockingUnaryCall(g_plugin->channel.get(), method, &ctx, req, &resp);
}
grpc::Status CallLayer(const CreateUserRequest& req) {
  grpc::ClientContext ctx;
  CreateUserResponse resp;
  return g_plugin->stub->CreateUser(&ctx, req, &resp);
}

void CheckOk(benchmark::State& state, const grpc::Status& status) {
  if (!status.ok()) state.SkipWithError(status.error_message().c_str());
}

void Floor(benchmark::State& state, const grpc::internal::RpcMethod& method) {
  const auto req = Request();
  PluginCpu cpu(state);
  for (auto _ : state) CheckOk(state, CallFloor(method, req));
  state.SetItemsProcessed(state.iterations());
}

void BM_SyncFloor(benchmark::State& state) { Floor(state, *g_plugin->sync_floor); }
void BM_CallbackFloor(benchmark::State& state) { Floor(state, *g_plugin->callback_floor); }
void BM_HandOffFloor(benchmark::State& state) { Floor(state, *g_plugin->handoff_floor); }

void BM_PluginLayer(benchmark::State& state) {
  const auto req = Request();
  PluginCpu cpu(state);
  for (auto _ : state) CheckOk(state, CallLayer(req));
  state.SetItemsProcessed(state.iterations());
}

void BM_HostClient(benchmark::State& state) {
  plugindb::Statements st;
  st.Creation = {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";"};
  auto exp = timeutil::Time::FromUnix(1900000000);
  PluginCpu cpu(state);
  for (auto _ : state) {
    auto creds =
        g_plugin->db->CreateUser(callctx::Context::Background(), st, {"token", "role"}, exp);
    if (!creds.ok()) state.SkipWithError(creds.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Each caller alternates a floor call and a plugin-layer call, timing each, so that both meet the
// same machine at the same moment (a drift of the machine's speed between runs cancels out). The
// counter "ratio" is the layer's time over the floor's, averaged over the callers.
void Paired(benchmark::State& state, const grpc::internal::RpcMethod& floor) {
  const auto req = Request();
  double floor_ns = 0, layer_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    CheckOk(state, CallFloor(floor, req));
    auto t1 = std::chrono::steady_clock::now();
    CheckOk(state, CallLayer(req));
    auto t2 = std::chrono::steady_clock::now();
    floor_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    layer_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  if (floor_ns > 0 && state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    using benchmark::Counter;
    state.counters["ratio"] = Counter(layer_ns / floor_ns, Counter::kAvgThreads);
    state.counters["floor_us"] = Counter(floor_ns / n / 1e3, Counter::kAvgThreads);
    state.counters["layer_us"] = Counter(layer_ns / n / 1e3, Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PairedCallback(benchmark::State& state) { Paired(state, *g_plugin->callback_floor); }
void BM_PairedHandOff(benchmark::State& state) { Paired(state, *g_plugin->handoff_floor); }

#define CALLERS(b) BENCHMARK(b)->UseRealTime()->Threads(1)->Threads(16)->Threads(64)
CALLERS(BM_SyncFloor);
CALLERS(BM_CallbackFloor);
CALLERS(BM_HandOffFloor);
CALLERS(BM_PluginLayer);
CALLERS(BM_HostClient);
CALLERS(BM_PairedCallback);
CALLERS(BM_PairedHandOff);

// Passes everything to the console and keeps each repetition's calls per second, for the table
// of medians and ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        refused_[run.threads].insert(run.run_name.function_name);
        continue;
      }
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) {
        samples_[run.threads][run.run_name.function_name].push_back(it->second.value);
      }
      auto cpu = run.counters.find("plugin_cpu_us");
      if (cpu != run.counters.end()) {
        cpu_[run.threads][run.run_name.function_name].push_back(cpu->second.value);
      }
      for (const char* counter : {"ratio", "floor_us", "layer_us"}) {
        auto found = run.counters.find(counter);
        if (found != run.counters.end()) {
          paired_[run.threads][run.run_name.function_name + "/" + counter].push_back(
              found->second.value);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintTable() const {
    if (samples_.empty()) return;
    static constexpr const char* kKinds[] = {"BM_SyncFloor", "BM_CallbackFloor", "BM_HandOffFloor",
                                             "BM_PluginLayer", "BM_HostClient"};
    std::printf(
        "\nmachine: %u cores; us per call = wall time / calls of all callers, median of "
        "the repetitions\n",
        std::thread::hardware_concurrency());
    std::printf("%-8s %10s %10s %10s %10s %10s | %14s %13s %11s\n", "callers", "sync", "callback",
                "hand-off", "layer", "host", "layer/callback", "layer/handoff", "layer/sync");
    double spread = 0;
    for (const auto& [threads, row] : samples_) {
      std::map<std::string, double> us;  // kinds without a successful repetition are absent
      for (const char* kind : kKinds) {
        auto it = row.find(kind);
        if (it == row.end() || it->second.empty()) continue;
        auto v = it->second;
        std::sort(v.begin(), v.end());
        double median = Median(v);
        if (median <= 0) continue;
        spread = std::max(spread, (v.back() - v.front()) / median);
        us[kind] = 1e6 / median;
      }
      std::printf("%-8d", static_cast<int>(threads));
      for (const char* kind : kKinds) {
        auto it = us.find(kind);
        if (it == us.end()) {
          std::printf(" %10s", Refused(threads, kind) ? "refused" : "-");
        } else {
          std::printf(" %10.1f", it->second);
        }
      }
      auto ratio = [&](const char* over) {
        auto layer = us.find("BM_PluginLayer"), floor = us.find(over);
        if (layer == us.end() || floor == us.end()) return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", layer->second / floor->second);
        return std::string(buf);
      };
      std::printf(" | %14s %13s %11s\n", ratio("BM_CallbackFloor").c_str(),
                  ratio("BM_HandOffFloor").c_str(), ratio("BM_SyncFloor").c_str());
    }
    std::printf("(widest spread of calls/s over the repetitions, (max - min) / median: %.0f%%)\n",
                spread * 100);

    std::printf(
        "\nthe plugin's CPU time per call in us (all its threads), median of the repetitions\n");
    std::printf("%-8s %10s %10s %10s %10s %10s | %14s\n", "callers", "sync", "callback", "hand-off",
                "layer", "host", "layer/callback");
    for (const auto& entry : cpu_) {
      const auto& row = entry.second;
      auto med = [&row](const char* name) {
        auto it = row.find(name);
        return it == row.end() ? 0.0 : Median(it->second);
      };
      std::printf("%-8d", static_cast<int>(entry.first));
      for (const char* kind : kKinds) {
        double v = med(kind);
        if (v > 0) {
          std::printf(" %10.1f", v);
        } else {
          std::printf(" %10s", Refused(entry.first, kind) ? "refused" : "-");
        }
      }
      double cb = med("BM_CallbackFloor"), layer = med("BM_PluginLayer");
      std::printf(" | %14.3f\n", cb > 0 ? layer / cb : 0.0);
    }

    if (paired_.empty()) return;
    std::printf(
        "\nthe layer's time over the floor's with both called in turn by each caller: median of "
        "the repetitions (lowest-highest), and the medians of the two calls' times in us\n");
    std::printf("%-8s %24s %17s %24s %17s\n", "callers", "layer/callback", "us: callback layer",
                "layer/hand-off", "us: hand-off layer");
    for (const auto& entry : paired_) {
      std::printf("%-8d", static_cast<int>(entry.first));
      for (std::string kind : {"BM_PairedCallback", "BM_PairedHandOff"}) {
        auto it = entry.second.find(kind + "/ratio");
        if (it == entry.second.end() || it->second.empty()) {
          std::printf(" %24s %17s", "-", "-");
          continue;
        }
        auto v = it->second;
        std::sort(v.begin(), v.end());
        char ratio[64], times[64];
        std::snprintf(ratio, sizeof ratio, "%.3f (%.3f-%.3f)", Median(v), v.front(), v.back());
        auto med = [&entry, &kind](const char* counter) {
          auto c = entry.second.find(kind + "/" + counter);
          return c == entry.second.end() ? 0.0 : Median(c->second);
        };
        std::snprintf(times, sizeof times, "%.1f %.1f", med("floor_us"), med("layer_us"));
        std::printf(" %24s %17s", ratio, times);
      }
      std::printf("\n");
    }
  }

 private:
  // Whether a run of `kind` with `threads` callers failed (the server refused calls).
  bool Refused(int64_t threads, const char* kind) const {
    auto it = refused_.find(threads);
    return it != refused_.end() && it->second.count(kind) > 0;
  }

  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<int64_t, std::map<std::string, std::vector<double>>> samples_;  // calls/s
  std::map<int64_t, std::map<std::string, std::vector<double>>> cpu_;      // plugin_cpu_us
  std::map<int64_t, std::map<std::string, std::vector<double>>> paired_;   // ratio
  std::map<int64_t, std::set<std::string>> refused_;  // kinds with a failed run
};

int CountThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Sends the Init a host sends before its first operation, with "max_open_connections" `pool`.
bool InitPool(Plugin& p, int pool) {
  grpc::ClientContext ctx;
  plugindb::pb::InitRequest req;
  req.set_config("{\"max_open_connections\":" + std::to_string(pool) + "}");
  plugindb::pb::InitResponse resp;
  auto status = p.stub->Init(&ctx, req, &resp);
  if (!status.ok()) std::fprintf(stderr, "init: %s\n", status.error_message().c_str());
  return status.ok();
}

int ThreadsUnderSlowCalls(int calls, int pool) {
  constexpr int kSlowMs = 2000;
  Plugin p({"BENCH_SLOW_REVOKE_MS=" + std::to_string(kSlowMs)});
  if (pool > 0 && !InitPool(p, pool)) return 1;
  const int idle = CountThreads(p.pid);

  struct Call {
    grpc::ClientContext ctx;
    plugindb::pb::Empty resp;
  };
  std::vector<std::unique_ptr<Call>> inflight;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::map<grpc::StatusCode, int> codes;
  plugindb::pb::RevokeUserRequest req;
  req.set_username("someone");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    inflight.push_back(std::make_unique<Call>());
    auto* c = inflight.back().get();
    p.stub->async()->RevokeUser(&c->ctx, &req, &c->resp, [&](const grpc::Status& s) {
      std::lock_guard<std::mutex> lock(mu);
      ++codes[s.error_code()];
      ++done;
      cv.notify_all();
    });
  }
  // Sample while the first calls are still waiting in the backend.
  int peak = idle;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kSlowMs * 3 / 4)) {
    peak = std::max(peak, CountThreads(p.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int finished_early;
  {
    std::lock_guard<std::mutex> lock(mu);
    finished_early = done;
  }
  for (auto& c : inflight) c->ctx.TryCancel();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == calls; });
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
  std::printf("%d concurrent RevokeUser calls waiting %d ms in the backend, pool %s\n", calls,
              kSlowMs, pool > 0 ? std::to_string(pool).c_str() : "not configured");
  std::printf("plugin threads: %d before the calls, %d at most while they were in flight\n", idle,
              peak);
  std::printf("calls ended before the cancellation: %d; all ended %.2f s after the first\n",
              finished_early, elapsed);
  for (const auto& [code, n] : codes) std::printf("  status %d: %d calls\n", int(code), n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int slow_calls = 0, pool = 0;
  int kept = 1;  // our own flags are taken out; the rest are Google Benchmark's
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--threads-under-slow-calls=", 0) == 0) {
      slow_calls = std::atoi(arg.c_str() + 27);
    } else if (arg.rfind("--pool=", 0) == 0) {
      pool = std::atoi(arg.c_str() + 7);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (slow_calls > 0) return ThreadsUnderSlowCalls(slow_calls, pool);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Plugin p;
  if (pool > 0 && !InitPool(p, pool)) return 1;
  g_plugin = &p;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  g_plugin = nullptr;
  return 0;
}
