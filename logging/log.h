// The structured logger.
//
// A `Logger` writes one line per message: text lines for people, or one JSON object per line
// for the plugin host, which parses them back (keys "@level", "@message", "@timestamp",
// "@module", "@caller", "stacktrace" and the pairs). Each message has a level, the logger's
// optional dotted name, a text and pairs: a flat list alternating key and value,
//
//   logger->Info("plugin address", {"address", addr, "network", "unix"});
//
// Loggers made from one another (`Named`, `ResetNamed`, `With`) share their origin's output,
// lock and level threshold; `SetLevel` on any of them changes the threshold of all.
//
// Thread-safety: every operation may be called from any thread. A line reaches the output in a
// single write made under the shared lock, so lines of loggers derived from one `New` (or built
// with one `Mutex`) never interleave. A message below the threshold costs an atomic load: the
// clock is not read and nothing is formatted. Write failures are dropped; logging never fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "helper/iox/writer.h"
#include "logging/value.h"

namespace logging {

class LineLogger;

enum Level : int32_t {
  NoLevel = 0,
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
};

// The threshold used when the options leave the level at NoLevel.
inline constexpr Level DefaultLevel = Info;

// Trims white space, lowers the case and maps "trace" .. "error" to their levels; anything
// else gives NoLevel.
Level LevelFromString(std::string_view text);

struct LoggerOptions {
  std::string Name;                     // initial name; empty: none
  logging::Level Level = NoLevel;       // NoLevel: DefaultLevel
  std::shared_ptr<iox::Writer> Output;  // null: iox::Stderr() at construction
  std::shared_ptr<std::mutex> Mutex;    // null: a new one; share it to share an output
  bool JSONFormat = false;              // JSON lines instead of text lines
  bool IncludeLocation = false;         // add the calling source location
  // Timestamp layout of the text form, written in the reference-time notation
  // ("2006-01-02T15:04:05.000Z0700" is the default). The JSON form ignores it.
  std::string TimeFormat;
};

struct StandardLoggerOptions {
  // Take the level of each line from a leading "[DEBUG]", "[TRACE]", "[INFO]", "[WARN]",
  // "[ERROR]" or "[ERR]"; otherwise every line is logged at Info.
  bool InferLevels = false;
};

using Pairs = std::vector<Value>;

class Logger {
 public:
  // Where a logging call was made: std::source_location's interface over the builtins it is
  // made of (Clang 14 cannot compile libstdc++'s std::source_location). As a default argument,
  // `current()` names the line of the call.
  class Location {
   public:
    constexpr Location() = default;
    static constexpr Location current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE()) {
      return Location(file, line);
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

   private:
    constexpr Location(const char* file, unsigned line) : file_(file), line_(line) {}
    const char* file_ = "";
    unsigned line_ = 0;
  };

  virtual ~Logger();

  // Logs `msg` at `level` with `pairs` (key, value, key, value, ...).
  void Log(Level level, std::string_view msg, std::initializer_list<Value> pairs = {},
           Location loc = Location::current()) {
    if (Enabled(level)) {
      LogPairs(level, msg, std::span<const Value>(pairs.begin(), pairs.size()), loc);
    }
  }
  void Log(Level level, std::string_view msg, std::span<const Value> pairs,
           Location loc = Location::current()) {
    if (Enabled(level)) LogPairs(level, msg, pairs, loc);
  }

#define TDP_LOGGING_LEVEL_METHOD(Name)                                               \
  void Name(std::string_view msg, std::initializer_list<Value> pairs = {},           \
            Location loc = Location::current()) {                                    \
    Log(Level::Name, msg, std::span<const Value>(pairs.begin(), pairs.size()), loc); \
  }                                                                                  \
  void Name(std::string_view msg, std::span<const Value> pairs,                      \
            Location loc = Location::current()) {                                    \
    Log(Level::Name, msg, pairs, loc);                                               \
  }
  TDP_LOGGING_LEVEL_METHOD(Trace)
  TDP_LOGGING_LEVEL_METHOD(Debug)
  TDP_LOGGING_LEVEL_METHOD(Info)
  TDP_LOGGING_LEVEL_METHOD(Warn)
  TDP_LOGGING_LEVEL_METHOD(Error)
#undef TDP_LOGGING_LEVEL_METHOD

  // Threshold tests, so that callers can skip building costly pairs. IsTrace is true only at
  // Trace exactly (a threshold of NoLevel writes everything, yet IsTrace is false there).
  virtual bool IsTrace() const = 0;
  virtual bool IsDebug() const = 0;
  virtual bool IsInfo() const = 0;
  virtual bool IsWarn() const = 0;
  virtual bool IsError() const = 0;

  // A logger named "<name>.<name_>" (or `name` alone when this one has no name).
  virtual std::shared_ptr<Logger> Named(std::string_view name) const = 0;
  // A logger named `name`.
  virtual std::shared_ptr<Logger> ResetNamed(std::string_view name) const = 0;
  // A logger whose implied pairs are this one's merged with `pairs` (a later value for a key
  // replaces an earlier one), sorted by key; they precede each call's own pairs. An odd number
  // of items is a programming error: the process stops with "With() call requires paired
  // arguments".
  std::shared_ptr<Logger> With(std::initializer_list<Value> pairs) const {
    return WithPairs(std::span<const Value>(pairs.begin(), pairs.size()));
  }
  std::shared_ptr<Logger> With(std::span<const Value> pairs) const { return WithPairs(pairs); }

  // Sets the threshold shared with every logger derived from the same origin.
  virtual void SetLevel(Level level) = 0;
  virtual Level GetLevel() const = 0;
  virtual std::string Name() const = 0;

  // A plain line logger (no prefix, no date) whose every line is logged through this logger.
  virtual std::shared_ptr<LineLogger> StandardLogger(StandardLoggerOptions opts = {}) = 0;

 protected:
  // `level_cell`, when given, is the threshold cell that LogPairs tests; it is tested here
  // first, inline, so that a dropped message costs no call. It must outlive this object.
  explicit Logger(const std::atomic<int32_t>* level_cell = nullptr) : level_cell_(level_cell) {}

  bool Enabled(Level level) const {
    return level_cell_ == nullptr || level >= level_cell_->load(std::memory_order_relaxed);
  }

  // Writes the line (implementations test the threshold again: callers may skip Enabled).
  virtual void LogPairs(Level level, std::string_view msg, std::span<const Value> pairs,
                        const Location& loc) = 0;
  virtual std::shared_ptr<Logger> WithPairs(std::span<const Value> pairs) const = 0;

 private:
  const std::atomic<int32_t>* const level_cell_;
};

// Builds a logger from `opts` (see LoggerOptions for the defaults).
std::shared_ptr<Logger> New(LoggerOptions opts = {});

}  // namespace logging
