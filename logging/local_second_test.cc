#include "logging/local_second.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace logging::internal {
namespace {

// Sets TZ for the scope of a test and restores it after.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    Set(zone);
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The stamps made the plain way: the instant split afresh, fields printed one by one.
std::string WantJSON(int64_t secs, int32_t nanos) {
  const time_t t = static_cast<time_t>(secs);
  tm l{};
  localtime_r(&t, &l);
  char buf[64];
  snprintf(buf, sizeof buf, "%04u-%02d-%02dT%02d:%02d:%02d.%06d",
           static_cast<unsigned>(l.tm_year + 1900) % 10000, l.tm_mon + 1, l.tm_mday, l.tm_hour,
           l.tm_min, l.tm_sec, nanos / 1000);
  std::string s = buf;
  if (l.tm_gmtoff == 0) return s + "Z";
  const long abs = std::labs(l.tm_gmtoff);
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", l.tm_gmtoff < 0 ? '-' : '+', abs / 3600 % 100,
           abs / 60 % 60);
  return s + buf;
}

std::string WantText(int64_t secs, int32_t nanos) {
  std::string json = WantJSON(secs, nanos);
  std::string zone = json.substr(26);
  if (zone != "Z") zone.erase(3, 1);  // +01:00 -> +0100
  return json.substr(0, 23) + zone;
}

std::string JSON(int64_t secs, int32_t nanos) {
  char buf[kStampCapacity];
  return std::string(buf, FormatJSONStamp(LocalSecondOf(secs), nanos, buf));
}

std::string Text(int64_t secs, int32_t nanos) {
  char buf[kStampCapacity];
  return std::string(buf, FormatTextStamp(LocalSecondOf(secs), nanos, buf));
}

constexpr const char* kZones[] = {
    "UTC",
    "Europe/Berlin",
    "Asia/Kolkata",         // +05:30
    "America/St_Johns",     // -03:30 / -02:30
    "Australia/Lord_Howe",  // +10:30 / +11:00
    "Africa/Monrovia",      // -00:44:30 before 1972
    "Pacific/Kiritimati",   // +14:00
    "<-0330>3:30",          // a zone written out, not read from a file
};

// Instants around daylight-time changes and other edges, each with its neighbours.
constexpr int64_t kInstants[] = {
    1743296400,   // 2025-03-30T01:00:00Z, Central Europe to summer time
    1761440400,   // 2025-10-26T01:00:00Z, and back
    1762057800,   // 2025-11-02T04:30:00Z, Newfoundland back to standard time
    1743865200,   // 2025-04-05T15:00:00Z, Lord Howe back to standard time (half an hour)
    0,            // 1970-01-01T00:00:00Z
    -300000000,   // 1960: before 1970, a sub-minute offset in Monrovia
    253402300799  // 9999-12-31T23:59:59Z
};

TEST(LocalSecondTest, StampsMatchAFreshSplitAcrossSecondsAndZones) {
  ScopedZone restore("UTC");
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedZone::Set(zone);
    for (int64_t base : kInstants) {
      // The second before, the boundary and the one after, each twice: a fresh split, then the
      // cached one, then on to the next second.
      for (int64_t secs = base - 1; secs <= base + 1; ++secs) {
        for (int32_t nanos : {0, 999, 1000, 123456789, 999999999}) {
          SCOPED_TRACE(testing::Message() << secs << "." << nanos);
          EXPECT_EQ(JSON(secs, nanos), WantJSON(secs, nanos));
          EXPECT_EQ(Text(secs, nanos), WantText(secs, nanos));
        }
      }
    }
  }
}

TEST(LocalSecondTest, AZoneChangedWithinTheSecondIsSeenAtOnce) {
  ScopedZone restore("UTC");
  const int64_t secs = 1761440401;  // one second after Central Europe left summer time
  for (int round = 0; round < 2; ++round) {
    for (const char* zone : kZones) {
      SCOPED_TRACE(zone);
      ScopedZone::Set(zone);
      EXPECT_EQ(JSON(secs, 5000), WantJSON(secs, 5000));
      EXPECT_EQ(Text(secs, 5000000), WantText(secs, 5000000));
    }
  }
}

TEST(LocalSecondTest, TheSplitHasTheLocalFields) {
  ScopedZone zone("Asia/Kolkata");
  const tm& l = LocalSecondOf(1743296400).local;  // 2025-03-30T06:30:00+05:30, a Sunday
  EXPECT_EQ(l.tm_year, 125);
  EXPECT_EQ(l.tm_mon, 2);
  EXPECT_EQ(l.tm_mday, 30);
  EXPECT_EQ(l.tm_hour, 6);
  EXPECT_EQ(l.tm_min, 30);
  EXPECT_EQ(l.tm_wday, 0);
  EXPECT_EQ(l.tm_gmtoff, 19800);
  EXPECT_STREQ(l.tm_zone, "IST");
}

}  // namespace
}  // namespace logging::internal
