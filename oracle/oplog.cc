/*
 * Gathers the name pairs of one backend operation and writes them as a single log line when it
 * ends, timed from the constructor, with a failure's text masked before it is logged.
 */
#include "oracle/oplog.h"

#include "absl/strings/str_format.h"
#include "oracle/statements.h"

namespace oracle {

OpLog::OpLog(logging::Logger& log, std::string operation)
    : log_(log), operation_(std::move(operation)), start_(callctx::Clock::now()) {}

void OpLog::Set(std::string key, std::string value) {
  if (!value.empty()) names_.emplace_back(std::move(key), std::move(value));
}

void OpLog::Done(const fault::Error& err, std::initializer_list<std::string_view> passwords) {
  std::vector<logging::Value> pairs = {"operation", operation_};
  for (const auto& [key, value] : names_) {
    pairs.emplace_back(key);
    pairs.emplace_back(value);
  }
  pairs.emplace_back("duration");
  pairs.emplace_back(DurationForLog(callctx::Clock::now() - start_));
  pairs.emplace_back("outcome");
  pairs.emplace_back(err ? "failed" : "ok");
  if (err) {
    // Zero means the failure carries no database number; the line then has no "ora" pair.
    if (const int code = OraCode(err); code != 0) {
      pairs.emplace_back("ora");
      // Five digits with leading zeros: 942 becomes ORA-00942.
      pairs.emplace_back(absl::StrFormat("ORA-%05d", code));
    }
    pairs.emplace_back("error");
    pairs.emplace_back(WithoutPasswords(err, passwords).Text());
  }
  log_.Info("operation finished", std::span<const logging::Value>(pairs));
}

std::string DurationForLog(callctx::Clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  // The unit is chosen before rounding: 999.96 ms prints as "1000.0ms", 1000 ms as "1.0s".
  if (ms < 1000) return absl::StrFormat("%.1fms", ms);
  return absl::StrFormat("%.1fs", ms / 1000);
}

}  // namespace oracle
