#include "logging/stdlog.h"

#include "helper/strutil/strutil.h"
#include "logging/global.h"

namespace logging {
std::pair<Level, std::string_view> stdlogAdapter::PickLevel(std::string_view line) {
  static constexpr std::pair<std::string_view, Level> kPrefixes[] = {
      {"[DEBUG]", Level::Debug}, {"[TRACE]", Level::Trace}, {"[INFO]", Level::Info},
      {"[WARN]", Level::Warn},   {"[ERROR]", Level::Error}, {"[ERR]", Level::Error},
  };
  for (const auto& [prefix, level] : kPrefixes) {
    if (line.starts_with(prefix)) {
      return {level, strutil::TrimASCIISpace(line.substr(prefix.size()))};
    }
  }
  return {Level::Info, line};
}

fault::Error stdlogAdapter::Write(std::string_view bytes) {
  const size_t end = bytes.find_last_not_of(" \t\n");
  std::string_view line =
      end == std::string_view::npos ? std::string_view() : bytes.substr(0, end + 1);
  Level level = Level::Info;
  if (inferLevels_) std::tie(level, line) = PickLevel(line);
  hl_->Log(level, line, std::span<const Value>(), Logger::Location());
  return {};
}

std::shared_ptr<LineLogger> NewStandardLogger(std::shared_ptr<Logger> hl,
                                              StandardLoggerOptions opts) {
  return std::make_shared<LineLogger>(
      std::make_shared<stdlogAdapter>(std::move(hl), opts.InferLevels));
}

}  // namespace logging
