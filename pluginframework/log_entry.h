// Parsing of the plugin's JSON log lines on the host side.
//
// `ParseJSONLogLine` decodes one line as a JSON object and takes out "@message", "@level" and
// "@timestamp" (each only when present; each must then be a string, and the timestamp must have
// the layout 2006-01-02T15:04:05.000000Z07:00 with exactly six digits of microseconds); every
// other member becomes a pair, in key order. Anything else is not a JSON log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/timeutil/time.h"
#include "nlohmann/json.hpp"

namespace plugin {

struct LogEntryKV {
  std::string Key;
  nlohmann::json Value;
};

struct LogEntry {
  std::string Message;
  std::string Level;
  timeutil::Time Timestamp;
  std::vector<LogEntryKV> KVPairs;
};

// The deepest nesting of arrays and objects a log line may have to be read as JSON; a deeper
// line (which no logger of ours writes) is taken as plain text.
inline constexpr int kMaxLogLineDepth = 64;

std::optional<LogEntry> ParseJSONLogLine(std::string_view line);

// "2006-01-02T15:04:05.000000Z07:00" → time; nullopt when the text does not have that layout.
std::optional<timeutil::Time> ParseJSONTimestamp(std::string_view text);
// The default text layout of the logger: 2006-01-02T15:04:05.000Z0700 (milliseconds
// truncated, "Z" for UTC, else a sign and four digits).
std::string FormatTextTimestamp(const timeutil::Time& t);

}  // namespace plugin
