/*
 * Turns a Unix second into local date, time and zone texts once, then builds log stamps from them
 * mostly by copying. LocalSecondOf hands out the calling thread's cached split and refills it
 * through Split when the second or the zone differs. The two formatters copy the ready
 * 19-character prefix, write the fraction from the nanoseconds and append the zone text in their
 * own form.
 */
#include "logging/local_second.h"

#include <cstring>

namespace logging::internal {
namespace {

// Writes `v` as exactly `width` decimal digits ending just before `end`.
void PutDigits(char* end, unsigned v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// What tzset() leaves behind for the zone in force.
struct ZoneMark {
  const char* standard = nullptr;
  const char* daylight_name = nullptr;
  long offset = 0;
  int has_daylight = 0;

  static ZoneMark Current() { return {::tzname[0], ::tzname[1], ::timezone, ::daylight}; }
  bool operator==(const ZoneMark&) const = default;
};

struct Cache {
  bool valid = false;
  ZoneMark zone;
  LocalSecond second;
};

// One cache per thread, so lookups and refills need no lock.
thread_local Cache tl_cache;

void Split(int64_t unix_seconds, LocalSecond& s) {
  s.unix_seconds = unix_seconds;
  const time_t t = static_cast<time_t>(unix_seconds);
  s.local = tm{};
  localtime_r(&t, &s.local);
  const tm& l = s.local;
  std::memcpy(s.date_time, "0000-00-00T00:00:00", 19);
  // Each end offset is one past its field, so the template's separators survive: the month ends at
  // 7, filling 5 and 6 and leaving the dash at 4.
  PutDigits(s.date_time + 4, static_cast<unsigned>(l.tm_year + 1900) % 10000, 4);
  PutDigits(s.date_time + 7, static_cast<unsigned>(l.tm_mon + 1), 2);
  PutDigits(s.date_time + 10, static_cast<unsigned>(l.tm_mday), 2);
  PutDigits(s.date_time + 13, static_cast<unsigned>(l.tm_hour), 2);
  PutDigits(s.date_time + 16, static_cast<unsigned>(l.tm_min), 2);
  PutDigits(s.date_time + 19, static_cast<unsigned>(l.tm_sec), 2);
  const long off = l.tm_gmtoff;
  if (off == 0) {
    s.json_zone[0] = s.text_zone[0] = 'Z';
    s.json_zone_size = s.text_zone_size = 1;
    return;
  }
  // The sign is taken off before dividing: -12600 gives 3 hours and 30 minutes, "-03:30". Seconds
  // of the offset are dropped, so -2670 gives "-00:44".
  const unsigned abs = static_cast<unsigned>(off < 0 ? -off : off);
  std::memcpy(s.json_zone, "+00:00", 6);
  s.json_zone[0] = off < 0 ? '-' : '+';
  PutDigits(s.json_zone + 3, abs / 3600 % 100, 2);
  PutDigits(s.json_zone + 6, abs / 60 % 60, 2);
  s.json_zone_size = 6;
  s.text_zone[0] = s.json_zone[0];
  // Skips the colon at index 3: "+05:30" becomes "+05" and then "30".
  std::memcpy(s.text_zone + 1, s.json_zone + 1, 2);
  std::memcpy(s.text_zone + 3, s.json_zone + 4, 2);
  s.text_zone_size = 5;
}

}  // namespace

const LocalSecond& LocalSecondOf(int64_t unix_seconds) {
  Cache& c = tl_cache;
  if (c.valid && c.second.unix_seconds == unix_seconds && c.zone == ZoneMark::Current()) {
    return c.second;
  }
  Split(unix_seconds, c.second);
  // Read after the split: localtime_r itself may settle the zone's names for this instant.
  c.zone = ZoneMark::Current();
  c.valid = true;
  return c.second;
}

// Writes `v` (below 10^(2 * pairs)) as exactly 2 * `pairs` decimal digits ending just before
// `end`, two digits a step.
void PutDigitPairs(char* end, unsigned v, int pairs) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  for (int i = 0; i < pairs; ++i) {
    end -= 2;
    std::memcpy(end, kPairs + size_t{2} * (v % 100), 2);
    v /= 100;
  }
}

size_t FormatJSONStamp(const LocalSecond& second, int32_t nanos, char* out) {
  std::memcpy(out, second.date_time, 19);
  out[19] = '.';
  // 123456789 ns becomes 123456, whose pairs 56, 34 and 12 fill positions 24, 22 and 20.
  PutDigitPairs(out + 26, static_cast<unsigned>(nanos / 1000), 3);
  std::memcpy(out + 26, second.json_zone, second.json_zone_size);
  return 26 + second.json_zone_size;
}

size_t FormatTextStamp(const LocalSecond& second, int32_t nanos, char* out) {
  std::memcpy(out, second.date_time, 19);
  out[19] = '.';
  // Division truncates, so 999999999 ns gives 999 and never carries into the copied second.
  PutDigits(out + 23, static_cast<unsigned>(nanos / 1000000), 3);
  std::memcpy(out + 23, second.text_zone, second.text_zone_size);
  return 23 + second.text_zone_size;
}

}  // namespace logging::internal
