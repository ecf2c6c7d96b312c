#include "helper/timeutil/stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace timeutil {
namespace {

// The test runs with TZ=Asia/Kathmandu (UTC+05:45), so that a stamp in UTC would show.
TEST(FormatLocalStampTest, PartsInLocalTime) {
  const std::time_t t = 1797740775;  // 2026-12-20T04:26:15Z
  const struct {
    unsigned parts;
    const char* want;
  } cases[] = {
      {kStampDate | kStampTime, "2026/12/20 10:11:15 "},
      {kStampDate, "2026/12/20 "},
      {kStampTime, "10:11:15 "},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    char buf[kLocalStampCapacity];
    const size_t n = FormatLocalStamp(t, c.parts, buf);
    EXPECT_EQ(std::string(buf, n), c.want);
  }
  char buf[kLocalStampCapacity];
  const size_t n = FormatLocalStamp(-62135596800, kStampDate | kStampTime, buf);  // year 1
  EXPECT_EQ(std::string(buf, n), "0001/01/01 05:41:16 ");  // local mean time then
}

TEST(LocalStampNowTest, IsTheCurrentSecond) {
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  const std::time_t before = now();
  const std::string got = LocalStampNow();
  const std::time_t after = now();
  char a[kLocalStampCapacity], b[kLocalStampCapacity];
  const std::string want_before(a, FormatLocalStamp(before, kStampDate | kStampTime, a));
  const std::string want_after(b, FormatLocalStamp(after, kStampDate | kStampTime, b));
  EXPECT_TRUE(got == want_before || got == want_after) << got;
  EXPECT_EQ(got.size(), 20u);
}

}  // namespace
}  // namespace timeutil
