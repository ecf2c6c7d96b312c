// The adapter behind Logger::StandardLogger: a byte writer that logs each line written to it.
//
// Trailing blanks, tabs and newlines are removed. With level inference, a leading "[DEBUG]",
// "[TRACE]", "[INFO]", "[WARN]", "[ERROR]" or "[ERR]" picks the level and is removed together
// with the white space around the rest; any other line is logged unchanged at Info. Never
// fails. Thread-safe as its logger is.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "helper/iox/writer.h"
#include "logging/log.h"

namespace logging {

class stdlogAdapter : public iox::Writer {
 public:
  stdlogAdapter(std::shared_ptr<Logger> hl, bool infer_levels)
      : hl_(std::move(hl)), inferLevels_(infer_levels) {}

  fault::Error Write(std::string_view bytes) override;

  // The level a line stands for and the text to log (exposed for tests).
  static std::pair<Level, std::string_view> PickLevel(std::string_view line);

 private:
  const std::shared_ptr<Logger> hl_;
  const bool inferLevels_;
};

// A plain line logger (no prefix, no date) writing through a stdlogAdapter over `hl`.
std::shared_ptr<LineLogger> NewStandardLogger(std::shared_ptr<Logger> hl,
                                              StandardLoggerOptions opts);

}  // namespace logging
