// Values of log pairs.
//
// A `Value` is what a key or a value of a log pair may hold: a text, an integer of any width,
// a floating-point number, a boolean, an absent value (nullptr, or a pointer-less text), an
// error (written as its text), a list or a map of values, a captured stack trace, or a
// `Format` (a printf-style format and its arguments, formatted only when the line is written).
//
// Texts given as `const char*`, `std::string_view` or a `std::string` lvalue are borrowed, not
// copied: a Value is meant to be built in a call's argument list and to die with the call.
// A `std::string` rvalue is moved in and owned. `Owned()` makes a copy that borrows nothing;
// loggers use it for every value they keep (`With`). Values are immutable and may be read from
// any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "helper/fault/error.h"

namespace logging {

class Value;
class Format;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

// A captured stack trace. As the odd last item of a line's pairs it becomes the line's trace,
// printed after the line (text form) or under "stacktrace" (JSON form).
struct CapturedStacktrace {
  std::string text;
};

// Captures the calling thread's stack, one frame per line.
CapturedStacktrace Stacktrace();

namespace internal {
template <typename T>
concept PairInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                      !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;
}  // namespace internal

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kText,
    kInt,
    kUint,
    kDouble,
    kFloat,
    kBool,
    kError,
    kList,
    kMap,
    kStacktrace,
    kFormat,
  };

  Value() = default;        // absent
  Value(std::nullptr_t) {}  // NOLINT: absent
  Value(const char* s) {    // NOLINT
    if (s != nullptr) rep_ = std::string_view(s);
  }
  Value(std::string_view s) : rep_(s) {}                      // NOLINT
  Value(const std::string& s) : rep_(std::string_view(s)) {}  // NOLINT
  Value(std::string&& s) : rep_(std::move(s)) {}              // NOLINT
  template <internal::PairInteger T>
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      rep_ = static_cast<int64_t>(v);
    } else {
      rep_ = static_cast<uint64_t>(v);
    }
  }
  template <typename T>
  requires std::is_enum_v<T> Value(T v)
      : Value(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT
  Value(double v) : rep_(v) {}                               // NOLINT
  Value(float v) : rep_(v) {}                                // NOLINT
  Value(bool v) : rep_(v) {}                                 // NOLINT
  // No error (an empty handle) is an absent value.
  Value(fault::Error e) {  // NOLINT
    if (e) rep_ = std::move(e);
  }
  Value(ValueList list);            // NOLINT
  Value(ValueMap map);              // NOLINT
  Value(CapturedStacktrace trace);  // NOLINT
  Value(Format format);             // NOLINT

  Kind kind() const {
    return rep_.index() == kOwnedTextIndex ? Kind::kText : static_cast<Kind>(rep_.index());
  }
  bool IsText() const { return kind() == Kind::kText; }

  // Accessors; each is valid only for its kind.
  std::string_view text() const;  // kText, kStacktrace
  int64_t int_value() const { return std::get<int64_t>(rep_); }
  uint64_t uint_value() const { return std::get<uint64_t>(rep_); }
  double double_value() const { return std::get<double>(rep_); }
  float float_value() const { return std::get<float>(rep_); }
  bool bool_value() const { return std::get<bool>(rep_); }
  const fault::Error& error() const { return std::get<fault::Error>(rep_); }
  const ValueList& list() const { return *std::get<std::shared_ptr<const ValueList>>(rep_); }
  const ValueMap& map() const { return *std::get<std::shared_ptr<const ValueMap>>(rep_); }
  const Format& format() const { return *std::get<std::shared_ptr<const Format>>(rep_); }

  // A deep copy that borrows no text.
  Value Owned() const;

 private:
  // The index of each alternative is its Kind; an owned text sits last and is a kText.
  using Rep =
      std::variant<std::monostate, std::string_view, int64_t, uint64_t, double, float, bool,
                   fault::Error, std::shared_ptr<const ValueList>, std::shared_ptr<const ValueMap>,
                   CapturedStacktrace, std::shared_ptr<const Format>, std::string>;
  static constexpr size_t kOwnedTextIndex = 12;
  Rep rep_;
};

// A printf-style format and its arguments, formatted when the line is written. Verbs: %v
// (default form), %s, %q (quoted), %d, %x, %X, %o, %b, %c, %e, %E, %f, %F, %g, %G, %t, %%, with
// the flags "-+ #0", a width and a precision. A missing argument prints "%!v(MISSING)"; extra
// arguments are listed after "%!(EXTRA ".
class Format {
 public:
  template <typename... Args>
  explicit Format(std::string_view format, Args&&... args)
      : format_(format), args_{Value(std::forward<Args>(args))...} {}
  Format(std::string format, ValueList args) : format_(std::move(format)), args_(std::move(args)) {}

  const std::string& format() const { return format_; }
  const ValueList& args() const { return args_; }
  std::string Render() const;

 private:
  std::string format_;
  ValueList args_;
};

// The default text form of a value (absent: "<nil>", error: its text, float: the shortest text
// that reads back exactly, list: "[a b]", map: "map[k:v]").
void AppendDefaultText(std::string& out, const Value& v);
// The shortest decimal text of a double that reads back exactly, in the %g style: an exponent
// below 1e-4 and from 1e6 on ("1e+06", "1.5e-05"); "NaN", "+Inf", "-Inf" when not finite.
void AppendDouble(std::string& out, double d);

}  // namespace logging
