/*
 * Copies Values and turns them into text, appending to a string the caller supplies. There are two
 * routes: AppendDefaultText writes a value's plain form and recurses through lists and maps, while
 * Format::Render parses a format and passes each directive with its argument to AppendOne. The
 * routes meet, because AppendOne falls back on the plain form for most %v directives, and the
 * plain form of a nested Format is its rendering. Mistakes in a format, such as a wrong verb or a
 * missing argument, are reported inside the output text and not through an error.
 */
#include "logging/value.h"

#include <execinfo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace logging {

// Containers sit behind a shared pointer to const, so copying a Value shares the container instead
// of duplicating its elements.
Value::Value(ValueList list) : rep_(std::make_shared<const ValueList>(std::move(list))) {}
Value::Value(ValueMap map) : rep_(std::make_shared<const ValueMap>(std::move(map))) {}
Value::Value(CapturedStacktrace trace) : rep_(std::move(trace)) {}
// This has to be defined outside the header's class body, because Format is still an incomplete
// type where Value is declared.
Value::Value(Format format) : rep_(std::make_shared<const Format>(std::move(format))) {}

// Returns a view into this Value or, for borrowed text, into the caller's storage, so it must not
// outlive either. For a kind that holds no text, the final std::get throws
// std::bad_variant_access.
std::string_view Value::text() const {
  if (const auto* s = std::get_if<std::string>(&rep_)) return *s;
  if (const auto* t = std::get_if<CapturedStacktrace>(&rep_)) return t->text;
  return std::get<std::string_view>(rep_);
}

// Recurses through lists, maps and format arguments. A shared container has to be rebuilt and not
// just shared again, because the elements inside it may themselves borrow text.
Value Value::Owned() const {
  switch (kind()) {
    case Kind::kText:
      return Value(std::string(text()));
    case Kind::kList: {
      ValueList copy;
      copy.reserve(list().size());
      for (const Value& v : list()) copy.push_back(v.Owned());
      return Value(std::move(copy));
    }
    case Kind::kMap: {
      ValueMap copy;
      // Keys are std::string and so already owned; only the mapped values need the recursive copy.
      for (const auto& [k, v] : map()) copy.emplace(k, v.Owned());
      return Value(std::move(copy));
    }
    case Kind::kFormat: {
      ValueList args;
      args.reserve(format().args().size());
      for (const Value& v : format().args()) args.push_back(v.Owned());
      return Value(Format(format().format(), std::move(args)));
    }
    default:
      return *this;  // holds no borrowed text
  }
}

// Records at most 64 frames, counted from the innermost, so the outermost callers of a deeper
// stack are left out.
CapturedStacktrace Stacktrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  CapturedStacktrace trace;
  // The result is a single malloc'd block that holds the pointers and the strings, so one free
  // releases it all. It is null when that allocation fails, in which case the raw frame addresses
  // are written instead.
  char** symbols = backtrace_symbols(frames, n);
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (symbols != nullptr) {
      trace.text.append(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      trace.text.append(buf);
    }
    trace.text.push_back('\n');
  }
  std::free(symbols);
  return trace;
}

namespace {

// Shortest round-trip text; scientific when the decimal exponent is < -4 or >= eprec.
template <typename F>
void AppendShortest(std::string& out, F d, int eprec) {
  // NaN and the infinities are spelled out here because to_chars would write "nan" and "inf", and
  // because the exponent search below needs an 'e' in the text.
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[400];
  // The scientific form is produced first because its exponent decides which notation to use. Both
  // conversions share buf, so s is no longer valid once the fixed form has been written.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so that sign is skipped while a '-' is kept: "1e+06" is read
  // from "06" and gives 6, "1.5e-05" is read from "-05" and gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // With eprec 6, 123456 has exponent 5 and stays "123456", while 1000000 has exponent 6 and
  // becomes "1e+06". At the low end 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (d == 0 || (exp >= -4 && exp < eprec)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(fixed.ptr - buf));
  } else {
    out.append(s);
  }
}

