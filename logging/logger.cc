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
#include "logging/local_second.h"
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

// The current instant: whole seconds since 1970 and the nanoseconds within that second.
struct Instant {
  int64_t secs = 0;
  int32_t nanos = 0;
};

Instant Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Instant t{static_cast<int64_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    --t.secs;
  }
  return t;
}

// A moment in local time: its second, split, and the nanoseconds within it.
struct LocalTime {
  const internal::LocalSecond& second;
  int32_t nanos = 0;
};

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
  const tm& l = t.second.local;
  auto take = [&](size_t& i, std::string_view token) {
    if (layout.substr(i).starts_with(token)) {
      i += token.size();
      return true;
    }
    return false;
  };
  const int hour12 = l.tm_hour % 12 == 0 ? 12 : l.tm_hour % 12;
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
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') {
        out.push_back(c);  // not a fraction: a separator before a number
        ++i;
        continue;
      }
      const size_t n = std::min<size_t>(j - i - 1, 9);
      char frac[9];
      int32_t v = t.nanos;
      for (int k = 8; k >= 0; --k) {
        frac[k] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      size_t keep = n;
      if (digit == '9') {
        while (keep > 0 && frac[keep - 1] == '0') --keep;
      }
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

// Text tags, filled once.
const std::string_view* LevelTags() {
  static const std::string_view kTags[] = {"[?????]", "[TRACE]", "[DEBUG]",
                                           "[INFO] ", "[WARN] ", "[ERROR]"};
  return kTags;
}

std::string_view LevelTag(Level level) {
  return level >= Level::Trace && level <= Level::Error ? LevelTags()[static_cast<int>(level)]
                                                        : LevelTags()[0];
}

// --- JSON ------------------------------------------------------------------------------------

// A line under construction: a cursor into storage that is kept at its full size, so that an
// append is a bounds test and a copy, inline. The storage is the caller's and outlives the line.
class LineBuffer {
 public:
  explicit LineBuffer(std::string& storage) : storage_(storage) {
    if (storage_.size() < kInitialSize) storage_.resize(kInitialSize);
    begin_ = at_ = storage_.data();
    end_ = begin_ + storage_.size();
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Room for `n` more bytes at the cursor; write them, then Advance past them.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  void Advance(size_t n) { at_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Append(const char* data, size_t n) {
    std::memcpy(Room(n), data, n);
    at_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  char* begin() { return begin_; }
  std::string_view View() const { return {begin_, static_cast<size_t>(at_ - begin_)}; }

 private:
  static constexpr size_t kInitialSize = 512;

  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(at_ - begin_);
    storage_.resize(std::max(storage_.size() * 2, used + n));
    begin_ = storage_.data();
    at_ = begin_ + used;
    end_ = begin_ + storage_.size();
  }

  std::string& storage_;
  char* begin_;
  char* at_;
  char* end_;
};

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

// Where the run of plain bytes from `i` ends: eight bytes at a time while none of them is below
// 0x20, from 0x80 on, or one of the quote, the backslash, <, > and &, then byte by byte.
size_t PlainRunEnd(const char* data, size_t i, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Nonzero when some byte of `x` is zero.
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; i + 8 <= size; i += 8) {
    uint64_t x;
    std::memcpy(&x, data + i, 8);
    const uint64_t special = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) |
                             has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                             has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) |
                             has_zero(x ^ (kOnes * '&'));
    if (special != 0) break;
  }
  while (i < size && kPlainBytes.plain[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}

// The escaped text of `s` without the quotes. Runs of bytes that need no escaping, valid UTF-8
// included, are copied at once.
void AppendJSONText(LineBuffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const data = s.data();
  const size_t size = s.size();
  size_t start = 0;
  size_t i = 0;
  while (true) {
    i = PlainRunEnd(data, i, size);
    if (i == size) break;
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = strutil::DecodeRune(s.substr(i), cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;  // valid UTF-8 stays in the run
        continue;
      }
      out.Append(data + start, i - start);
      if (n == 0) {
        out.Append("\\ufffd", 6);
        ++i;
      } else {
        out.Append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      }
      start = i;
      continue;
    }
    out.Append(data + start, i - start);
    char* e = out.Room(6);
    e[0] = '\\';
    switch (c) {
      case '"':
      case '\\':
        e[1] = static_cast<char>(c);
        out.Advance(2);
        break;
      case '\n':
        e[1] = 'n';
        out.Advance(2);
        break;
      case '\r':
        e[1] = 'r';
        out.Advance(2);
        break;
      case '\t':
        e[1] = 't';
        out.Advance(2);
        break;
      default:
        e[1] = 'u';
        e[2] = '0';
        e[3] = '0';
        e[4] = kHex[c >> 4];
        e[5] = kHex[c & 0xF];
        out.Advance(6);
    }
    start = ++i;
  }
  out.Append(data + start, size - start);
}

void AppendJSONString(LineBuffer& out, std::string_view s) {
  out.Put('"');
  AppendJSONText(out, s);
  out.Put('"');
}

// A finite number as JSON writes it: the shortest round-trip text, with an exponent below
// 1e-6 and from 1e21 on ("1e-7", "1e+21").
template <typename F>
void AppendJSONNumber(LineBuffer& out, F d) {
  if (!std::isfinite(d)) {
    std::string text;
    AppendDouble(text, static_cast<double>(d));
    AppendJSONString(out, text);
    return;
  }
  char buf[400];
  const F abs = std::fabs(d);
  const bool sci = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7"
    const size_t e = s.find('e');
    if (e != std::string_view::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      out.Append(s.substr(0, e + 2));
      out.Append(s.substr(e + 3));
      return;
    }
  }
  out.Append(s);
}

