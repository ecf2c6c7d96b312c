// Lenient parsing of loosely typed settings into durations, integers and booleans.
//
// Inputs are `Value`s: absent, text, boolean, signed or unsigned integers of 8 to 64 bits
// (the machine-word kinds are the 64-bit ones), a double, a JSON number kept as its text, or a
// value of some other kind (a JSON list or object) that only carries its type name. Errors are
// the fixed texts below or those of the integer and duration parsers of this package, which name
// the offending input in double quotes ("\"x\" is not an integer", "time: invalid duration
// \"x\"", ...).
//
// The integer parsers are the one reading of integer texts in this code base: all of the text is
// an optional sign and digits, nothing around them (no blanks, no digit separators). A text that
// is no such integer fails with "<text> is not an integer" ("... not an unsigned integer" for the
// unsigned parser); one that does not fit the type fails with "<text> is out of range for a
// signed 64-bit integer" (or the type at hand), <text> quoted as `strutil::Quote` does. A text
// that is both (digits past the range, then a letter) is no integer.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "helper/fault/error.h"
#include "nlohmann/json_fwd.hpp"

namespace parseutil {

// A JSON number held as its decimal text.
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

// A value of a kind this package does not convert (a list, an object); `type_name` is what
// error texts call its type.
struct OtherKind {
  std::string type_name;
  friend bool operator==(const OtherKind&, const OtherKind&) = default;
};

class Value {
 public:
  using Storage =
      std::variant<std::monostate, std::string, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                   uint16_t, uint32_t, uint64_t, double, JsonNumber, OtherKind>;

  Value() = default;  // absent
  Value(std::monostate) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(bool v) : v_(v) {}
  Value(int8_t v) : v_(v) {}
  Value(int16_t v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(uint8_t v) : v_(v) {}
  Value(uint16_t v) : v_(v) {}
  Value(uint32_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(JsonNumber v) : v_(std::move(v)) {}
  Value(OtherKind v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  // The type name error texts use ("absent", "string", "bool", "int64", "double", "JSON number",
  // or the name an `OtherKind` carries).
  std::string TypeName() const;

 private:
  Storage v_;
};

// JSON strings become text, numbers double, booleans bool, null absent; lists and objects
// become `OtherKind` ("array", "object").
Value FromJson(const nlohmann::json& json);

using Duration = std::chrono::nanoseconds;

// A duration: text "" is 0; text ending in "s", "m" or "h" is a duration expression (1h30m,
// 1.5h, 300ms, 10us, 10µs); other text and the 32/64-bit and machine-word integers are whole
// seconds. Every other kind fails with "could not parse duration from input". A count of
// seconds whose nanoseconds do not fit in 64 bits fails with "duration of %s seconds is out of
// range".
fault::Result<Duration> ParseDurationSecond(const Value& in);

// A signed 64-bit integer from text (base 10; "" is 0), a JSON number's text, or the 32/64-bit
// and machine-word integers (a uint64 above INT64_MAX keeps its bits). Every other kind fails
// with "could not parse value from input".
fault::Result<int64_t> ParseInt(const Value& in);

// A boolean: booleans as they are; integers and doubles true when not zero; text (and a JSON
// number's text) "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false",
// "False", "" false; absent false. Other text fails with "cannot parse '' as bool: <reason>";
// other kinds with "'' expected type 'bool', got unconvertible type '<type>'".
fault::Result<bool> ParseBool(const Value& in);

// A duration expression: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, units ns, us, µs, μs, ms, s, m, h
// ("1h30m", "1.5h", "-300ms"); the text "0" is 0. Fails with a text starting "time: invalid
// duration ", "time: missing unit in duration " or "time: unknown unit ".
fault::Result<Duration> ParseGoDuration(std::string_view s);

// Base-10 integers with an optional "+" or "-" sign.
fault::Result<int64_t> ParseInt64(std::string_view s);
fault::Result<int32_t> ParseInt32(std::string_view s);
// Base-10 digits only, no sign.
fault::Result<uint32_t> ParseUint32(std::string_view s);
// A signed 64-bit integer with its base given by a prefix after the optional sign: "0x" or "0X"
// hexadecimal, a leading "0" (with more digits after it) octal, otherwise base 10.
fault::Result<int64_t> ParseIntLiteral(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; any other
// text fails with "<text> is not a boolean" (quoted).
fault::Result<bool> ParseBoolText(std::string_view s);

}  // namespace parseutil
