/*
 * Turns a log line into a LogEntry and converts its timestamp between text and time. A line passes
 * a nesting check, then the JSON parser, then a sorting of its members into named fields and
 * pairs; a bad timestamp rejects the whole line. Times are held as UTC seconds plus the offset
 * they were written with, so formatting can show the original local time.
 */
#include "pluginframework/log_entry.h"

#include "absl/strings/str_format.h"
#include "helper/strutil/strutil.h"
#include "helper/timeutil/time.h"

namespace plugin {

namespace {

// Reads exactly n digits and checks the range itself. On failure `out` may hold a partial number,
// so callers use it only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool DaysInMonthOk(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 has not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

}  // namespace

std::optional<timeutil::Time> ParseJSONTimestamp(std::string_view s) {
  int y, mo, d, h, mi, sec, us;
  // The first Digits call checks its own bounds; the size test must then precede the direct
  // indexing. 27 is the 26 characters up to the last microsecond digit plus at least a "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 27 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec) || s[19] != '.' ||
      !Digits(s, 20, 6, us)) {
    return std::nullopt;
  }
  // A leap second written as :60 is refused here.
  if (!DaysInMonthOk(y, mo, d) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int offset = 0;
  std::string_view zone = s.substr(26);
  if (zone == "Z") {
    offset = 0;
  } else {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
      return std::nullopt;
    }
    // "-01:30" gives -(3600 + 1800) = -5400.
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t local = timeutil::LocalSeconds(
      {y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
       static_cast<unsigned>(mi), static_cast<unsigned>(sec)});
  // Local time minus offset is UTC: 00:30 at -5400 becomes 02:00. Microseconds reach at most
  // 999999, so the product fits an int.
  return timeutil::Time{local - offset, us * 1000, offset};
}

std::string FormatTextTimestamp(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::CivilOf(t);
  std::string zone = "Z";
  // A zero offset prints as "Z", even if the text read was "+00:00".
  if (t.utc_offset != 0) {
    // Hours and minutes are taken from the absolute value so that the sign appears once: -5400
    // gives "-0130".
    int off = t.utc_offset < 0 ? -t.utc_offset : t.utc_offset;
    zone =
        absl::StrFormat("%c%02d%02d", t.utc_offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", c.year, c.month, c.day, c.hour,
                         c.minute, c.second, t.nanos / 1000000, zone);
}

std::optional<LogEntry> ParseJSONLogLine(std::string_view line) {
  // Every later step (conversion to log values, writing them) walks the document recursively.
  if (strutil::JSONNestedDeeperThan(line, kMaxLogLineDepth)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects too.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  LogEntry entry;
  for (auto& [key, value] : j.items()) {
    if (key == "@message" || key == "@level" || key == "@timestamp") {
      // Checked before get_ref, which throws when the value is not a string.
      if (!value.is_string()) return std::nullopt;
      const std::string& text = value.get_ref<const std::string&>();
      if (key == "@message") {
        entry.Message = text;
      } else if (key == "@level") {
        entry.Level = text;
      } else {
        auto ts = ParseJSONTimestamp(text);
        if (!ts) return std::nullopt;
        entry.Timestamp = *ts;
      }
      continue;
    }
    entry.KVPairs.push_back({key, value});
  }
  return entry;
}

}  // namespace plugin
