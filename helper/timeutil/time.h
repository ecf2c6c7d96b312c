// A point in time with nanosecond resolution, held in a fixed zone offset.
//
// Covers years 0001 to 9999 and beyond (a 64-bit count of seconds), which a nanosecond count
// since 1970 cannot. The default value is the zero time, 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>

namespace timeutil {

// Seconds from 1970-01-01T00:00:00Z back to 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroUnixSeconds = -62135596800;

struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                        // 0 to 999999999 within that second
  int32_t utc_offset = 0;                   // seconds east of UTC of the zone it is shown in

  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t utc_offset = 0) {
    return Time{seconds, nanos, utc_offset};
  }
  static Time Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    int64_t s = ns / 1000000000;
    int32_t n = static_cast<int32_t>(ns % 1000000000);
    if (n < 0) {
      n += 1000000000;
      --s;
    }
    return Time{s, n, 0};
  }

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The same instant shown in UTC.
  Time UTC() const { return Time{unix_seconds, nanos, 0}; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date (any year from -32767 to 32767).
inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{static_cast<int>(y)} / month{m} / day{d}}.time_since_epoch().count();
}

// The date of a count of days since 1970-01-01.
inline void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  y = static_cast<int>(ymd.year());
  m = static_cast<unsigned>(ymd.month());
  d = static_cast<unsigned>(ymd.day());
}

// A wall-clock date and time, to the second.
struct Civil {
  int64_t year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01T00:00:00 of the same wall clock.
inline int64_t LocalSeconds(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + int64_t{c.hour} * 3600 +
         int64_t{c.minute} * 60 + c.second;
}

// The wall-clock date and time of `t` in its own offset.
inline Civil CivilOf(const Time& t) {
  const int64_t local = t.unix_seconds + t.utc_offset;
  // Floor division, so that instants before 1970 fall on the right day.
  const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const auto secs = static_cast<unsigned>(local - days * 86400);
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  return c;
}

}  // namespace timeutil
