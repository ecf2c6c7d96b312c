#include "logging/global.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace logging {

LineLogger::LineLogger(std::shared_ptr<iox::Writer> output, std::string prefix, unsigned flags)
    : prefix_(std::move(prefix)), flags_(flags), output_(std::move(output)) {}

void LineLogger::Print(std::string_view message) {
  char stamp[32];
  size_t stamp_len = 0;
  if (flags_ & (kDate | kTime)) {
    const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    tm local{};
    localtime_r(&now, &local);
    if (flags_ & kDate) {
      int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d ", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday);
      stamp_len = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (flags_ & kTime) {
      int n = std::snprintf(stamp + stamp_len, sizeof stamp - stamp_len, "%02d:%02d:%02d ",
                            local.tm_hour, local.tm_min, local.tm_sec);
      stamp_len += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!output_) return;
  line_.clear();
  line_.append(prefix_).append(stamp, stamp_len).append(message);
  if (line_.empty() || line_.back() != '\n') line_.push_back('\n');
  (void)output_->Write(line_);
  if (line_.capacity() > size_t{64} * 1024) std::string().swap(line_);
}

void LineLogger::SetOutput(std::shared_ptr<iox::Writer> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_.swap(output);
}

std::shared_ptr<iox::Writer> LineLogger::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

LineLogger& PlainLogger() {
  // Never destroyed: lines may be written from other static destructors.
  static LineLogger* plain =
      new LineLogger(iox::OriginalStderr(), "", LineLogger::kDate | LineLogger::kTime);
  return *plain;
}

void PlainLog(std::string_view message) { PlainLogger().Print(message); }

void SetPlainOutput(std::shared_ptr<iox::Writer> output) {
  PlainLogger().SetOutput(output ? std::move(output) : iox::OriginalStderr());
}

}  // namespace logging
