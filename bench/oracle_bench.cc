// The Oracle backend's CreateUser on the Oracle stand-in with no latency, and where its time
// goes: generating the credentials, cutting and filling the statements, and the stand-in's own
// work for the same two statements in one transaction. The program finds the stand-in through
// its own search path.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbhelper/dbtxn/dbtxn.h"
#include "helper/strutil/strutil.h"
#include "nlohmann/json.hpp"
#include "oracle/oracle.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCreation =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CREATE SESSION TO {{name}};";
constexpr int kResetEvery = 128;

const json& Users() {
  static const json kUsers = {
      {"SYSTEM", {{"password", "manager"}, {"privileges", {"CREATE SESSION", "DBA"}}}}};
  return kUsers;
}

// A state file of its own for one benchmark, removed at the end.
class StandinState {
 public:
  StandinState() {
    path_ = fs::temp_directory_path() / ("oracle-bench-" + std::to_string(getpid()) + ".json");
    json doc = {{"users", Users()},     {"sessions", json::array()},
                {"log", json::array()}, {"faults", json::array()},
                {"latency_ms", 0},      {"connect", {"db:1521/ORCL"}}};
    std::ofstream(path_) << doc.dump();
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }
  ~StandinState() { fs::remove(path_); }
  // Drops the accounts and the log the benchmark made, so the file stays small; the open
  // sessions stay. Called with the timer paused.
  void Reset() const {
    json doc;
    {
      std::ifstream in(path_);
      doc = json::parse(in);
    }
    doc["users"] = Users();
    doc["log"] = json::array();
    fs::path tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << doc.dump();
    fs::rename(tmp, path_);
  }

 private:
  fs::path path_;
};

// The whole operation: lock, generation, pool, transaction, the two statements, commit.
void BM_CreateUser(benchmark::State& state) {
  StandinState standin;
  auto backend = oracle::New();
  callctx::Context ctx;
  auto init = backend->Init(
      ctx,
      configmap::FromJson(json{{"connection_url", "{{username}}/{{password}}@db:1521/ORCL"},
                               {"username", "system"},
                               {"password", "manager"}}),
      true);
  if (!init.ok()) {
    state.SkipWithError(init.error().Text().c_str());
    return;
  }
  plugindb::Statements st;
  st.Creation = {kCreation};
  int n = 0;
  for (auto _ : state) {
    auto r = backend->CreateUser(ctx, st, {"Token-Al.Smith", "Read.Only"}, timeutil::Time::Now());
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    if (++n % kResetEvery == 0) {
      state.PauseTiming();
      standin.Reset();
      state.ResumeTiming();
    }
  }
  (void)backend->Close();
}
BENCHMARK(BM_CreateUser)->UseRealTime();

// User name, password and expiration text.
void BM_GenerateCredentials(benchmark::State& state) {
  const std::shared_ptr<oracle::oracleCredentialsProducer> credentials =
      oracle::NewProducers().credentials;
  const timeutil::Time expiration = timeutil::Time::Now();
  for (auto _ : state) {
    auto name = credentials->GenerateUsername({"Token-Al.Smith", "Read.Only"});
    auto password = credentials->GeneratePassword();
    auto text = credentials->GenerateExpiration(expiration);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(password);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateCredentials);

// Cutting the creation element and filling both statements.
void BM_CutAndFillCreation(benchmark::State& state) {
  const dbtxn::Params params = {{"name", "v_token_al_read_onl_abcdefghij"},
                                {"password", "A1a_0123456789abcdef"},
                                {"expiration", "2031-07-04 09:05:00+0000"}};
  for (auto _ : state) {
    for (const std::string& piece : strutil::ParseArbitraryStringSlice(kCreation, ";")) {
      std::string_view query = strutil::TrimSpace(piece);
      if (query.empty()) continue;
      std::string filled = dbtxn::parseQuery(&params, query);
      benchmark::DoNotOptimize(filled);
    }
  }
}
BENCHMARK(BM_CutAndFillCreation);

// The stand-in's share: the same two filled statements in one transaction on a pooled
// connection, straight through the SQL layer.
void BM_StandinCreationStatements(benchmark::State& state) {
  StandinState standin;
  auto backend = oracle::New();  // registers the driver
  auto db = sql::DB::Open("oci8", "system/manager@db:1521/ORCL");
  callctx::Context ctx;
  if (fault::Error e = (*db)->Ping(ctx)) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string name = "v_bench_" + std::to_string(n);
    auto tx = (*db)->BeginTx(ctx);
    fault::Error e;
    if (!tx.ok()) {
      e = tx.error();
    } else if (!(e = tx->Exec(ctx,
                              "CREATE USER " + name + " IDENTIFIED BY A1a_0123456789abcdef")) &&
               !(e = tx->Exec(ctx, "GRANT CREATE SESSION TO " + name))) {
      e = tx->Commit();
    }
    if (e) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    if (++n % kResetEvery == 0) {
      state.PauseTiming();
      standin.Reset();
      state.ResumeTiming();
    }
  }
  (void)(*db)->Close();
}
BENCHMARK(BM_StandinCreationStatements)->UseRealTime();

}  // namespace
