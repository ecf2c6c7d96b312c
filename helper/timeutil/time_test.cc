#include "helper/timeutil/time.h"

#include <gtest/gtest.h>

namespace timeutil {
namespace {

// The wall clock of an instant in its own offset, and back: around 1970, before it (where a
// truncating division would land on the next day), at a day's last second and in year 1.
TEST(CivilTest, WallClockOfAnInstantAndBack) {
  struct Case {
    const char* name;
    Time t;
    Civil want;
  } cases[] = {
      {"epoch", Time::FromUnix(0), {1970, 1, 1, 0, 0, 0}},
      {"a second before", Time::FromUnix(-1), {1969, 12, 31, 23, 59, 59}},
      {"east of UTC", Time::FromUnix(0, 0, 5 * 3600 + 45 * 60), {1970, 1, 1, 5, 45, 0}},
      {"west of UTC", Time::FromUnix(3600, 0, -2 * 3600), {1969, 12, 31, 23, 0, 0}},
      {"leap day", Time::FromUnix(951782400), {2000, 2, 29, 0, 0, 0}},
      {"zero time", Time{}, {1, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Civil got = CivilOf(c.t);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(LocalSeconds(got), c.t.unix_seconds + c.t.utc_offset);
  }
}

}  // namespace
}  // namespace timeutil
