/*
 * Converts a Value by visiting its variant: text and JSON number text go to the scanners
 * ParseGoDuration, ParseInt64 and ParseBoolText, while other alternatives are converted directly
 * or refused. The two numeric scanners build a magnitude in uint64_t and apply the sign last,
 * which keeps the most negative int64 reachable. Errors travel back as fault::Result values that
 * quote the whole input, sign included. FromSeconds is the shared last step for counts of seconds,
 * whether they came from text or from an integer.
 */
#include "helper/parseutil/parseutil.h"

#include <limits>

#include "absl/strings/str_format.h"
#include "helper/strutil/strutil.h"
#include "nlohmann/json.hpp"

namespace parseutil {
namespace {

// Merges the call operators of several lambdas into one visitor. Overload resolution then picks a
// lambda by exact type, and a lambda that names the type beats a generic one, so the catch-alls
// below get just what is left.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The quoting of Go's time package: every byte outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would index outside kHex. The byte 0xC3 becomes \xc3: high nibble 12 gives 'c', low nibble 3
    // gives '3'.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

fault::Error InvalidDuration(std::string_view orig) {
  return fault::New("time: invalid duration " + TimeQuote(orig));
}

// 9223372036854775808, the magnitude of INT64_MIN. Negative results may reach it; positive ones
// must stay one below.
constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

// Nanoseconds per unit, or 0 for an unknown unit, which the caller must rule out before dividing
// by it. The two byte sequences are the UTF-8 forms of the micro sign and of the Greek letter mu.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 9223372036: one second more would overflow int64_t once multiplied into nanoseconds.
const int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

template <typename Int>
fault::Result<Duration> FromSeconds(Int secs) {
  // Signed and unsigned counts need separate checks: compared with a uint64_t, -kMaxSeconds would
  // turn into a huge positive number. The 32-bit types always fit, so only 64-bit inputs can fail
  // here.
  if constexpr (std::is_signed_v<Int>) {
    if (secs > kMaxSeconds || secs < -kMaxSeconds)
      return fault::Errorf("duration of %d seconds is out of range", secs);
  } else {
    if (secs > static_cast<uint64_t>(kMaxSeconds))
      return fault::Errorf("duration of %d seconds is out of range", secs);
  }
  return Duration(static_cast<int64_t>(secs) * 1000000000);
}

}  // namespace

// There is no catch-all on purpose of exhaustiveness: a new alternative in Storage does not
// compile until it is named here.
std::string Value::TypeName() const {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](bool) -> std::string { return "bool"; },
                        [](int8_t) -> std::string { return "int8"; },
                        [](int16_t) -> std::string { return "int16"; },
                        [](int32_t) -> std::string { return "int32"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](uint8_t) -> std::string { return "uint8"; },
                        [](uint16_t) -> std::string { return "uint16"; },
                        [](uint32_t) -> std::string { return "uint32"; },
                        [](uint64_t) -> std::string { return "uint64"; },
                        [](double) -> std::string { return "float64"; },
                        [](const JsonNumber&) -> std::string { return "json.Number"; },
                        [](const OtherKind& o) -> std::string { return o.type_name; },
                    },
                    v_);
}

Value FromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::string:
      return Value(json.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(json.get<bool>());
    // All three JSON number forms become double, so integers beyond 2^53 may be rounded. ParseBool
    // accepts the result, while ParseDurationSecond and ParseInt refuse it.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(json.get<double>());
    case nlohmann::json::value_t::array:
      return Value(OtherKind{"[]interface {}"});
    case nlohmann::json::value_t::object:
      return Value(OtherKind{"map[string]interface {}"});
    default:
      return Value();
  }
}

