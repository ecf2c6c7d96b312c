// The local date and time that the structured logger stamps its lines with.
//
// Splitting an instant into a local date and time (localtime_r) costs more than the rest of a
// line, so each thread keeps the split of the last second it stamped, with that second's texts,
// and reuses them while the second and the process's time zone stay the same. The zone is
// recognised by what tzset() leaves behind (the two zone abbreviations, the standard offset and
// whether the zone has daylight time): a zone changed by setenv("TZ", ...) and tzset() is seen
// by the next line, and a daylight-time change falls on a second boundary, where the split is
// made afresh anyway.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace logging::internal {

struct LocalSecond {
  int64_t unix_seconds = 0;
  tm local{};
  char date_time[19] = {};  // "2006-01-02T15:04:05"
  char json_zone[6] = {};   // "Z" or "+01:00"
  uint8_t json_zone_size = 0;
  char text_zone[5] = {};  // "Z" or "+0100"
  uint8_t text_zone_size = 0;
};

// The split of `unix_seconds` in the process's time zone, from this thread's cache when it holds
// the same second in the same zone. The reference is valid until this thread's next call.
const LocalSecond& LocalSecondOf(int64_t unix_seconds);

// Room for either stamp.
inline constexpr size_t kStampCapacity = 32;

// "2006-01-02T15:04:05.000000Z07:00": microseconds, "Z" for UTC; returns the length.
size_t FormatJSONStamp(const LocalSecond& second, int32_t nanos, char* out);
// "2006-01-02T15:04:05.000Z0700": milliseconds, "Z" for UTC; returns the length.
size_t FormatTextStamp(const LocalSecond& second, int32_t nanos, char* out);

}  // namespace logging::internal
