/*
 * Lines are built in one reused buffer and handed to the writer whole. The stamp is formatted into
 * a stack buffer before the lock is taken, so only joining and writing are serialised. The
 * process-wide functions all go through one logger, created on first use and starting on the
 * original standard error.
 */
#include "logging/global.h"

#include <chrono>

#include "helper/timeutil/stamp.h"

namespace logging {

LineLogger::LineLogger(std::shared_ptr<iox::Writer> output, std::string prefix, unsigned flags)
    : prefix_(std::move(prefix)), flags_(flags), output_(std::move(output)) {}

void LineLogger::Print(std::string_view message) {
  char stamp[timeutil::kLocalStampCapacity];
  size_t stamp_len = 0;
  if (flags_ & (kDate | kTime)) {
    unsigned parts = 0;
    if (flags_ & kDate) parts |= timeutil::kStampDate;
    if (flags_ & kTime) parts |= timeutil::kStampTime;
    stamp_len = timeutil::FormatLocalStamp(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), parts, stamp);
  }
  locks::MutexLock lock(mu_);
  if (!output_) return;
  line_.clear();
  line_.append(prefix_).append(stamp, stamp_len).append(message);
  if (line_.empty() || line_.back() != '\n') line_.push_back('\n');
  (void)output_->Write(line_);
  // clear() keeps the capacity, so one huge message would hold its memory for the logger's
  // lifetime; swapping with an empty string frees it.
  if (line_.capacity() > size_t{64} * 1024) std::string().swap(line_);
}

void LineLogger::SetOutput(std::shared_ptr<iox::Writer> output) {
  locks::MutexLock lock(mu_);
  // The old writer ends up in the parameter, which outlives the lock, so its reference is dropped
  // after mu_ is released.
  output_.swap(output);
}

std::shared_ptr<iox::Writer> LineLogger::Output() const {
  locks::MutexLock lock(mu_);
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
