// The SQL layer: a pool checkout and return over a driver that does nothing, and one statement
// executed through the "oci8" driver on the Oracle stand-in with no latency (found through the
// program's own search path).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nlohmann/json.hpp"
#include "sql/oci8/oci8.h"
#include "sql/sql.h"

namespace {

class NopConn : public sql::driver::Conn {
 public:
  fault::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const callctx::Context&,
                                                            std::string_view) override {
    return fault::New("unsupported");
  }
  fault::Result<std::unique_ptr<sql::driver::Tx>> Begin(const callctx::Context&) override {
    return fault::New("unsupported");
  }
  fault::Error Ping(const callctx::Context&) override { return {}; }
  bool IsValid() const override { return true; }
  fault::Error Close() override { return {}; }
};

class NopDriver : public sql::driver::Driver {
 public:
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(const callctx::Context&,
                                                         std::string_view) override {
    return std::unique_ptr<sql::driver::Conn>(new NopConn());
  }
};

std::shared_ptr<sql::DB>& SharedPool() {
  static std::shared_ptr<sql::DB> db = [] {
    auto d = sql::DB::OpenWith(std::make_shared<NopDriver>(), "");
    d->SetMaxOpenConns(2);
    return d;
  }();
  return db;
}

// One checkout and return (a ping on a driver that does nothing), from 1 to 8 threads sharing
// a pool limited to 2 connections.
void BM_PoolCheckoutReturn(benchmark::State& state) {
  auto& db = SharedPool();
  callctx::Context ctx;
  for (auto _ : state) {
    if (fault::Error e = db->Ping(ctx)) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_PoolCheckoutReturn)->ThreadRange(1, 8)->UseRealTime();

// The same with a cancellable call context, which registers a wake-up only when it must wait.
void BM_PoolCheckoutReturnWithContext(benchmark::State& state) {
  auto& db = SharedPool();
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context());
  for (auto _ : state) {
    if (fault::Error e = db->Ping(ctx)) state.SkipWithError(e.Text().c_str());
  }
  cancel();
}
BENCHMARK(BM_PoolCheckoutReturnWithContext)->ThreadRange(1, 8)->UseRealTime();

// One statement (prepare, execute, release) on a pooled stand-in connection.
void BM_StandinStatement(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path path = fs::temp_directory_path() / ("sql-bench-" + std::to_string(getpid()) + ".json");
  nlohmann::json doc = {
      {"users", {{"SYSTEM", {{"password", "manager"}, {"privileges", {"CREATE SESSION", "DBA"}}}}}},
      {"sessions", nlohmann::json::array()},
      {"log", nlohmann::json::array()},
      {"faults", nlohmann::json::array()},
      {"latency_ms", 0},
      {"connect", {"db:1521/ORCL"}}};
  std::ofstream(path) << doc.dump();
  setenv("ORACLE_STANDIN_STATE", path.c_str(), 1);
  oci8::Register();
  auto db = sql::DB::Open("oci8", "system/manager@db:1521/ORCL");
  callctx::Context ctx;
  if (fault::Error e = (*db)->Ping(ctx)) {
    state.SkipWithError(e.Text().c_str());
  } else {
    for (auto _ : state) {
      if (fault::Error e2 = (*db)->Exec(ctx, "BEGIN NULL; END;")) {
        state.SkipWithError(e2.Text().c_str());
        break;
      }
    }
  }
  (void)(*db)->Close();
  fs::remove(path);
}
BENCHMARK(BM_StandinStatement)->UseRealTime();

}  // namespace
