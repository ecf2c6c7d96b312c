/*
 * Log lines go to an in-memory writer whose contents are then compared, covering the stamp, the
 * closing newline, whole lines under concurrency and the default output. The fixture points the
 * process-wide logger at its own writer before each test and puts the default back afterwards,
 * because that logger outlives the tests. The LineLoggerTest cases do without the fixture, and the
 * last one relies on the default being in place.
 */
#include "logging/global.h"

#include <time.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testutil/text.h"

namespace logging {
namespace {

// The wall clock's current second. time() reads a coarse clock that can lag the precise one the
// logger stamps lines with by a tick, which would make a line look later than "after".
time_t PreciseNow() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

using testutil::HasShape;
using testutil::Lines;

std::string LocalStamp(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

class PlainLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone away from UTC, so that a UTC stamp would show.
    setenv("TZ", "Asia/Kathmandu", 1);
    // localtime_r need not reread TZ by itself, so the new zone is loaded here before a stamp is
    // made.
    tzset();
    SetPlainOutput(out_);
  }
  void TearDown() override { SetPlainOutput(nullptr); }
  std::shared_ptr<iox::StringWriter> out_ = std::make_shared<iox::StringWriter>();
};

TEST_F(PlainLogTest, PrefixesLocalDateAndTime) {
  const time_t before = PreciseNow();
  PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", "boom");
  const time_t after = PreciseNow();
  const std::string got = out_->Contents();
  const std::string msg = "[ERR] plugin: plugin acceptAndServe error: boom\n";
  // The second can turn while the line is being logged, so the stamp of either end is accepted.
  EXPECT_THAT(got, ::testing::AnyOf(LocalStamp(before) + msg, LocalStamp(after) + msg));
  EXPECT_TRUE(HasShape(got.substr(0, 20), "9999/99/99 99:99:99 ")) << got;
}

TEST_F(PlainLogTest, AddsANewlineOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string suffix;
  } cases[] = {{"no newline", "no newline\n"}, {"has one\n", "has one\n"}, {"", "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    out_->Reset();
    PlainLog(c.message);
    const std::string got = out_->Contents();
    // A stamp such as "2026/12/20 04:26:15 " takes 20 bytes: 10 for the date, 8 for the time and a
    // blank after each.
    ASSERT_EQ(got.size(), 20 + c.suffix.size()) << got;
    EXPECT_EQ(got.substr(20), c.suffix);
  }
}

TEST_F(PlainLogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        PlainLogf("thread %d line %d %s", t, i, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = Lines(out_->Contents());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 220u) << line;
    ASSERT_TRUE(HasShape(line.substr(0, 20), "9999/99/99 99:99:99 ")) << line;
    ASSERT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'x')) << line;
    const std::string id = line.substr(20, line.size() - 221);
    ASSERT_TRUE(id.starts_with("thread ")) << line;
    seen.insert(id);
  }
  // The line count alone would miss one line lost and another written twice; distinct ids rule
  // that out.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(LineLoggerTest, PrefixAndNoStamp) {
  auto out = std::make_shared<iox::StringWriter>();
  LineLogger logger(out, "pfx ");
  logger.Print("hello");
  logger.SetOutput(nullptr);
  logger.Print("dropped");
  EXPECT_EQ(out->Contents(), "pfx hello\n");
}

TEST(LineLoggerTest, DefaultOutputIsTheOriginalStandardError) {
  EXPECT_EQ(PlainLogger().Output(), iox::OriginalStderr());
  iox::SetStderr(std::make_shared<iox::DiscardWriter>());
  EXPECT_EQ(PlainLogger().Output(), iox::OriginalStderr());
  iox::SetStderr(nullptr);
}

}  // namespace
}  // namespace logging
