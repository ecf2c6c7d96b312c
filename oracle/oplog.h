// One info line per backend operation: what it was for, how long it took and how it ended.
//
//   OpLog op(logger, "create");
//   op.Set("user", name);
//   ...
//   op.Done(err, {root_password, new_password});
//
// The line reads "operation finished" with the pairs "operation", the names set (user, display,
// role), "duration" (e.g. "12.5ms"), "outcome" ("ok" or "failed") and, for a failure, "ora"
// ("ORA-01031") when the database answered with a number and "error", the failure's text with
// every password given to `Done` replaced by "[password]". Nothing else is written, so a
// statement's text never reaches the line. An `OpLog` that is destroyed without `Done` writes
// nothing.
//
// Not thread-safe: one object serves one operation on one thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "logging/log.h"

namespace oracle {

class OpLog {
 public:
  OpLog(logging::Logger& log, std::string operation);

  // Adds a pair to the line ("user", "display", "role"); an empty value is left out.
  void Set(std::string key, std::string value);

  // Writes the line for the outcome `err` (none: "ok").
  void Done(const fault::Error& err, std::initializer_list<std::string_view> passwords = {});

  logging::Logger& log() const { return log_; }

 private:
  logging::Logger& log_;
  const std::string operation_;
  const callctx::Clock::time_point start_;
  std::vector<std::pair<std::string, std::string>> names_;
};

// "12.5ms", "1.2s": a duration as the log lines show it.
std::string DurationForLog(callctx::Clock::duration d);

}  // namespace oracle
