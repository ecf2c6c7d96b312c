// The one error model of the code base.
//
// An `Error` is a cheap, copyable handle to an immutable error value; a default-constructed
// `Error` is "no error" (success). Every operation that can fail returns an `Error` (or a
// `Result<T>`, or a value-and-error pair) as its last result. No exception crosses a module
// boundary: code that calls a throwing library catches at that call and turns the exception
// into an `Error`.
//
// Kinds: every error value is an object of a class derived from `ErrorValue`. Callers test for a
// kind with `As<T>(err)`, or over a whole wrapping chain with `GetAllType` / `ContainsType`, which
// compare the dynamic type of each visited error with that of an example.
//
// Wrapping: `Wrapf(format, inner)` makes an error whose text is the format with every "{{err}}"
// replaced by the inner error's text ("<nil>" for no inner error). It remembers `Outer` (a plain
// error with that text) and `Inner`. `Walk` visits a chain in a fixed order (see below).
//
// Thread-safety: error values are immutable once made; handles may be copied and read from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"

namespace fault {

class Error;

// The base of every error value. Subclasses add the fields of their kind.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // Errors that wrap others return them here (the `Wrapper` interface); others return nullopt.
  // Defined in error.cc, where `Error` is complete.
  virtual std::optional<std::vector<Error>> WrappedErrors() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True when this holds an error (the "!= nil" test).
  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Text() const { return value_ ? value_->Text() : "<nil>"; }

  const ErrorValue* value() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared_value() const { return value_; }

  // Identity: the same error value (package-level fixed errors compare equal to themselves).
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error: just a text.
class PlainError : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The error made by `Wrapf`.
class WrappedError : public ErrorValue {
 public:
  WrappedError(Error outer, Error inner) : outer_(std::move(outer)), inner_(std::move(inner)) {}
  std::string Text() const override { return outer_.Text(); }
  std::optional<std::vector<Error>> WrappedErrors() const override {
    return std::vector<Error>{outer_, inner_};
  }
  const Error& Outer() const { return outer_; }
  const Error& Inner() const { return inner_; }

 private:
  Error outer_;
  Error inner_;
};

// Makes an error value of kind T from constructor arguments.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a fixed text.
inline Error New(std::string text) { return Make<PlainError>(std::move(text)); }

// A plain error with a printf-style formatted text (type-checked at compile time).
template <typename... Args>
Error Errorf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  return New(absl::StrFormat(format, args...));
}

// Replaces every "{{err}}" in `format` by `inner`'s text ("<nil>" when absent).
Error Wrapf(std::string_view format, const Error& inner);

// Visits every error of a chain: nothing for no error; for a `WrappedError`, its Outer and then
// a walk of its Inner; for any other error with wrapped errors, the error itself and then a walk
// of each wrapped error in order; otherwise the error itself.
void Walk(const Error& err, const std::function<void(const Error&)>& visit);

// Every visited error (in visiting order) whose dynamic type is that of `example`. An absent
// example matches nothing.
std::vector<Error> GetAllType(const Error& err, const Error& example);
bool ContainsType(const Error& err, const Error& example);

// Typed forms of the above: every visited error of kind T.
template <typename T>
std::vector<Error> GetAllType(const Error& err) {
  std::vector<Error> found;
  Walk(err, [&](const Error& e) {
    if (!e) return;
    const ErrorValue& value = *e.value();
    if (typeid(value) == typeid(T)) found.push_back(e);
  });
  return found;
}
template <typename T>
bool ContainsType(const Error& err) {
  return !GetAllType<T>(err).empty();
}

// The error value as kind T when `err` is exactly of that kind (no walk), else nullptr.
template <typename T>
const T* As(const Error& err) {
  return dynamic_cast<const T*>(err.value());
}

// True when `target` is `err` itself or is visited by a walk of `err`.
bool Is(const Error& err, const Error& target);

// The error a `Result` carries when it was built from an empty `Error` (a caller's slip: an
// empty error is success and has no value to give). Tested by identity with `Is`.
const Error& ErrEmptyResult();

namespace internal {
// Writes "fault: Result has no value: <error text>" to standard error and aborts.
[[noreturn]] void DieNoValue(const Error& error);
}  // namespace internal

// A value or an error. `Result<T>` holds a T exactly when its error is absent. Built from an
// empty `Error` it holds `ErrEmptyResult()`. Reading the value of a Result that holds an error
// aborts the program with the error's text (in every build type): test `ok()` first.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = ErrEmptyResult();
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }

  // The value, or `fallback` when there is an error.
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  T& Checked() {
    if (!value_) internal::DieNoValue(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) internal::DieNoValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace fault