template <typename I>
void AppendInteger(LineBuffer& out, I v) {
  char* at = out.Room(24);
  out.Advance(static_cast<size_t>(std::to_chars(at, at + 24, v).ptr - at));
}

void AppendJSONValue(LineBuffer& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.Append("null", 4);
      return;
    case Value::Kind::kText:
    case Value::Kind::kStacktrace:
      AppendJSONString(out, v.text());
      return;
    case Value::Kind::kInt:
      AppendInteger(out, v.int_value());
      return;
    case Value::Kind::kUint:
      AppendInteger(out, v.uint_value());
      return;
    case Value::Kind::kDouble:
      AppendJSONNumber(out, v.double_value());
      return;
    case Value::Kind::kFloat:
      AppendJSONNumber(out, v.float_value());
      return;
    case Value::Kind::kBool:
      out.Append(v.bool_value() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::Kind::kError:
      AppendJSONString(out, v.error().Text());
      return;
    case Value::Kind::kFormat:
      AppendJSONString(out, v.format().Render());
      return;
    case Value::Kind::kList: {
      out.Put('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out.Put(',');
        first = false;
        AppendJSONValue(out, e);
      }
      out.Put(']');
      return;
    }
    case Value::Kind::kMap: {
      out.Put('{');
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out.Put(',');
        first = false;
        AppendJSONString(out, k);
        out.Put(':');
        AppendJSONValue(out, e);
      }
      out.Put('}');
      return;
    }
  }
}

// Byte order of keys, as std::string_view orders them, with the first bytes (which differ for
// nearly every pair of keys) compared inline.
bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool KeyEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a.empty() || (a[0] == b[0] && a == b));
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
  static const Value kUnknown("<unknown>");
  return kUnknown;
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

// An implied pair with a text key, ready for JSON lines: its key and the key's escaped text with
// the comma before it (`,"key":`).
struct JSONImplied {
  std::string key;
  std::string lead;
  const Value* value;
};

// The implied pairs with text keys, in the key order With keeps them in.
std::vector<JSONImplied> PrepareJSONImplied(const Pairs& implied) {
  std::vector<JSONImplied> prepared;
  std::string storage;
  for (size_t i = 0; i + 1 < implied.size(); i += 2) {
    if (!implied[i].IsText()) continue;
    LineBuffer lead(storage);
    lead.Put(',');
    AppendJSONString(lead, implied[i].text());
    lead.Put(':');
    prepared.push_back({std::string(implied[i].text()), std::string(lead.View()), &implied[i + 1]});
  }
  return prepared;
}

// `,"@module":"name"`, or nothing for no name.
std::string ModuleJSON(std::string_view name) {
  if (name.empty()) return {};
  std::string storage;
  LineBuffer text(storage);
  text.Append(R"(,"@module":)");
  AppendJSONString(text, name);
  return std::string(text.View());
}

class intLogger final : public Logger, public std::enable_shared_from_this<intLogger> {
 public:
  intLogger(bool json, bool caller, std::string name, std::string time_format,
            std::shared_ptr<Core> core, std::shared_ptr<const Pairs> implied)
      : Logger(&core->level),
        json_(json),
        caller_(caller),
        name_(std::move(name)),
        timeFormat_(std::move(time_format)),
        core_(std::move(core)),
        implied_(std::move(implied)),
        moduleJSON_(json_ ? ModuleJSON(name_) : std::string()),
        impliedJSON_(json_ ? PrepareJSONImplied(*implied_) : std::vector<JSONImplied>()) {}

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
  void WriteJSON(LineBuffer& out, std::string_view stamp, Level level, std::string_view msg,
                 std::span<const Value> pairs, const Location& loc) const;