// Each pass of the loop consumes one number with its unit and adds it to d. For "1h30m" the first
// pass adds 3600000000000 and the second 1800000000000, which makes 90 minutes.
fault::Result<Duration> ParseGoDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "-0" or "+0". Inside the loop it would
  // fail for the missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying: v is at most 922337203685477580 here, so v * 10 + 9 still fits
      // in uint64_t and the check after it sees the true value.
      if (v > kOneShl63 / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOneShl63) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: stops gaining precision on overflow, never fails.
    uint64_t f = 0;
    // Ten to the power of the fraction digits kept, so f / scale is the fraction. It is a double
    // because a long run of leading zeros can take it past the 64-bit range while f stays small.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past the precision limit are still stepped over, so that j covers them and they
        // are not taken for the start of the unit.
        if (overflow) continue;
        if (f > (kOneShl63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kOneShl63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    // Unit: everything up to the next digit or ".".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return fault::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return fault::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                        TimeQuote(orig));
    }
    // Division keeps the test itself from overflowing. For hours the limit is 2562047, so
    // "9999999999h" stops here.
    if (v > kOneShl63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // In "1.5h", f is 5 and scale is 10, so this adds 5 * 360000000000 ns, or 30 minutes. The
      // cast drops any part of a nanosecond. The fraction is no more than one unit, so v cannot
      // wrap before the check below.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kOneShl63) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));  // -d, with -(1<<63) exact
  // A magnitude of exactly 1<<63 is valid only with a minus sign, and that case has already
  // returned.
  if (d > kOneShl63 - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

// Reads left to right and stops at the first problem, so a number that overflows before a bad
// character reports the range error, not the syntax error.
fault::Result<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [&] {
    return fault::New("strconv.ParseInt: parsing " + strutil::Quote(s) + ": invalid syntax");
  };
  auto range = [&] {
    return fault::New("strconv.ParseInt: parsing " + strutil::Quote(s) + ": value out of range");
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return syntax();
    // Two steps guard the 64-bit limit. This one keeps n * 10 from wrapping; the comparison below
    // catches the added digit. For "18446744073709551616", n * 10 is 18446744073709551610, and
    // adding 6 wraps to 0, which is smaller.
    if (n > std::numeric_limits<uint64_t>::max() / 10) return range();
    const uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next < n * 10) return range();
    n = next;
  }
  // Text that fits in uint64_t may still be too large for int64_t: "9223372036854775808" is
  // refused, but the same digits after a minus sign give INT64_MIN.
  if (!neg && n >= kOneShl63) return range();
  if (neg && n > kOneShl63) return range();
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

// Matches exact spellings only, so mixed case such as "tRUE" fails, and so does the empty text,
// which ParseBool handles before calling.
fault::Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return fault::New("strconv.ParseBool: parsing " + strutil::Quote(s) + ": invalid syntax");
}

fault::Result<Duration> ParseDurationSecond(const Value& in) {
  auto from_text = [](std::string_view text) -> fault::Result<Duration> {
    // Must come first: back() on an empty view is undefined.
    if (text.empty()) return Duration(0);
    const char last = text.back();
    // The last character alone picks the parser. "1ds" is read as a duration and fails on its
    // unit, while "2h0" and "1.5" are read as whole seconds and fail as integers.
    if (last == 's' || last == 'm' || last == 'h') return ParseGoDuration(text);
    auto secs = ParseInt64(text);
    if (!secs.ok()) return secs.error();
    return FromSeconds(*secs);
  };
  const fault::Error unparsable = fault::New("could not parse duration from input");
  // Narrow integers and bool do not slip into the int32_t lambda by promotion: the generic lambda
  // matches them exactly and wins, so they are refused.
  return std::visit(Overloaded{
                        [&](const std::string& s) { return from_text(s); },
                        [&](const JsonNumber& n) { return from_text(n.text); },
                        [](int32_t v) { return FromSeconds(v); },
                        [](int64_t v) { return FromSeconds(v); },
                        [](uint32_t v) { return FromSeconds(v); },
                        [](uint64_t v) { return FromSeconds(v); },
                        [&](const auto&) -> fault::Result<Duration> { return unparsable; },
                    },
                    in.storage());
}

fault::Result<int64_t> ParseInt(const Value& in) {
  auto from_text = [](std::string_view text) -> fault::Result<int64_t> {
    if (text.empty()) return int64_t{0};
    return ParseInt64(text);
  };
  return std::visit(Overloaded{
                        [&](const std::string& s) { return from_text(s); },
                        [&](const JsonNumber& n) { return from_text(n.text); },
                        [](int32_t v) -> fault::Result<int64_t> { return int64_t{v}; },
                        [](int64_t v) -> fault::Result<int64_t> { return v; },
                        [](uint32_t v) -> fault::Result<int64_t> { return int64_t{v}; },
                        [](uint64_t v) -> fault::Result<int64_t> {
                          // UINT64_MAX therefore gives -1, although the same number as text is a
                          // range error.
                          return static_cast<int64_t>(v);  // keeps the bits
                        },
                        [](const auto&) -> fault::Result<int64_t> {
                          return fault::New("could not parse value from input");
                        },
                    },
                    in.storage());
}

// The source kind matters: the integer 2 is true because it is not zero, but a JsonNumber "2" is
// treated as text and fails.
fault::Result<bool> ParseBool(const Value& in) {
  auto from_text = [](std::string_view text) -> fault::Result<bool> {
    if (text.empty()) return false;
    auto parsed = ParseBoolText(text);
    if (!parsed.ok()) return fault::Errorf("cannot parse '' as bool: %s", parsed.error().Text());
    return parsed;
  };
  return std::visit(
      Overloaded{
          [](std::monostate) -> fault::Result<bool> { return false; },
          [](bool v) -> fault::Result<bool> { return v; },
          [&](const std::string& s) { return from_text(s); },
          [&](const JsonNumber& n) { return from_text(n.text); },
          [](double v) -> fault::Result<bool> { return v != 0; },
          [&](const OtherKind& o) -> fault::Result<bool> {
            return fault::Errorf("'' expected type 'bool', got unconvertible type '%s'",
                                 o.type_name);
          },
          [](auto v) -> fault::Result<bool> { return v != 0; },  // every integer width
      },
      in.storage());
}

}  // namespace parseutil
