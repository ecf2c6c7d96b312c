// The structured logger's costs: a message below the threshold, and a line with three pairs
// formatted to a writer that drops it; spdlog writing a comparable JSON line is the reference.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "helper/iox/writer.h"
#include "logging/log.h"

namespace {

std::shared_ptr<logging::Logger> NewLogger(bool json) {
  return logging::New({.Name = "plugin",
                       .Level = logging::Level::Info,
                       .Output = std::make_shared<iox::DiscardWriter>(),
                       .JSONFormat = json});
}

void BM_BelowThreshold(benchmark::State& state) {
  auto logger = NewLogger(true);
  for (auto _ : state) logger->Debug("plugin address");
}
BENCHMARK(BM_BelowThreshold);

void BM_BelowThresholdWithPairs(benchmark::State& state) {
  auto logger = NewLogger(true);
  const std::string addr = "/tmp/plugin123456789";
  for (auto _ : state)
    logger->Debug("plugin address", {"address", addr, "network", "unix", "pid", 4242});
}
BENCHMARK(BM_BelowThresholdWithPairs);

void BM_JSONLineThreePairs(benchmark::State& state) {
  auto logger = NewLogger(true);
  const std::string addr = "/tmp/plugin123456789";
  for (auto _ : state)
    logger->Info("plugin address", {"address", addr, "network", "unix", "pid", 4242});
}
BENCHMARK(BM_JSONLineThreePairs)->ThreadRange(1, 4);

void BM_TextLineThreePairs(benchmark::State& state) {
  auto logger = NewLogger(false);
  const std::string addr = "/tmp/plugin123456789";
  for (auto _ : state)
    logger->Info("plugin address", {"address", addr, "network", "unix", "pid", 4242});
}
BENCHMARK(BM_TextLineThreePairs);

// Formats every message with the logger's pattern, then drops it (spdlog's own null sink skips
// the formatting, which would not compare like with like).
class FormatAndDropSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> NewSpdlog() {
  auto logger = std::make_shared<spdlog::logger>("plugin", std::make_shared<FormatAndDropSink>());
  logger->set_pattern(
      R"({"@level":"%l","@message":%v,"@module":"%n","@timestamp":"%Y-%m-%dT%H:%M:%S.%f%z"})");
  logger->set_level(spdlog::level::info);
  return logger;
}

void BM_SpdlogBelowThreshold(benchmark::State& state) {
  auto logger = NewSpdlog();
  for (auto _ : state) logger->debug("plugin address");
}
BENCHMARK(BM_SpdlogBelowThreshold);

void BM_SpdlogJSONLineThreePairs(benchmark::State& state) {
  auto logger = NewSpdlog();
  const std::string addr = "/tmp/plugin123456789";
  for (auto _ : state) {
    logger->info(R"("plugin address","address":"{}","network":"{}","pid":{})", addr, "unix", 4242);
  }
}
BENCHMARK(BM_SpdlogJSONLineThreePairs)->ThreadRange(1, 4);

// The two JSON lines above in alternating batches of one loop, so that both meet the machine in
// the same state: "ratio" is our time over spdlog's (below 1: ours is quicker), "ours_ns" and
// "spdlog_ns" the time per line of each. Run with repetitions for the spread of the ratio.
void BM_JSONLineOverSpdlog(benchmark::State& state) {
  auto ours = NewLogger(true);
  auto theirs = NewSpdlog();
  const std::string addr = "/tmp/plugin123456789";
  constexpr int kBatch = 64;
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{}, theirs_time{};
  auto run_ours = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      ours->Info("plugin address", {"address", addr, "network", "unix", "pid", 4242});
    ours_time += Clock::now() - start;
  };
  auto run_theirs = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      theirs->info(R"("plugin address","address":"{}","network":"{}","pid":{})", addr, "unix",
                   4242);
    theirs_time += Clock::now() - start;
  };
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    ours_first = !ours_first;
  }
  const double lines = static_cast<double>(state.iterations()) * kBatch;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count();
  const double theirs_ns = std::chrono::duration<double, std::nano>(theirs_time).count();
  if (lines > 0 && theirs_ns > 0) {
    state.counters["ratio"] = ours_ns / theirs_ns;
    state.counters["ours_ns"] = ours_ns / lines;
    state.counters["spdlog_ns"] = theirs_ns / lines;
  }
}
BENCHMARK(BM_JSONLineOverSpdlog);

}  // namespace
