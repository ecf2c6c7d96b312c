// Credential generation under the optional keys against today's generation, in the same run:
// passwords under a policy against the default "A1a_" passwords, and user names from a
// template against the default layout. Each iteration times a block of default generations
// and then a block of the candidate's, interleaved, so both see the same machine state; the
// counters give nanoseconds per value for each and their ratio ("ratio", candidate over today).
// The producers are the ones the plugin runs (oracle::NewProducers), configured through Configure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "nlohmann/json.hpp"
#include "oracle/creds.h"
#include "oracle/oracle.h"

namespace {

using nlohmann::json;

constexpr int kBlock = 64;

oracle::oracleCredentialsProducer Shipped() { return *oracle::NewProducers().credentials; }

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& state, double today, double candidate) {
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["today_ns"] = today / n * 1e9;
  state.counters["keys_ns"] = candidate / n * 1e9;
  state.counters["ratio"] = candidate / today;
}

const json& PasswordPolicies(size_t i) {
  static const json kPolicies[] = {
      {{"password_min_upper", 2},
       {"password_min_lower", 2},
       {"password_min_digits", 2},
       {"password_min_special", 2}},
      {{"password_length", 30},
       {"password_min_upper", 2},
       {"password_min_lower", 2},
       {"password_min_digits", 2},
       {"password_min_special", 2},
       {"password_special_chars", "~!@#$^&*()_-+={}[]/<>,.;?':|"}},
      {{"password_length", 128},
       {"password_min_upper", 10},
       {"password_min_lower", 10},
       {"password_min_digits", 10},
       {"password_min_special", 10}},
  };
  return kPolicies[i];
}

void BM_PasswordPolicyAgainstToday(benchmark::State& state) {
  const json& keys = PasswordPolicies(static_cast<size_t>(state.range(0)));
  state.SetLabel(keys.dump());
  const oracle::oracleCredentialsProducer today = Shipped();
  oracle::oracleCredentialsProducer policy = Shipped();
  if (fault::Error e = policy.Configure(std::make_shared<json>(keys))) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  double t_today = 0, t_policy = 0;
  for (auto _ : state) {
    t_today += Seconds([&] {
      for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(today.GeneratePassword());
    });
    t_policy += Seconds([&] {
      for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(policy.GeneratePassword());
    });
  }
  Report(state, t_today, t_policy);
}
BENCHMARK(BM_PasswordPolicyAgainstToday)->DenseRange(0, 2)->UseRealTime();

struct NameCase {
  const char* template_text;
  int max_length;
  plugindb::UsernameConfig config;
};

const NameCase& NameCases(size_t i) {
  static const NameCase kCases[] = {
      {"app_{{role_name}}_{{random 8}}", 30, {"token", "readonly-role"}},
      // Every field, and a display name long enough to be cut.
      {"C##{{role_name}}_{{display_name}}_{{random 6}}_{{unix_time}}",
       30,
       {"Token-Al.Smith-of-the-reporting-team", "Read.Only"}},
      {"{{display_name}}_{{role_name}}_{{random 20}}_{{unix_time}}",
       128,
       {std::string(150, 'd'), "readonly-role"}},
  };
  return kCases[i];
}

void BM_UsernameTemplateAgainstToday(benchmark::State& state) {
  const NameCase& c = NameCases(static_cast<size_t>(state.range(0)));
  state.SetLabel(std::string(c.template_text) + " max " + std::to_string(c.max_length));
  const oracle::oracleCredentialsProducer today = Shipped();
  oracle::oracleCredentialsProducer named = Shipped();
  const json keys = {{"username_template", c.template_text}, {"username_max_length", c.max_length}};
  if (fault::Error e = named.Configure(std::make_shared<json>(keys))) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  const plugindb::UsernameConfig config = c.config;
  double t_today = 0, t_named = 0;
  for (auto _ : state) {
    t_today += Seconds([&] {
      for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(today.GenerateUsername(config));
    });
    t_named += Seconds([&] {
      for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(named.GenerateUsername(config));
    });
  }
  Report(state, t_today, t_named);
}
BENCHMARK(BM_UsernameTemplateAgainstToday)->DenseRange(0, 2)->UseRealTime();

}  // namespace