// Appends the UTF-8 encoding of a code point in one to four bytes. For example, 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  // Surrogates and values past the last code point have no valid UTF-8 form, so U+FFFD takes their
  // place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The unsigned type matters: bytes from 0x80 up compare above 0x20 and pass through unchanged,
  // which keeps UTF-8 text readable. A control byte such as 0x1B becomes \x1b.
  for (unsigned char c : s) {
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
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Names the kind in the "%!" notes that Render and AppendBadVerb write. Integers are stored as 64
// bits whatever type they came from, so a short is reported as int64 too.
const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kInt:
      return "int64";
    case Value::Kind::kUint:
      return "uint64";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kFloat:
      return "float32";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kError:
      return "error";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kStacktrace:
      return "stacktrace";
    case Value::Kind::kFormat:
      return "format";
  }
  return "?";
}

// One directive of a format ("%-8.3f"): flags, width, precision and verb.
struct FormatDirective {
  std::string flags;
  // -1 means "not given", which has to differ from 0 because "%.0f" asks for a precision of zero.
  int width = -1;
  int precision = -1;
  char verb = 'v';
  bool Has(char f) const { return flags.find(f) != std::string::npos; }
  // The C format for this directive with the given length modifier and conversion.
  std::string CFormat(const char* length, char conv) const {
    std::string f = "%";
    f.append(flags);
    if (width >= 0) f.append(std::to_string(width));
    if (precision >= 0) f.append(".").append(std::to_string(precision));
    f.append(length).push_back(conv);
    return f;
  }
};

template <typename T>
void AppendC(std::string& out, const std::string& cformat, T arg) {
  // The format is built at run time, so the compiler cannot check it against T. Callers must pair
  // "ll" with a long long or unsigned long long, and an empty length with a double.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, cformat.c_str(), arg);
  if (n < 0) return;
  // snprintf returns the full length even when it had to cut the text. A result that fits is
  // appended at once; a longer one, possible with a large width, is formatted again into a string
  // of exactly that size plus the terminator.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), cformat.c_str(), arg);
  out.append(big.data(), static_cast<size_t>(n));
}

// Pads `s` to the conversion's width (left-justified with '-', with zeros when asked and allowed).
void AppendPadded(std::string& out, std::string_view s, const FormatDirective& spec, bool zero_ok) {
  size_t runes = 0;
  // Counts code points by skipping UTF-8 continuation bytes, so the two-byte "é" counts as one and
  // a width of 5 adds four blanks.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > runes
                         ? static_cast<size_t>(spec.width) - runes
                         : 0;
  // '-' is tested first and therefore wins over '0': padding on the right is always blanks.
  if (spec.Has('-')) {
    out.append(s).append(pad, ' ');
  } else {
    out.append(pad, zero_ok && spec.Has('0') ? '0' : ' ').append(s);
  }
}

// Shows a verb that does not suit its value next to the value itself: %d given the text "hi"
// prints "%!d(string=hi)". Flags, width and precision are not applied.
void AppendBadVerb(std::string& out, char verb, const Value& v) {
  out.append("%!").push_back(verb);
  out.push_back('(');
  if (v.kind() == Value::Kind::kNull) {
    out.append("<nil>");
  } else {
    out.append(TypeName(v)).push_back('=');
    AppendDefaultText(out, v);
  }
  out.push_back(')');
}

// The text a text-like value stands for, or false when it is not text-like.
bool TextOf(const Value& v, std::string& scratch, std::string_view& text) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kStacktrace:
      text = v.text();
      return true;
    case Value::Kind::kError:
      scratch = v.error().Text();
      text = scratch;
      return true;
    case Value::Kind::kFormat:
      scratch = v.format().Render();
      text = scratch;
      return true;
    default:
      return false;
  }
}

void AppendText(std::string& out, std::string_view text, const FormatDirective& spec) {
  if (spec.precision >= 0) {
    size_t runes = 0, i = 0;
    for (; i < text.size(); ++i) {
      // Precision counts code points, and the loop stops at the first byte of the one that no
      // longer fits, so no character is split. For "%.2s" of "héllo" it stops at index 3 and keeps
      // the three bytes of "hé".
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
          runes++ == static_cast<size_t>(spec.precision)) {
        break;
      }
    }
    text = text.substr(0, i);
  }
  AppendPadded(out, text, spec, false);
}

// Writes two digits for each byte, not each character: "hi" becomes "6869".
void AppendHexText(std::string& out, std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
}

