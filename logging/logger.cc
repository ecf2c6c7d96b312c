// The concrete logger: text and JSON lines.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "absl/container/inlined_vector.h"
#include "absl/strings/ascii.h"
#include "helper/strutil/strutil.h"
#include "logging/log.h"
#include "logging/stdlog.h"

namespace logging {
namespace {

// Builds leveled loggers that format a message and its key/value pairs into one line, as text or
// JSON, and write it to a shared output. New creates a Core holding the writer, mutex and
// threshold; loggers derived by Named, ResetNamed or WithPairs point at that same Core, so a level
// change on one shows in the others. LogPairs drives a call: it checks the threshold, joins
// implied and call pairs, lets WriteText or WriteJSON fill a per-thread buffer, then writes the
// finished line under the mutex. The helpers above the class append to a caller's string and keep
// no state between calls.
constexpr std::string_view kDefaultTimeFormat = "2006-01-02T15:04:05.000Z0700";

// A moment in local time.
struct LocalTime {
  // Filled by localtime_r, so tm_year counts from 1900, tm_mon and tm_wday from 0, and tm_gmtoff
  // is in seconds east of UTC.
  tm local{};
  // Fraction of the second; Now keeps it in 0..999999999 even for clock values before the epoch.
  int32_t nanos = 0;
};

LocalTime Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // The correction borrows a second: ns = -1 gives secs 0, nanos -1, and becomes secs -1, nanos
  // 999999999.
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int32_t nanos = static_cast<int32_t>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  LocalTime t;
  localtime_r(&secs, &t.local);
  t.nanos = nanos;
  return t;
}

// Appends `v` in decimal, zero-padded to at least `width` digits; longer numbers are not cut. The
// sign comes on top of the width, so -5 with width 2 gives "-05".
void AppendDigits(std::string& out, long v, int width) {
  // Digits are collected in reverse and then popped off the end. 24 bytes hold the 20 digits of a
  // 64-bit value; a `width` above 24 would overrun the buffer.
  char buf[24];
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the smallest long well defined, since its magnitude does
  // not fit in a long.
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  int n = 0;
  // The body runs before the test, so zero still gets one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 || n < width);
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// "Z" for UTC, else a sign, hours and minutes (and seconds when asked), with `sep` between.
void AppendZone(std::string& out, long offset, bool z_for_utc, std::string_view sep,
                bool with_hours_only, bool with_seconds) {
  if (offset == 0 && z_for_utc) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written; splitting the magnitude keeps the quotients and remainders
  // non-negative. An offset of 19800 gives 5 and 30, that is "+05:30" with ":" as separator.
  const long abs = offset < 0 ? -offset : offset;
  AppendDigits(out, abs / 3600, 2);
  // Hours-only takes precedence: it returns before `with_seconds` is looked at.
  if (with_hours_only) return;
  out.append(sep);
  AppendDigits(out, abs / 60 % 60, 2);
  if (with_seconds) {
    out.append(sep);
    AppendDigits(out, abs % 60, 2);
  }
}

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Formats `t` by a layout in the reference-time notation (Mon Jan 2 15:04:05 MST 2006):
// 2006 06 01 1 Jan January 02 2 _2 002 15 03 3 04 4 05 5 PM pm Mon Monday MST, fractional
// seconds ".000" (fixed digits) or ".999" (trailing zeros dropped), and the zones Z07:00:00
// Z070000 Z07:00 Z0700 Z07 -07:00:00 -070000 -07:00 -0700 -07. Anything else is copied.
void AppendLayout(std::string& out, std::string_view layout, const LocalTime& t) {
  const tm& l = t.local;
  // Advances `i` past the token on a match and leaves it alone otherwise, so a chain of failed
  // attempts has no effect on the position.
  auto take = [&](size_t& i, std::string_view token) {
    if (layout.substr(i).starts_with(token)) {
      i += token.size();
      return true;
    }
    return false;
  };
  // Maps 0..23 to the 12-hour clock: 0 and 12 give 12, 13 gives 1.
  const int hour12 = l.tm_hour % 12 == 0 ? 12 : l.tm_hour % 12;
  // The first matching branch wins, so a longer token must be tested before any token that is its
  // prefix: "2006" before "2", "January" before "Jan", "15" before "1", "Z07:00:00" before
  // "Z07:00" before "Z07". A new token has to respect this order. Single digits 1 to 5 are tokens
  // too, so they cannot stand as literal text in a layout.
  for (size_t i = 0; i < layout.size();) {
    const char c = layout[i];
    if (take(i, "2006")) {
      AppendDigits(out, l.tm_year + 1900L, 4);
    } else if (take(i, "January")) {
      out.append(kMonths[l.tm_mon]);
    } else if (take(i, "Jan")) {
      out.append(kMonths[l.tm_mon], 3);
    } else if (take(i, "Monday")) {
      out.append(kDays[l.tm_wday]);
    } else if (take(i, "Mon")) {
      out.append(kDays[l.tm_wday], 3);
    } else if (take(i, "MST")) {
      // Without a zone abbreviation, a numeric offset such as "+0100" stands in for it.
      if (l.tm_zone != nullptr && l.tm_zone[0] != '\0') {
        out.append(l.tm_zone);
      } else {
        AppendZone(out, l.tm_gmtoff, false, "", false, false);
      }
    } else if (take(i, "002")) {
      AppendDigits(out, l.tm_yday + 1L, 3);
    } else if (take(i, "01")) {
      AppendDigits(out, l.tm_mon + 1L, 2);
    } else if (take(i, "02")) {
      AppendDigits(out, l.tm_mday, 2);
    } else if (take(i, "03")) {
      AppendDigits(out, hour12, 2);
    } else if (take(i, "04")) {
      AppendDigits(out, l.tm_min, 2);
    } else if (take(i, "05")) {
      AppendDigits(out, l.tm_sec, 2);
    } else if (take(i, "06")) {
      AppendDigits(out, (l.tm_year + 1900L) % 100, 2);
    } else if (take(i, "15")) {
      AppendDigits(out, l.tm_hour, 2);
    } else if (take(i, "_2")) {
      // The blank stands where a two-digit day has its first digit, keeping the column width at
      // two.
      if (l.tm_mday < 10) out.push_back(' ');
      AppendDigits(out, l.tm_mday, 1);
    } else if (take(i, "1")) {
      AppendDigits(out, l.tm_mon + 1L, 1);
    } else if (take(i, "2")) {
      AppendDigits(out, l.tm_mday, 1);
    } else if (take(i, "3")) {
      AppendDigits(out, hour12, 1);
    } else if (take(i, "4")) {
      AppendDigits(out, l.tm_min, 1);
    } else if (take(i, "5")) {
      AppendDigits(out, l.tm_sec, 1);
    } else if (take(i, "PM")) {
      out.append(l.tm_hour >= 12 ? "PM" : "AM");
    } else if (take(i, "pm")) {
      out.append(l.tm_hour >= 12 ? "pm" : "am");
    } else if (take(i, "Z07:00:00")) {
      AppendZone(out, l.tm_gmtoff, true, ":", false, true);
    } else if (take(i, "Z070000")) {
      AppendZone(out, l.tm_gmtoff, true, "", false, true);
    } else if (take(i, "Z07:00")) {
      AppendZone(out, l.tm_gmtoff, true, ":", false, false);
    } else if (take(i, "Z0700")) {
      AppendZone(out, l.tm_gmtoff, true, "", false, false);
    } else if (take(i, "Z07")) {
      AppendZone(out, l.tm_gmtoff, true, "", true, false);
    } else if (take(i, "-07:00:00")) {
      AppendZone(out, l.tm_gmtoff, false, ":", false, true);
    } else if (take(i, "-070000")) {
      AppendZone(out, l.tm_gmtoff, false, "", false, true);
    } else if (take(i, "-07:00")) {
      AppendZone(out, l.tm_gmtoff, false, ":", false, false);
    } else if (take(i, "-0700")) {
      AppendZone(out, l.tm_gmtoff, false, "", false, false);
    } else if (take(i, "-07")) {
      AppendZone(out, l.tm_gmtoff, false, "", true, false);
    } else if ((c == '.' || c == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // The first character after the separator decides the style, and the fraction is the whole
      // run of that character. In ".000" the run ends at i + 4, giving three digits.
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      // A run followed by another digit belongs to a number. In "02.01.2006" the dot before "01"
      // is copied, and the next round reads "01" as the month. Advancing `i` by one leaves that
      // token intact.
      if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') {
        out.push_back(c);  // not a fraction: a separator before a number
        ++i;
        continue;
      }
      // Nanoseconds offer nine digits, so a longer run yields nine, though `i = j` below still
      // consumes all of it.
      const size_t n = std::min<size_t>(j - i - 1, 9);
      char frac[9];
      int32_t v = t.nanos;
      // Fills all nine places from the right so leading zeros survive: 5120000 ns becomes
      // "005120000". ".000" then gives ".005" by truncation, and ".999999" gives ".00512".
      for (int k = 8; k >= 0; --k) {
        frac[k] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      size_t keep = n;
      if (digit == '9') {
        while (keep > 0 && frac[keep - 1] == '0') --keep;
      }
      // With the 9 style a zero fraction keeps no digits, and the separator goes with them.
      if (keep > 0) {
        out.push_back(c);
        out.append(frac, keep);
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// Writes `v` as exactly `width` decimal digits ending just before `end`.
void PutDigits(char* end, unsigned v, int width) {
  // Filling from the right pads with zeros and drops high digits that do not fit: 7 with width 2
  // gives "07".
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The JSON "@timestamp" layout: 2006-01-02T15:04:05.000000Z07:00.
size_t FormatJSONTimestamp(char (&buf)[33], const LocalTime& t) {
  const tm& l = t.local;
  // The template is 32 characters plus its terminating NUL, exactly the array's size. Its
  // punctuation is never rewritten apart from the sign at index 26, so the offsets below must
  // match its layout.
  std::memcpy(buf, "0000-00-00T00:00:00.000000+00:00", 33);
  PutDigits(buf + 4, static_cast<unsigned>(l.tm_year + 1900) % 10000, 4);
  PutDigits(buf + 7, static_cast<unsigned>(l.tm_mon + 1), 2);
  PutDigits(buf + 10, static_cast<unsigned>(l.tm_mday), 2);
  PutDigits(buf + 13, static_cast<unsigned>(l.tm_hour), 2);
  PutDigits(buf + 16, static_cast<unsigned>(l.tm_min), 2);
  PutDigits(buf + 19, static_cast<unsigned>(l.tm_sec), 2);
  // Division truncates to microseconds: 123456789 ns gives 123456.
  PutDigits(buf + 26, static_cast<unsigned>(t.nanos / 1000), 6);
  const long off = l.tm_gmtoff;
  if (off == 0) {
    buf[26] = 'Z';
    return 27;
  }
  const unsigned abs = static_cast<unsigned>(off < 0 ? -off : off);
  buf[26] = off < 0 ? '-' : '+';
  PutDigits(buf + 29, abs / 3600 % 100, 2);
  PutDigits(buf + 32, abs / 60 % 60, 2);
  return 32;
}

// The default text layout, 2006-01-02T15:04:05.000Z0700, without parsing it.
void AppendDefaultTimestamp(std::string& out, const LocalTime& t) {
  // WriteText chooses this path by comparing the format with kDefaultTimeFormat, so a change to
  // that constant needs a matching change here.
  char buf[33];
  const size_t n = FormatJSONTimestamp(buf, t);  // ...05.000000+01:00 or ...05.000000Z
  out.append(buf, 23);                           // through the milliseconds
  if (n == 27) {
    out.push_back('Z');
  } else {
    // The colon sits at index 29: the first piece takes the sign and hours, the second resumes at
    // the minutes.
    out.append(buf + 26, 3).append(buf + 30, 2);  // +01:00 -> +0100
  }
}

// Text tags, filled once.
const std::string_view* LevelTags() {
  // Indexed by the numeric level, so entries must stay in enum order, with the fallback at 0. The
  // tags are padded to seven characters so that what follows lines up.
  static const std::string_view tags[] = {"[?????]", "[TRACE]", "[DEBUG]",
                                          "[INFO] ", "[WARN] ", "[ERROR]"};
  return tags;
}

std::string_view LevelTag(Level level) {
  return level >= Level::Trace && level <= Level::Error ? LevelTags()[static_cast<int>(level)]
                                                        : LevelTags()[0];
}

// Gives the "@level" text. Like the tags, the table is indexed by the numeric level, and a value
// outside Trace..Error falls back to entry 0, "all".
std::string_view LevelName(Level level) {
  static constexpr std::string_view names[] = {"all", "trace", "debug", "info", "warn", "error"};
  return level >= Level::Trace && level <= Level::Error ? names[static_cast<int>(level)] : names[0];
}

// --- JSON ------------------------------------------------------------------------------------

// A JSON string: quotes, backslashes and control characters escaped, the HTML-significant
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
struct PlainBytes {
  // Indexed by byte value; true means the byte can be copied as it stands. Control bytes and
  // everything from 0x80 up stay false and take the slower path.
  bool plain[256];
  constexpr PlainBytes() : plain() {
    for (int c = 0x20; c < 0x80; ++c)
      plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlainBytes;

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // `start` marks the beginning of the run not yet copied. An escape first flushes start..i and
  // then moves `start` past the escaped input. For a"b this copies a, writes the escape, and
  // leaves b to the final append.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainBytes.plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Here c is below 0x80, so two hex digits after "00" suffice: '<' is 0x3c, giving 3 and
          // c.
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    const size_t n = strutil::DecodeRune(s.substr(i), cp);
    // One undecodable byte is replaced and skipped, and decoding resumes at the next, so each such
    // byte gets its own replacement.
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      // Both code points take three bytes in UTF-8.
      start = i += 3;
      continue;
    }
    // Other valid multi-byte characters stay in the pending run and are copied unescaped.
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// A finite number as JSON writes it: the shortest round-trip text, with an exponent below
// 1e-6 and from 1e21 on ("1e-7", "1e+21").
template <typename F>
void AppendJSONNumber(std::string& out, F d) {
  // JSON has no literal for infinities or NaN, so their text goes out as a string.
  if (!std::isfinite(d)) {
    std::string text;
    AppendDouble(text, static_cast<double>(d));
    AppendJSONString(out, text);
    return;
  }
  char buf[400];
  const F abs = std::fabs(d);
  // Zero is excluded so that it prints in fixed form. The bounds also keep fixed text short, well
  // inside `buf`.
  const bool sci = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // `d` keeps its own type, so a float gets the shortest text that identifies it as a float: 0.1f
  // gives "0.1", where widening to double first would expose extra digits.
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7"
    const size_t e = s.find('e');
    // to_chars writes at least two exponent digits. The tail from 'e' must be exactly four
    // characters with a zero after the minus, so "1e-10" is left alone. The copy keeps everything
    // through the minus and resumes after the zero.
    if (e != std::string_view::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2)).append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

// Recurses into lists and maps, writing elements in the container's own iteration order; the
// sorting and duplicate handling in WriteJSON apply to the top level of a line.
void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      return;
    case Value::Kind::kText:
    case Value::Kind::kStacktrace:
      AppendJSONString(out, v.text());
      return;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      AppendDefaultText(out, v);
      return;
    case Value::Kind::kDouble:
      AppendJSONNumber(out, v.double_value());
      return;
    case Value::Kind::kFloat:
      AppendJSONNumber(out, v.float_value());
      return;
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      return;
    case Value::Kind::kError:
      AppendJSONString(out, v.error().Text());
      return;
    case Value::Kind::kFormat:
      AppendJSONString(out, v.format().Render());
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k);
        out.push_back(':');
        AppendJSONValue(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// --- text ------------------------------------------------------------------------------------

bool NeedsQuotes(std::string_view s) {
  // Blanks, tabs and line breaks are what trigger quoting. Empty text does not, so an empty value
  // shows as "key=".
  return s.find_first_of(" \t\n\r") != std::string_view::npos;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out.append(s);
  }
}

// A pair value in the text form (never a stack trace: the caller handles those).
void AppendTextValue(std::string& out, const Value& v, std::string& scratch) {
  switch (v.kind()) {
    case Value::Kind::kText:
      AppendMaybeQuoted(out, v.text());
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out.append(", ");
        first = false;
        if (e.IsText()) {
          AppendMaybeQuoted(out, e.text());
        } else {
          scratch.clear();
          AppendDefaultText(scratch, e);
          AppendMaybeQuoted(out, scratch);
        }
      }
      out.push_back(']');
      return;
    }
    default:
      scratch.clear();
      AppendDefaultText(scratch, v);
      AppendMaybeQuoted(out, scratch);
      return;
  }
}

const Value& UnknownValue() {
  // A static object has a stable address, which LogPairs needs because it keeps pointers to
  // values.
  static const Value unknown("<unknown>");
  return unknown;
}

// --- the logger ------------------------------------------------------------------------------

// What every logger derived from one New shares.
struct Core {
  // Held around the write of a finished line. It is a separate shared object so that several Cores
  // writing to one destination can use the same lock.
  std::shared_ptr<locks::Mutex> mu;
  std::shared_ptr<iox::Writer> out;  // set by New, then used only through Output
  // Read on log calls and changed by SetLevel without the mutex. Relaxed order is enough, as no
  // other data is published through it.
  std::atomic<Level> level;

  // The output, written only under *mu, which loggers of other origins may share.
  iox::Writer& Output() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(*mu) { return *out; }
};

class intLogger final : public Logger, public std::enable_shared_from_this<intLogger> {
 public:
  // The base is initialised before the members, so `core` still holds its pointer when the address
  // of its level is taken; the move into core_ comes later.
  intLogger(bool json, bool caller, std::string name, std::string time_format,
            std::shared_ptr<Core> core, std::shared_ptr<const Pairs> implied)
      : Logger(&core->level),
        json_(json),
        caller_(caller),
        name_(std::move(name)),
        timeFormat_(std::move(time_format)),
        core_(std::move(core)),
        implied_(std::move(implied)) {}

  bool IsTrace() const override { return Threshold() == Level::Trace; }
  bool IsDebug() const override { return Threshold() <= Level::Debug; }
  bool IsInfo() const override { return Threshold() <= Level::Info; }
  bool IsWarn() const override { return Threshold() <= Level::Warn; }
  bool IsError() const override { return Threshold() <= Level::Error; }

  std::shared_ptr<Logger> Named(std::string_view name) const override {
    // Names nest with dots: "db" then "pool" gives "db.pool". An unnamed logger takes the new name
    // alone.
    std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return Copy(std::move(full), implied_);
  }
  std::shared_ptr<Logger> ResetNamed(std::string_view name) const override {
    return Copy(std::string(name), implied_);
  }

  // Acts on the shared Core, so it also changes the loggers this one was derived from and those
  // derived from it.
  void SetLevel(Level level) override { core_->level.store(level, std::memory_order_relaxed); }
  Level GetLevel() const override { return Threshold(); }
  std::string Name() const override { return name_; }

  std::shared_ptr<LineLogger> StandardLogger(StandardLoggerOptions opts) override {
    // shared_from_this needs the object to be owned by a shared_ptr; New and Copy both ensure that
    // by using make_shared.
    return NewStandardLogger(shared_from_this(), opts);
  }

 protected:
  void LogPairs(Level level, std::string_view msg, std::span<const Value> pairs,
                const Location& loc) override;
  std::shared_ptr<Logger> WithPairs(std::span<const Value> pairs) const override;

 private:
  Level Threshold() const {
    return static_cast<Level>(core_->level.load(std::memory_order_relaxed));
  }

  // Derives a logger with the same settings and the same Core. Sharing `implied` is cheap and
  // sound because the pairs are never modified after they are built.
  std::shared_ptr<Logger> Copy(std::string name, std::shared_ptr<const Pairs> implied) const {
    return std::make_shared<intLogger>(json_, caller_, std::move(name), timeFormat_, core_,
                                       std::move(implied));
  }

  void WriteText(std::string& out, const LocalTime& t, Level level, std::string_view msg,
                 std::span<const Value* const> pairs, const Value* trace,
                 const Location& loc) const;
  void WriteJSON(std::string& out, const LocalTime& t, Level level, std::string_view msg,
                 std::span<const Value* const> pairs, const Value* trace,
                 const Location& loc) const;

  // Constant after construction.
  const bool json_;
  const bool caller_;
  const std::string name_;
  const std::string timeFormat_;
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<const Pairs> implied_;  // never null; sorted by key, never modified
};

// A zero line or an absent file name means there is no call site, and both formats then omit the
// caller.
bool LocationKnown(const Logger::Location& loc) {
  return loc.line() != 0 && loc.file_name() != nullptr && loc.file_name()[0] != '\0';
}

// After the time, an Info message "up" from logger "net" with port 80 reads "[INFO]  net: up:
// port=80"; the second blank after the tag comes from its padding.
void intLogger::WriteText(std::string& out, const LocalTime& t, Level level, std::string_view msg,
                          std::span<const Value* const> pairs, const Value* trace,
                          const Location& loc) const {
  if (timeFormat_ == kDefaultTimeFormat) {
    AppendDefaultTimestamp(out, t);
  } else {
    AppendLayout(out, timeFormat_, t);
  }
  out.push_back(' ');
  out.append(LevelTag(level));
  if (caller_ && LocationKnown(loc)) {
    std::string_view file = loc.file_name();
    const size_t last = file.rfind('/');
    // Keeps the last two path parts: in "/src/net/conn.cc" the slashes found are at 8 and 4,
    // leaving "net/conn.cc". A sole slash at index 0 is excluded because last - 1 would wrap
    // around and the search would find that same slash again.
    if (last != std::string_view::npos && last > 0) {
      const size_t second = file.rfind('/', last - 1);
      if (second != std::string_view::npos) file = file.substr(second + 1);
    }
    out.push_back(' ');
    out.append(file).push_back(':');
    AppendDigits(out, static_cast<long>(loc.line()), 1);
    out.push_back(':');
  }
  out.push_back(' ');
  if (!name_.empty()) out.append(name_).append(": ");
  out.append(msg);
  std::string scratch;
  if (!pairs.empty()) {
    out.push_back(':');
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const Value& key = *pairs[i];
      const Value& value = *pairs[i + 1];
      // A stack trace spans many lines, so it is held back, without its key, until the line has
      // ended. A later one replaces an earlier one, including the trailing trace passed in.
      if (value.kind() == Value::Kind::kStacktrace) {
        trace = &value;
        continue;
      }
      out.push_back(' ');
      if (key.IsText()) {
        out.append(key.text());
      } else {
        AppendDefaultText(out, key);
      }
      out.push_back('=');
      AppendTextValue(out, value, scratch);
    }
  }
  out.push_back('\n');
  if (trace != nullptr) out.append(trace->text());
}

void intLogger::WriteJSON(std::string& out, const LocalTime& t, Level level, std::string_view msg,
                          std::span<const Value* const> pairs, const Value* trace,
                          const Location& loc) const {
  // Each entry is a pair value, or (value == nullptr) a text written as a JSON string.
  struct Entry {
    std::string_view key;
    const Value* value;
    std::string_view text;
  };
  // Entries hold views and pointers, not copies, so the stamp, the caller text and the pairs must
  // outlive the final loop.
  absl::InlinedVector<Entry, 24> entries;
  char stamp[33];
  const std::string_view stamp_text(stamp, FormatJSONTimestamp(stamp, t));
  // Declared outside the `if` below because an entry may refer to it; its text is complete before
  // the view is taken.
  std::string caller;
  entries.push_back({"@level", nullptr, LevelName(level)});
  entries.push_back({"@message", nullptr, msg});
  entries.push_back({"@timestamp", nullptr, stamp_text});
  if (!name_.empty()) entries.push_back({"@module", nullptr, name_});
  if (caller_ && LocationKnown(loc)) {
    caller.append(loc.file_name()).push_back(':');
    AppendDigits(caller, static_cast<long>(loc.line()), 1);
    entries.push_back({"@caller", nullptr, caller});
  }
  if (trace != nullptr) entries.push_back({"stacktrace", nullptr, trace->text()});
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // Entries are sorted and compared by text key, so a pair whose key is of another kind is left
    // out of JSON, whereas the text form renders it.
    if (!pairs[i]->IsText()) continue;
    entries.push_back({pairs[i]->text(), pairs[i + 1], {}});
  }
  // Insertion sort: stable, allocation-free, and quick for the few entries of a line.
  for (size_t i = 1; i < entries.size(); ++i) {
    // Copied out because the shifting overwrites its slot. The strict comparison stops at an equal
    // key, so duplicates keep the order in which they were given, which the output loop depends
    // on.
    const Entry e = entries[i];
    size_t j = i;
    for (; j > 0 && e.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
    entries[j] = e;
  }
  out.push_back('{');
  bool first = true;
  // Duplicates are neighbours after the sort, so skipping an entry whose successor has the same
  // key leaves the last. With a=1 implied and a=2 in the call, a=2 is written; a pair keyed
  // "@message" likewise replaces the built-in one.
  for (size_t i = 0; i < entries.size(); ++i) {
    // Of equal keys, the last given wins.
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, entries[i].key);
    out.push_back(':');
    if (entries[i].value != nullptr) {
      AppendJSONValue(out, *entries[i].value);
    } else {
      AppendJSONString(out, entries[i].text);
    }
  }
  out.append("}\n");
}

// Per-thread line buffer; a nested log call (a value's text that itself logs) uses its own.
thread_local std::string tl_line;
// True while this thread's tl_line is being filled; it tells a nested call not to touch that
// buffer.
thread_local bool tl_line_busy = false;

void intLogger::LogPairs(Level level, std::string_view msg, std::span<const Value> pairs,
                         const Location& loc) {
  // Returns before any formatting, so a suppressed call costs little more than an atomic load.
  if (level < core_->level.load(std::memory_order_relaxed)) return;
  const LocalTime now = Now();

  absl::InlinedVector<const Value*, 32> all;
  // The extra slot is for the filler value added when the count is odd.
  all.reserve(implied_->size() + pairs.size() + 1);
  // Implied pairs go first so that, in JSON, a call's pair with the same key overrides them.
  for (const Value& v : *implied_) all.push_back(&v);
  for (const Value& v : pairs) all.push_back(&v);
  const Value* trace = nullptr;
  // implied_ has an even length, so an odd total means the call's last argument has no partner. A
  // lone stack trace becomes the line's trace; anything else is taken as a key, so a single "k"
  // logs as k=<unknown>.
  if (all.size() % 2 == 1) {
    if (all.back()->kind() == Value::Kind::kStacktrace) {
      trace = all.back();
      all.pop_back();
    } else {
      all.push_back(&UnknownValue());
    }
  }

  std::string own;
  const bool nested = tl_line_busy;
  std::string& line = nested ? own : tl_line;
  // Set before formatting, since rendering a value may log again on this thread.
  tl_line_busy = true;
  // Keeps the capacity, so later lines on this thread can reuse the allocation.
  line.clear();
  if (json_) {
    WriteJSON(line, now, level, msg, all, trace, loc);
  } else {
    WriteText(line, now, level, msg, all, trace, loc);
  }
  {
    // Formatting is finished by now, so a value that logs while being rendered does not meet a
    // mutex its own thread holds. The line, with any stack trace, goes out in a single Write, so
    // lines from loggers sharing the mutex do not mix.
    locks::MutexLock lock(*core_->mu);
    (void)core_->Output().Write(line);  // a failed write is dropped: logging never fails
  }
  // Gives back a buffer grown beyond 64 KiB, so one huge line does not stay allocated for the
  // thread's lifetime.
  if (line.capacity() > size_t{64} * 1024) std::string().swap(line);
  // The outermost call alone clears the flag. If a nested one did, the next nested call would
  // overwrite the half-built outer line.
  if (!nested) tl_line_busy = false;
}

[[noreturn]] void Panic(std::string_view message) {
  std::string text(message);
  text.push_back('\n');
  // Goes straight to standard error in one call, bypassing the configured writer and its mutex.
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
  std::abort();
}

// Merges the new pairs into a fresh list and leaves this logger's own untouched. With a=1, b=2
// implied, adding b=3, c=4 gives a=1, b=3, c=4. An odd count ends the process, which keeps
// implied_ even in length as LogPairs assumes.
std::shared_ptr<Logger> intLogger::WithPairs(std::span<const Value> pairs) const {
  if (pairs.size() % 2 != 0) Panic("With() call requires paired arguments");
  // (sort key, key, value), existing pairs first, in order.
  struct Item {
    // Identity and order both go by the key's text, so a non-text key equals a text key that reads
    // the same.
    std::string sort_key;
    Value key;
    Value value;
  };
  std::vector<Item> items;
  items.reserve(implied_->size() / 2 + pairs.size() / 2);
  auto sort_key_of = [](const Value& key) {
    if (key.IsText()) return std::string(key.text());
    std::string text;
    AppendDefaultText(text, key);
    return text;
  };
  for (size_t i = 0; i + 1 < implied_->size(); i += 2) {
    items.push_back({sort_key_of((*implied_)[i]), (*implied_)[i], (*implied_)[i + 1]});
  }
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    std::string sort_key = sort_key_of(pairs[i]);
    // The search covers pairs added earlier in this loop too, so a key repeated within one call
    // also keeps its last value.
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const Item& item) { return item.sort_key == sort_key; });
    if (it != items.end()) {
      // `pairs` is a borrowed span while the new logger outlives the call, hence Owned() for what
      // is stored.
      it->value = pairs[i + 1].Owned();
    } else {
      items.push_back({std::move(sort_key), pairs[i].Owned(), pairs[i + 1].Owned()});
    }
  }
  // Establishes the sorted order promised for implied_.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.sort_key < b.sort_key; });
  auto implied = std::make_shared<Pairs>();
  implied->reserve(items.size() * 2);
  for (Item& item : items) {
    implied->push_back(std::move(item.key));
    implied->push_back(std::move(item.value));
  }
  return Copy(name_, std::move(implied));
}

}  // namespace

