/*
 * Turns bytes written to a line logger into leveled log calls. NewStandardLogger wraps the target
 * logger in an adapter, whose Write trims the end of the line, lets PickLevel split off a level if
 * inference is on, and logs the rest with no pairs and an empty location.
 */
#include "logging/stdlog.h"

#include "logging/global.h"

namespace logging {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string_view TrimSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  // An all-blank string has to leave here, since substr would throw if given npos as its start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

std::pair<Level, std::string_view> stdlogAdapter::PickLevel(std::string_view line) {
  static constexpr std::pair<std::string_view, Level> kPrefixes[] = {
      {"[DEBUG]", Debug}, {"[TRACE]", Trace}, {"[INFO]", Info},
      {"[WARN]", Warn},   {"[ERROR]", Error}, {"[ERR]", Error},
  };
  for (const auto& [prefix, level] : kPrefixes) {
    if (line.starts_with(prefix)) return {level, TrimSpace(line.substr(prefix.size()))};
  }
  return {Info, line};
}

fault::Error stdlogAdapter::Write(std::string_view bytes) {
  // Only the end is trimmed, so indentation survives; input of nothing but blanks is still logged,
  // as an empty line.
  const size_t end = bytes.find_last_not_of(" \t\n");
  std::string_view line =
      end == std::string_view::npos ? std::string_view() : bytes.substr(0, end + 1);
  Level level = Info;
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