// Sorts out the cases in order: %v for everything but integers, then text-like values, then the
// remaining kinds by verb. Output that needs padding is built in piece first, since its length
// must be known before it is padded.
void AppendOne(std::string& out, const FormatDirective& spec, const Value& v) {
  const char verb = spec.verb;
  std::string scratch, piece;
  std::string_view text;
  const Value::Kind kind = v.kind();
  // Integers skip this shortcut so that %v takes the same path as %d and honours numeric flags:
  // "%05v" of 42 gives "00042".
  if (verb == 'v' && kind != Value::Kind::kInt && kind != Value::Kind::kUint) {
    AppendDefaultText(piece, v);
    AppendPadded(out, piece, spec, false);
    return;
  }
  if (TextOf(v, scratch, text)) {
    switch (verb) {
      case 's':
        AppendText(out, text, spec);
        return;
      case 'q':
        AppendQuoted(piece, text);
        AppendPadded(out, piece, spec, false);
        return;
      case 'x':
      case 'X':
        AppendHexText(piece, text, verb == 'X');
        AppendPadded(out, piece, spec, false);
        return;
      default:
        AppendBadVerb(out, verb, v);
        return;
    }
  }
  switch (kind) {
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      const bool is_signed = kind == Value::Kind::kInt;
      // Only the accessor that matches the kind may be called, as the other would throw; the
      // unused variable is set to zero.
      const long long i = is_signed ? v.int_value() : 0;
      const unsigned long long u = is_signed ? 0 : v.uint_value();
      switch (verb) {
        case 'v':
        case 'd':
          if (is_signed) {
            AppendC(out, spec.CFormat("ll", 'd'), i);
          } else {
            AppendC(out, spec.CFormat("ll", 'u'), u);
          }
          return;
        case 'x':
        case 'X':
        case 'o':
          if (is_signed && i < 0) {  // a sign and the magnitude, as a reader expects
            FormatDirective positive = spec;
            // The sign is written separately, so it uses up one column of the width: "%06x" of
            // -255 writes '-' and then "000ff" in the remaining five.
            if (positive.width > 0) --positive.width;
            out.push_back('-');
            // Subtracting in unsigned arithmetic gives the magnitude without overflow even for the
            // smallest int64, whose positive counterpart does not fit in a signed type.
            AppendC(out, positive.CFormat("ll", verb), 0ULL - static_cast<unsigned long long>(i));
          } else {
            AppendC(out, spec.CFormat("ll", verb),
                    is_signed ? static_cast<unsigned long long>(i) : u);
          }
          return;
        case 'b': {
          unsigned long long mag = is_signed ? (i < 0 ? 0ULL - static_cast<unsigned long long>(i)
                                                      : static_cast<unsigned long long>(i))
                                             : u;
          // Has room for 64 binary digits and a sign. Digits are filled in from the back because
          // the lowest bit comes out first.
          char bits[66];
          size_t at = sizeof bits;
          // The body runs before the test so that zero still yields one digit, "0".
          do {
            bits[--at] = static_cast<char>('0' + (mag & 1));
            mag >>= 1;
          } while (mag != 0);
          if (is_signed && i < 0) bits[--at] = '-';
          AppendPadded(out, std::string_view(bits + at, sizeof bits - at), spec, true);
          return;
        }
        case 'c': {
          AppendRune(piece, static_cast<uint32_t>(is_signed ? static_cast<uint64_t>(i) : u));
          AppendPadded(out, piece, spec, false);
          return;
        }
        default:
          AppendBadVerb(out, verb, v);
          return;
      }
    }
    case Value::Kind::kDouble:
    case Value::Kind::kFloat: {
      const double d = kind == Value::Kind::kDouble ? v.double_value() : v.float_value();
      switch (verb) {
        case 'g':
        case 'G':
          // Without a precision the shortest exact text is used instead of C's default of six
          // significant digits, so 0.1234567 prints in full and not as 0.123457.
          if (spec.precision < 0) {
            if (kind == Value::Kind::kDouble) {
              AppendShortest(piece, d, 6);
            } else {
              // The float is passed unwidened, because the shortest text depends on the type: 0.1f
              // gives "0.1", but as a double it would give "0.10000000149011612".
              AppendShortest(piece, v.float_value(), 6);
            }
            if (verb == 'G') {
              for (char& c : piece) c = c == 'e' ? 'E' : c;
            }
            // Zero padding is held back for NaN and the infinities, where leading zeros would make
            // no sense.
            AppendPadded(out, piece, spec, std::isfinite(d));
            return;
          }
          // An explicit precision is left to C's own %g, with a float widened to double.
          [[fallthrough]];
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          // Keeps the "NaN", "+Inf" and "-Inf" spellings the same for every floating-point verb;
          // snprintf would write them in its own way.
          if (!std::isfinite(d)) {
            AppendShortest(piece, d, 6);
            AppendPadded(out, piece, spec, false);
          } else {
            AppendC(out, spec.CFormat("", verb), d);
          }
          return;
        default:
          AppendBadVerb(out, verb, v);
          return;
      }
    }
    case Value::Kind::kBool:
      if (verb == 't') {
        AppendPadded(out, v.bool_value() ? "true" : "false", spec, false);
      } else {
        AppendBadVerb(out, verb, v);
      }
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      // %v has already returned above, so %s is the one other verb a list or map accepts, and it
      // gives the same text.
      if (verb == 's') {
        AppendDefaultText(piece, v);
        AppendPadded(out, piece, spec, false);
      } else {
        AppendBadVerb(out, verb, v);
      }
      return;
    // An absent value gets here with any verb other than %v and prints as, for example,
    // "%!s(<nil>)".
    default:
      AppendBadVerb(out, verb, v);
      return;
  }
}

}  // namespace

