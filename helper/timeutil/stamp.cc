/*
 * Writes a time as local date and clock text into a buffer the caller owns, and wraps that for the
 * current moment as a string.
 */
#include "helper/timeutil/stamp.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace timeutil {

size_t FormatLocalStamp(std::time_t t, unsigned parts, char (&out)[kLocalStampCapacity]) {
  tm local{};
  // Fills our own `local`, where `localtime` would share one static result between threads.
  localtime_r(&t, &local);
  size_t len = 0;
  if (parts & kStampDate) {
    const int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d ", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday);
    len = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (parts & kStampTime) {
    // Starts at `len`, overwriting the date's terminator, or at 0 without a date.
    const int n = std::snprintf(out + len, sizeof out - len, "%02d:%02d:%02d ", local.tm_hour,
                                local.tm_min, local.tm_sec);
    len += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return len;
}

std::string LocalStampNow() {
  char buf[kLocalStampCapacity];
  const size_t n =
      FormatLocalStamp(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                       kStampDate | kStampTime, buf);
  return std::string(buf, n);
}

}  // namespace timeutil
