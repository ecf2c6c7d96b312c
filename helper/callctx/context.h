// The one cancellation model of the code base: a call context.
//
// A `Context` is a cheap, copyable handle. It ends when it is cancelled, when its deadline
// passes, or when its parent ends; once ended, `Err()` says why ("the context was cancelled" or
// "the context's deadline passed", the fixed errors `Canceled` and `DeadlineExceeded`) and
// never changes again. Every blocking operation that a caller may need to give up on takes a
// Context first.
//
// `Background()` never ends and costs nothing. A context made by `WithCancel`, `WithDeadline`
// or `WithTimeout` comes with a `CancelFunc`; calling it (any number of times, from any thread)
// ends the context and its children and releases its resources, so a caller always calls it
// when done, even when the context has already ended.
//
// Deadlines are kept on the monotonic clock and are fired by one process-wide timer thread,
// started on first use and stopped and joined when the process exits.
//
// A context may also carry values for the layers a call passes through (`WithValue`), looked up
// by a `Key`; children made by any of the functions below see the values of their parent. A
// value never changes what ends the context: `WithValue(Background(), ...)` still never ends.
//
// Thread-safety: all operations may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "helper/fault/error.h"

namespace callctx {

using Clock = std::chrono::steady_clock;

// "the context was cancelled"
extern const fault::Error kCanceled;
// "the context's deadline passed"
extern const fault::Error kDeadlineExceeded;

namespace internal {
struct State;
// One value carried by a context, with those of its ancestors behind it.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace internal

// Names a kind of value that contexts carry. Keys compare by identity, so each kind has one key
// with static storage, for example `inline const callctx::Key<std::string> kTag{"tag"};`.
template <typename T>
class Key {
 public:
  explicit constexpr Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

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

  // True when this context can ever end (it is not Background() or a value-only child of it).
  bool CanEnd() const { return state_ != nullptr; }

  // The value under `key` of this context or of its nearest ancestor that has one; null when
  // none does. The value lives as long as any context that carries it.
  template <typename T>
  const T* Value(const Key<T>& key) const {
    for (const internal::ValueNode* n = values_.get(); n; n = n->next.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  friend struct internal::State;
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  template <typename T>
  friend Context WithValue(const Context&, const Key<T>&, T);
  Context(std::shared_ptr<internal::State> state, std::shared_ptr<const internal::ValueNode> values)
      : state_(std::move(state)), values_(std::move(values)) {}

  std::shared_ptr<internal::State> state_;
  std::shared_ptr<const internal::ValueNode> values_;  // immutable list, nearest first
};

// A context that ends exactly when `parent` ends and carries `value` under `key` (hiding a value
// of the parent under the same key).
template <typename T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  auto node = std::make_shared<const internal::ValueNode>(
      internal::ValueNode{&key, std::make_shared<const T>(std::move(value)), parent.values_});
  return Context(parent.state_, std::move(node));
}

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
