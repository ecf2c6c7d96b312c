// The local date and time that dated log lines begin with: "2026/12/20 04:26:15 ".
//
// Local time honours TZ. Pure apart from reading the time zone; safe from any thread.
#pragma once

#include <ctime>
#include <string>

namespace timeutil {

// Which parts `FormatLocalStamp` writes.
enum StampParts : unsigned {
  kStampDate = 1,  // "2026/12/20 ": year, month and day, separated by "/", and a blank
  kStampTime = 2,  // "04:26:15 ": hours, minutes and seconds, separated by ":", and a blank
};

// Room for both parts, whatever the year.
inline constexpr size_t kLocalStampCapacity = 32;

// Writes the parts of `t` named by `parts`, date first, into `out` and returns their length.
size_t FormatLocalStamp(std::time_t t, unsigned parts, char (&out)[kLocalStampCapacity]);

// Both parts for the current time: the prefix of a dated line.
std::string LocalStampNow();

}  // namespace timeutil
