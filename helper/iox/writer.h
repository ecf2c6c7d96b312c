// Byte writers and the process's swappable standard writers.
//
// A `Writer` accepts bytes; `Write` either takes all of them or returns an error (what was
// written before the failure may have reached the destination). Implementations here are safe
// for concurrent use, but concurrent writes to one destination are not ordered with each other:
// callers that need whole lines take their own lock around a single `Write` per line.
//
// `Stdout()` and `Stderr()` are the writers through which the program writes to its standard
// output and standard error. They start as writers over descriptors 1 and 2; `SetStdout` /
// `SetStderr` replace them for the whole process (the plugin server points them at pipes while
// descriptors 1 and 2 stay open). Getting and setting may race freely: a caller holds the
// writer it got alive for as long as it keeps the returned pointer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace iox {

class Writer {
 public:
  virtual ~Writer();
  // Writes all of `bytes`, or returns why not.
  virtual fault::Error Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor. Retries interrupted and short writes, and waits for a
// non-blocking descriptor to become writable. Closes the descriptor on destruction only when
// constructed with `owns_fd`. Writing to a pipe whose reader is gone raises SIGPIPE unless the
// process ignores that signal.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, bool owns_fd = false);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  fault::Error Write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  const int fd_;
  const bool owns_fd_;
};

// Collects everything written, for tests. Thread-safe.
class StringWriter : public Writer {
 public:
  fault::Error Write(std::string_view bytes) override;
  std::string Contents() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string contents_;  // guarded by mu_
};

// Accepts and drops everything.
class DiscardWriter : public Writer {
 public:
  fault::Error Write(std::string_view bytes) override;
};

// The process's current standard-output / standard-error writers (never null).
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Replace them; a null writer restores the writer over descriptor 1 / 2.
void SetStdout(std::shared_ptr<Writer> w);
void SetStderr(std::shared_ptr<Writer> w);

// The writers over descriptors 1 and 2 that the process started with (never swapped).
std::shared_ptr<Writer> OriginalStdout();
std::shared_ptr<Writer> OriginalStderr();

}  // namespace iox