  // Constant after construction.
  const bool json_;
  const bool caller_;
  const std::string name_;
  const std::string timeFormat_;
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<const Pairs> implied_;  // never null; sorted by key, never modified
  // JSON only: the texts of the name and of the implied pairs (whose values are in *implied_).
  const std::string moduleJSON_;
  const std::vector<JSONImplied> impliedJSON_;
};

// A zero line or an absent file name means there is no call site, and both formats then omit the
// caller.
bool LocationKnown(const Logger::Location& loc) {
  return loc.line() != 0 && loc.file_name() != nullptr && loc.file_name()[0] != '\0';
}

void intLogger::WriteText(std::string& out, const LocalTime& t, Level level, std::string_view msg,
                          std::span<const Value* const> pairs, const Value* trace,
                          const Location& loc) const {
  if (timeFormat_ == kDefaultTimeFormat) {
    char stamp[internal::kStampCapacity];
    out.append(stamp, internal::FormatTextStamp(t.second, t.nanos, stamp));
  } else {
    AppendLayout(out, timeFormat_, t);
  }
  out.push_back(' ');
  out.append(LevelTag(level));
  if (caller_ && LocationKnown(loc)) {
    std::string_view file = loc.file_name();
    const size_t last = file.rfind('/');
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

// The "@level" entries, by level.
std::string_view LevelJSON(Level level) {
  static constexpr std::string_view kTexts[] = {R"(,"@level":"all")",   R"(,"@level":"trace")",
                                                R"(,"@level":"debug")", R"(,"@level":"info")",
                                                R"(,"@level":"warn")",  R"(,"@level":"error")"};
  return level >= Level::Trace && level <= Level::Error ? kTexts[static_cast<int>(level)]
                                                        : kTexts[0];
}

// Writes the entries in key order: the logger's own (level, message, time, name, caller, trace)
// are already in order, the implied pairs were put in order by With, and only the call's pairs
// are sorted here; the three are merged. Of equal keys the last given wins: a call's pair over
// an implied one over the logger's own entry. Each entry starts with a comma; the line's first
// one becomes the opening brace.
void intLogger::WriteJSON(LineBuffer& out, std::string_view stamp, Level level,
                          std::string_view msg, std::span<const Value> pairs,
                          const Location& loc) const {
  size_t count = pairs.size();
  const Value* trace = nullptr;
  if (count % 2 == 1 && pairs[count - 1].kind() == Value::Kind::kStacktrace) {
    trace = &pairs[--count];
  }
  struct Entry {
    std::string_view key;
    const Value* value;
  };
  // The call's pairs with text keys, sorted by insertion: stable, and quick for the few pairs of
  // a call; on the stack unless there are many.
  constexpr size_t kOnStack = 16;
  Entry on_stack[kOnStack];
  std::vector<Entry> on_heap;
  Entry* calls = on_stack;
  if (count / 2 + 1 > kOnStack) {
    on_heap.resize(count / 2 + 1);
    calls = on_heap.data();
  }
  size_t call_count = 0;
  for (size_t i = 0; i < count; i += 2) {
    if (!pairs[i].IsText()) continue;
    const Entry e{pairs[i].text(), i + 1 < count ? &pairs[i + 1] : &UnknownValue()};
    size_t j = call_count++;
    for (; j > 0 && KeyLess(e.key, calls[j - 1].key); --j) calls[j] = calls[j - 1];
    calls[j] = e;
  }

  enum class Own : uint8_t { kCaller, kLevel, kMessage, kModule, kTimestamp, kStacktrace };
  struct OwnEntry {
    std::string_view key;
    Own what;
  };
  OwnEntry own[6];
  size_t own_count = 0;
  const bool with_caller = caller_ && LocationKnown(loc);
  if (with_caller) own[own_count++] = {"@caller", Own::kCaller};
  own[own_count++] = {"@level", Own::kLevel};
  own[own_count++] = {"@message", Own::kMessage};
  if (!moduleJSON_.empty()) own[own_count++] = {"@module", Own::kModule};
  own[own_count++] = {"@timestamp", Own::kTimestamp};
  if (trace != nullptr) own[own_count++] = {"stacktrace", Own::kStacktrace};

  const JSONImplied* const implied = impliedJSON_.data();
  const size_t implied_count = impliedJSON_.size();
  size_t o = 0, m = 0, c = 0;
  while (o < own_count || m < implied_count || c < call_count) {
    std::string_view key;
    bool have = false;
    if (o < own_count) {
      key = own[o].key;
      have = true;
    }
    if (m < implied_count && (!have || KeyLess(implied[m].key, key))) {
      key = implied[m].key;
      have = true;
    }
    if (c < call_count && (!have || KeyLess(calls[c].key, key))) key = calls[c].key;

    const bool from_own = o < own_count && KeyEqual(own[o].key, key);
    const bool from_implied = m < implied_count && KeyEqual(implied[m].key, key);
    const Entry* call = nullptr;
    while (c < call_count && KeyEqual(calls[c].key, key)) call = &calls[c++];
    if (call != nullptr) {
      out.Put(',');
      AppendJSONString(out, call->key);
      out.Put(':');
      AppendJSONValue(out, *call->value);
    } else if (from_implied) {
      out.Append(implied[m].lead);
      AppendJSONValue(out, *implied[m].value);
    } else {
      switch (own[o].what) {
        case Own::kCaller:
          out.Append(R"(,"@caller":")");
          AppendJSONText(out, loc.file_name());
          out.Put(':');
          AppendInteger(out, loc.line());
          out.Put('"');
          break;
        case Own::kLevel:
          out.Append(LevelJSON(level));
          break;
        case Own::kMessage:
          out.Append(R"(,"@message":)");
          AppendJSONString(out, msg);
          break;
        case Own::kModule:
          out.Append(moduleJSON_);
          break;
        case Own::kTimestamp:
          out.Append(R"(,"@timestamp":")");
          out.Append(stamp);
          out.Put('"');
          break;
        case Own::kStacktrace:
          out.Append(R"(,"stacktrace":)");
          AppendJSONString(out, trace->text());
          break;
      }
    }
    if (from_own) ++o;
    if (from_implied) ++m;
  }
  out.Append("}\n", 2);
  out.begin()[0] = '{';
}

// Per-thread line buffers; a nested log call (a value's text that itself logs) uses its own.
thread_local std::string tl_line;  // text lines
thread_local std::string tl_json;  // JSON lines: storage kept at its full size
// True while this thread's tl_line is being filled; it tells a nested call not to touch that
// buffer.
thread_local bool tl_line_busy = false;

constexpr size_t kKeptLineCapacity = size_t{64} * 1024;

void intLogger::LogPairs(Level level, std::string_view msg, std::span<const Value> pairs,
                         const Location& loc) {
  if (level < core_->level.load(std::memory_order_relaxed)) return;
  const Instant now = Now();
  // Taken before any value is formatted: a value's text may itself log, which moves this
  // thread's cached second on.
  const internal::LocalSecond& second = internal::LocalSecondOf(now.secs);

  std::string scratch;
  const bool nested = tl_line_busy;
  tl_line_busy = true;
  if (json_) {
    char stamp[internal::kStampCapacity];
    const std::string_view stamp_text(stamp, internal::FormatJSONStamp(second, now.nanos, stamp));
    std::string& storage = nested ? scratch : tl_json;
    LineBuffer line(storage);
    WriteJSON(line, stamp_text, level, msg, pairs, loc);
    {
      locks::MutexLock lock(*core_->mu);
      (void)core_->Output().Write(line.View());  // a failed write is dropped: logging never fails
    }
    if (storage.size() > kKeptLineCapacity) std::string().swap(storage);
  } else {
    absl::InlinedVector<const Value*, 32> all;
    all.reserve(implied_->size() + pairs.size() + 1);
    for (const Value& v : *implied_) all.push_back(&v);
    for (const Value& v : pairs) all.push_back(&v);
    const Value* trace = nullptr;
    if (all.size() % 2 == 1) {
      if (all.back()->kind() == Value::Kind::kStacktrace) {
        trace = all.back();
        all.pop_back();
      } else {
        all.push_back(&UnknownValue());
      }
    }
    std::string& line = nested ? scratch : tl_line;
    line.clear();
    WriteText(line, LocalTime{second, now.nanos}, level, msg, all, trace, loc);
    {
      locks::MutexLock lock(*core_->mu);
      (void)core_->Output().Write(line);  // a failed write is dropped: logging never fails
    }
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  }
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
