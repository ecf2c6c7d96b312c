// Credential generation and statement templating: the per-request costs of user creation.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "dbhelper/credsutil/credsutil.h"
#include "dbhelper/dbutil/dbutil.h"
#include "helper/strutil/strutil.h"

namespace {

credsutil::SQLCredentialsProducer Producer() {
  credsutil::SQLCredentialsProducer p;
  p.DisplayNameLen = 8;
  p.RoleNameLen = 8;
  p.UsernameLen = 30;
  p.Separator.assign(
      1, '_');  // operator= with a literal trips a g++ 12 -Wrestrict false positive at -O3
  return p;
}

void BM_GenerateUsername(benchmark::State& state) {
  const auto producer = Producer();
  const plugindb::UsernameConfig config{"token", "readonly-role"};
  for (auto _ : state) {
    auto name = producer.GenerateUsername(config);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_GenerateUsername);

void BM_GeneratePassword(benchmark::State& state) {
  const auto producer = Producer();
  for (auto _ : state) {
    auto password = producer.GeneratePassword();
    benchmark::DoNotOptimize(password);
  }
}
BENCHMARK(BM_GeneratePassword);

// Cutting a three-statement creation template and filling each piece, as the pipeline does.
void BM_CutAndFillThreeStatements(benchmark::State& state) {
  static constexpr char kTpl[] =
      "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\";\n"
      "GRANT CONNECT TO {{name}};\n"
      "ALTER USER {{name}} PASSWORD EXPIRE -- until {{expiration}}";
  const std::map<std::string, std::string> params{{"name", "v_token_readonly_AbCdEfGhIjKlM"},
                                                  {"password", "A1a-0123456789abcdef"},
                                                  {"expiration", "2031-07-04 09:05:00+0000"}};
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& piece : strutil::ParseArbitraryStringSlice(kTpl, ";")) {
      if (piece.empty()) continue;
      total += dbutil::QueryHelper(piece, params).size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_CutAndFillThreeStatements);

}  // namespace