void AppendDouble(std::string& out, double d) { AppendShortest(out, d, 6); }

void AppendDefaultText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("<nil>");
      return;
    case Value::Kind::kText:
    case Value::Kind::kStacktrace:
      out.append(v.text());
      return;
    case Value::Kind::kInt: {
      // 24 bytes are enough, since the longest 64-bit integer takes 20 characters, sign included.
      // to_chars adds no terminator, so the length comes from the returned pointer.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case Value::Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.uint_value());
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case Value::Kind::kDouble:
      AppendShortest(out, v.double_value(), 6);
      return;
    case Value::Kind::kFloat:
      AppendShortest(out, v.float_value(), 6);
      return;
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      return;
    case Value::Kind::kError:
      out.append(v.error().Text());
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDefaultText(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.append("map[");
      bool first = true;
      // A ValueMap iterates in key order, so equal maps give equal text whatever order they were
      // filled in.
      for (const auto& [k, e] : v.map()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        AppendDefaultText(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kFormat:
      out.append(v.format().Render());
      return;
  }
}

// Walks the format once, with i as the read position and next_arg as the next unused argument.
// Each pass copies the literal text up to a '%', then reads flags, width, precision and verb in
// that order. For "n=%03d" with 7 it copies "n=", takes '0' as a flag, 3 as the width and 'd' as
// the verb, and appends "007".
std::string Format::Render() const {
  std::string out;
  size_t next_arg = 0;
  const std::string_view f = format_;
  for (size_t i = 0; i < f.size();) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    FormatDirective spec;
    // Flags are read before the width, so leading zeros are taken as flags and never as part of
    // the width.
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) {
      spec.flags.push_back(f[i++]);
    }
    // Leaves the target untouched when no digit follows, so a missing width stays -1 and the bare
    // dot in "%.f" keeps the precision of 0 set just before the call.
    auto number = [&](int& into) {
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        into = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') into = into * 10 + (f[i++] - '0');
        if (into > 10000) into = 10000;  // keeps a hostile width from exhausting memory
      }
    };
    number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.precision = 0;
      number(spec.precision);
    }
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    spec.verb = f[i++];
    // "%%" is settled before arguments are looked at, so it uses none up.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    // Parsing goes on after a missing argument, so the rest of the text still appears and each
    // later directive gets its own note.
    if (next_arg >= args_.size()) {
      out.append("%!").push_back(spec.verb);
      out.append("(MISSING)");
      continue;
    }
    AppendOne(out, spec, args_[next_arg++]);
  }
  // Lists arguments no directive used, including those left over when the loop stopped at an
  // unfinished directive. Format "a" with 1 and "b" gives "a%!(EXTRA int64=1, string=b)".
  if (next_arg < args_.size()) {
    out.append("%!(EXTRA ");
    for (size_t a = next_arg; a < args_.size(); ++a) {
      if (a != next_arg) out.append(", ");
      out.append(TypeName(args_[a])).push_back('=');
      AppendDefaultText(out, args_[a]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace logging
