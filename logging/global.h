// Plain line loggers, and the process-wide one used for unstructured lines.
//
// A `LineLogger` writes each message as one line: an optional fixed prefix, then (when asked)
// the local date "2026/12/20" and a blank, the local time "04:26:15" and a blank, then the
// message, with a newline added unless it already ends in one. Each line reaches the output in
// a single `Write` made under the logger's lock, so lines from concurrent callers never
// interleave. Write failures are dropped; logging never fails.
//
// The process-wide plain logger (`PlainLog`, `PlainLogf`) prefixes the date and time. Its
// output starts as the standard error the process was started with (descriptor 2), and keeps
// writing there when `iox::SetStderr` later swaps the program's standard-error writer, so that
// these lines still reach whoever reads the process's standard error. `SetPlainOutput` points
// it elsewhere; a null writer restores the default. All of these are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "helper/iox/writer.h"
#include "helper/locks/locks.h"

namespace logging {

class LineLogger {
 public:
  enum Flags : unsigned {
    kNoFlags = 0,
    kDate = 1,  // local date, "2026/12/20 "
    kTime = 2,  // local time, "04:26:15 "
  };

  explicit LineLogger(std::shared_ptr<iox::Writer> output, std::string prefix = "",
                      unsigned flags = kNoFlags);

  // Writes `message` as one line.
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    Print(absl::StrFormat(format, args...));
  }

  // Replaces the output; a null writer drops every later line.
  void SetOutput(std::shared_ptr<iox::Writer> output);
  std::shared_ptr<iox::Writer> Output() const;

 private:
  const std::string prefix_;
  const unsigned flags_;
  mutable locks::Mutex mu_;
  std::shared_ptr<iox::Writer> output_ ABSL_GUARDED_BY(mu_);
  std::string line_ ABSL_GUARDED_BY(mu_);  // reused line buffer
};

// The process-wide plain logger (never null).
LineLogger& PlainLogger();

// Writes one line through the process-wide plain logger.
void PlainLog(std::string_view message);
template <typename... Args>
void PlainLogf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  PlainLog(absl::StrFormat(format, args...));
}

// Points the process-wide plain logger at `output`; null restores descriptor 2.
void SetPlainOutput(std::shared_ptr<iox::Writer> output);

}  // namespace logging
