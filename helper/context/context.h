// The one cancellation model of the code base: a call context.
//
// A `Context` is a cheap, copyable handle. It ends when it is cancelled, when its deadline
// passes, or when its parent ends; once ended, `Err()` says why ("context canceled" or
// "context deadline exceeded", the fixed errors `Canceled` and `DeadlineExceeded`) and never
// changes again. Every blocking operation that a caller may need to give up on takes a Context
// first.
//
// `Background()` never ends and costs nothing. A context made by `WithCancel`, `WithDeadline`
// or `WithTimeout` comes with a `CancelFunc`; calling it (any number of times, from any thread)
// ends the context and its children and releases its resources, so a caller always calls it
// when done, even when the context has already ended.
//
// Deadlines are kept on the monotonic clock and are fired by one process-wide timer thread,
// started on first use and stopped and joined when the process exits.
//
// Thread-safety: all operations may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "helper/fault/error.h"

namespace callctx {

using Clock = std::chrono::steady_clock;

// "context canceled"
extern const fault::Error Canceled;
// "context deadline exceeded"
extern const fault::Error DeadlineExceeded;

namespace internal {
struct State;
}

class CancelFunc;

// Unregisters an `OnDone` callback when destroyed. If the callback is running at that moment on
// another thread, the destructor waits until it has returned, so that the callback never
// outlives what it refers to.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }

  // Unregisters now; returns true when the callback had not run (and now never will).
  bool Release();

 private:
  std::shared_ptr<internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Why the context ended; no error while it has not.
  fault::Error Err() const;
  // The deadline, when one was set here or on an ancestor.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once, on this thread,
  // when it has already ended). Returns a handle that unregisters it. For Background() nothing
  // is registered.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // True when this context can ever end (it is not Background()).
  bool CanEnd() const { return state_ != nullptr; }

 private:
  friend struct internal::State;
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::State> state_;
};

// Ends its context with `Canceled`; safe to call any number of times from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::State> state_;
};

// A child of `parent` that also ends when its CancelFunc is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of `parent` that also ends at `deadline` (or at the parent's, whichever is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Calls the CancelFunc when it goes out of scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() { cancel_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc cancel_;
};

}  // namespace callctx