Logger::~Logger() = default;

// Ignores surrounding blanks and letter case, so " Warn " gives Warn. Empty or unrecognised text,
// "warning" included, gives NoLevel, which New replaces with DefaultLevel.
Level LevelFromString(std::string_view text) {
  std::string lower(strutil::TrimASCIISpace(text));
  absl::AsciiStrToLower(&lower);
  static constexpr std::pair<std::string_view, Level> kNames[] = {{"trace", Level::Trace},
                                                                  {"debug", Level::Debug},
                                                                  {"info", Level::Info},
                                                                  {"warn", Level::Warn},
                                                                  {"error", Level::Error}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return Level::NoLevel;
}

std::shared_ptr<Logger> New(LoggerOptions opts) {
  auto core = std::make_shared<Core>();
  // Without an Output the logger writes to standard error. Without a Mutex it gets a private one,
  // so separately created loggers with a common writer must be given the same Mutex to keep their
  // writes apart.
  core->out = opts.Output ? std::move(opts.Output) : iox::Stderr();
  core->mu = opts.Mutex ? std::move(opts.Mutex) : std::make_shared<locks::Mutex>();
  core->level.store(opts.Level == Level::NoLevel ? DefaultLevel : opts.Level,
                    std::memory_order_relaxed);
  std::string time_format =
      opts.TimeFormat.empty() ? std::string(kDefaultTimeFormat) : std::move(opts.TimeFormat);
  // Starts with an empty pair list, not a null pointer, because LogPairs and WithPairs dereference
  // implied_ unchecked.
  return std::make_shared<intLogger>(opts.JSONFormat, opts.IncludeLocation, std::move(opts.Name),
                                     std::move(time_format), std::move(core),
                                     std::make_shared<const Pairs>());
}

}  // namespace logging
