// Lenient parsing of loosely typed settings into durations, integers and booleans.
//
// Inputs are `Value`s: absent, text, boolean, signed or unsigned integers of 8 to 64 bits
// (the machine-word kinds are the 64-bit ones), a double, a JSON number kept as its text, or a
// value of some other kind (a JSON list or object) that only carries its type name. Errors are
// the fixed texts below or those of the number and duration parsers, named after Go's strconv
// and time packages ("strconv.ParseInt: parsing \"x\": invalid syntax", "time: invalid duration
// \"x\"", ...), so that messages read the same on every implementation of the server.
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
  // The type name error texts use ("string", "int64", "float64", "json.Number", ...).
  std::string TypeName() const;

 private:
  Storage v_;
};

// JSON strings become text, numbers double, booleans bool, null absent; lists and objects
// become `OtherKind` ("[]interface {}", "map[string]interface {}").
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

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, units ns, us, µs, μs, ms, s, m, h.
fault::Result<Duration> ParseGoDuration(std::string_view s);
// Go's strconv.ParseInt(s, 10, 64).
fault::Result<int64_t> ParseInt64(std::string_view s);
// Go's strconv.ParseBool.
fault::Result<bool> ParseBoolText(std::string_view s);

}  // namespace parseutil
