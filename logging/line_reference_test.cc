// Lines of many random messages, compared byte for byte with a plain reference formatter kept
// here: the straightforward form of both layouts (every entry gathered, sorted, deduplicated,
// each byte escaped in turn), which the logger's own writer must match exactly.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"

namespace logging {
namespace {

namespace ref {

void AppendDigits(std::string& out, long v) { out.append(std::to_string(v)); }

// --- JSON ---

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Each pass moves i itself: one byte for ASCII or a bad byte, the whole sequence for valid
  // UTF-8. The `continue`s inside the switch go on with this loop.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // UTF-8 by hand: the length from the lead byte, then the continuation bytes, the shortest
    // form and the range (no surrogates, nothing past U+10FFFF).
    size_t n = 0;
    char32_t cp = 0;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form, so the
    // shortest-form check below needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    }
    // n is still 0 for a stray continuation byte or an impossible lead byte. The length test must
    // come before the loop, which reads up to s[i + n - 1].
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // The bytes ED A0 80 add up to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, past the
      // range; both have well-formed continuation bytes and are refused only here.
      valid = !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) && cp <= 0x10FFFF &&
              !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same F, so the type matters: a float 0.1 prints
// as 0.1, but widened to double first it would print as 0.10000000149011612. NaN and the
// infinities have no JSON number form and become strings.
template <typename F>
void AppendJSONNumber(std::string& out, F d) {
  if (std::isnan(d)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[400];
  const F abs = std::fabs(d);
  // Zero is kept out of the scientific form, so it prints as 0 (or -0). The fixed form is thus
  // limited to magnitudes from 1e-6 up to below 1e21, which keeps the text far shorter than buf.
  const bool sci = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  // The length 4 counts "e-07", so only a two-digit negative exponent with a leading zero is cut;
  // "e-300" has five characters and stays. Positive exponents start at 21 here and have no leading
  // zero to cut.
  if (sci && e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
    s.erase(e + 2, 1);  // "1e-07" -> "1e-7"
  }
  out.append(s);
}

// Lists and maps recurse, with map entries in the map's own iteration order. Errors and formats
// are first turned into plain text and then escaped like any other string.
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
      out.append(std::to_string(v.int_value()));
      return;
    case Value::Kind::kUint:
      out.append(std::to_string(v.uint_value()));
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
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJSONValue(out, v.list()[i]);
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

// --- text ---

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  // Only blanks, tabs and line breaks call for quotes, and nothing inside is escaped: a quote or
  // newline in the text goes out raw, and an empty text leaves nothing after the "=".
  if (s.find_first_of(" \t\n\r") != std::string_view::npos) {
    out.append("\"").append(s).append("\"");
  } else {
    out.append(s);
  }
}

// List items are quoted one by one, so the texts "a b" and "c" give ["a b", c]. A list nested in a
// list is rendered whole and then quoted as a single item. The text of values that are not text
// comes from the logging library's AppendDefaultText, so for those this checks only the layout
// around it.
void AppendTextValue(std::string& out, const Value& v) {
  if (v.IsText()) {
    AppendMaybeQuoted(out, v.text());
  } else if (v.kind() == Value::Kind::kList) {
    out.push_back('[');
    for (size_t i = 0; i < v.list().size(); ++i) {
      if (i > 0) out.append(", ");
      std::string piece;
      AppendDefaultText(piece, v.list()[i]);
      AppendMaybeQuoted(out, piece);
    }
    out.push_back(']');
  } else {
    std::string piece;
    AppendDefaultText(piece, v);
    AppendMaybeQuoted(out, piece);
  }
}

// --- the logger's model ---

std::string KeyText(const Value& key) {
  std::string text;
  AppendDefaultText(text, key);
  return text;
}

// With: a later value for a key replaces an earlier one; sorted by key, stable.
Pairs Merge(const Pairs& implied, const Pairs& more) {
  // Each item is the key's text with the original key and value. Comparison is by text, so keys of
  // different kinds that read the same count as one key.
  std::vector<std::pair<std::string, std::pair<Value, Value>>> items;
  for (size_t i = 0; i + 1 < implied.size(); i += 2) {
    items.push_back({KeyText(implied[i]), {implied[i], implied[i + 1]}});
  }
  for (size_t i = 0; i + 1 < more.size(); i += 2) {
    const std::string key = KeyText(more[i]);
    bool replaced = false;
    // Items already added from `more` are searched too, so a key repeated within one call also
    // ends up once, with its last value.
    for (auto& item : items) {
      if (item.first == key) {
        // Only the value changes; the key object from the first sighting stays. That matters in
        // JSON, where Render drops an entry whose key is not text. Owned() is used because `more`
        // is a local of the test's loop, while the result lives on in Line::implied.
        item.second.second = more[i + 1].Owned();
        replaced = true;
        break;
      }
    }
    if (!replaced) items.push_back({key, {more[i].Owned(), more[i + 1].Owned()}});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Pairs out;
  for (auto& item : items) {
    out.push_back(item.second.first);
    out.push_back(item.second.second);
  }
  return out;
}

// Everything the expected line depends on except the time stamp. `implied` holds the pairs already
// merged from With calls, always an even number, while `pairs` belongs to the one Log call and may
// have an odd tail.
struct Line {
  bool json = false;
  bool caller = false;
  std::string name;
  Pairs implied;
  Level level = Level::Info;
  std::string msg;
  Pairs pairs;
  SourceLocation loc;
};

// A location without a line number or file name prints no caller at all. The null test must come
// before the first character is read.
bool Known(const SourceLocation& loc) {
  return loc.line() != 0 && loc.file_name() != nullptr && loc.file_name()[0] != '\0';
}

// Builds the whole expected output for one call. The stamp is passed in because the test cannot
// foresee the clock; it is taken from the line the logger wrote.
std::string Render(const Line& l, std::string_view stamp) {
  std::vector<const Value*> all;
  for (const Value& v : l.implied) all.push_back(&v);
  for (const Value& v : l.pairs) all.push_back(&v);
  static const Value kUnknown("<unknown>");
  const Value* trace = nullptr;
  // `implied` is always even, so an odd count means the call's own pairs have a lone last value. A
  // stack trace there is taken out as the trace; anything else is a key without a value and is
  // paired with "<unknown>".
  if (all.size() % 2 == 1) {
    if (all.back()->kind() == Value::Kind::kStacktrace) {
      trace = all.back();
      all.pop_back();
    } else {
      all.push_back(&kUnknown);
    }
  }
  static constexpr const char* kNames[] = {"all", "trace", "debug", "info", "warn", "error"};
  static constexpr const char* kTags[] = {"[?????]", "[TRACE]", "[DEBUG]",
                                          "[INFO] ", "[WARN] ", "[ERROR]"};
  const int lv = static_cast<int>(l.level);
  const int index = lv >= 1 && lv <= 5 ? lv : 0;
  std::string out;
  if (!l.json) {
    out.append(stamp).append(" ").append(kTags[index]);
    if (l.caller && Known(l.loc)) {
      std::string_view file = l.loc.file_name();
      const size_t last = file.rfind('/');
      // Keeps the last two path parts: in "/abs/dir/file.cc" the slashes found are at 8 and 4,
      // leaving "dir/file.cc". With fewer than two slashes the path stays whole, and `last > 0`
      // keeps last - 1 from wrapping. The JSON layout writes the full path.
      if (last != std::string_view::npos && last > 0) {
        const size_t second = file.rfind('/', last - 1);
        if (second != std::string_view::npos) file = file.substr(second + 1);
      }
      out.append(" ").append(file).append(":");
      AppendDigits(out, l.loc.line());
      out.append(":");
    }
    out.append(" ");
    if (!l.name.empty()) out.append(l.name).append(": ");
    out.append(l.msg);
    // A lone trailing trace was popped above and leaves no colon, but a trace given as a pair's
    // value is still in `all`, so the colon appears even when that is the only pair.
    if (!all.empty()) {
      out.append(":");
      for (size_t i = 0; i + 1 < all.size(); i += 2) {
        // Such a pair vanishes from the line, key included, and its text follows the newline. The
        // last trace found wins, even over a trailing one.
        if (all[i + 1]->kind() == Value::Kind::kStacktrace) {
          trace = all[i + 1];
          continue;
        }
        out.append(" ").append(KeyText(*all[i])).append("=");
        AppendTextValue(out, *all[i + 1]);
      }
    }
    out.append("\n");
    if (trace != nullptr) out.append(trace->text());
    return out;
  }
  // Every entry as (key, rendered value), then a stable sort; of equal keys the last wins.
  std::vector<std::pair<std::string, std::string>> entries;
  auto text_entry = [&](std::string key, std::string_view text) {
    std::string rendered;
    AppendJSONString(rendered, text);
    entries.push_back({std::move(key), std::move(rendered)});
  };
  // The fixed entries go in first, then With pairs, then the call's pairs. As the sort is stable
  // and the last of equal keys wins, a caller's "@level" replaces the built-in one and a call's
  // pair beats a With pair.
  text_entry("@level", kNames[index]);
  text_entry("@message", l.msg);
  text_entry("@timestamp", stamp);
  if (!l.name.empty()) text_entry("@module", l.name);
  if (l.caller && Known(l.loc)) {
    text_entry("@caller", std::string(l.loc.file_name()) + ":" + std::to_string(l.loc.line()));
  }
  if (trace != nullptr) text_entry("stacktrace", trace->text());
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    // Pairs whose key is not text are left out of JSON, while the text layout prints them through
    // KeyText. Stack traces given as pair values stay ordinary strings here.
    if (!all[i]->IsText()) continue;
    std::string rendered;
    AppendJSONValue(rendered, *all[i + 1]);
    entries.push_back({std::string(all[i]->text()), std::move(rendered)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.append("{");
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Equal keys are neighbours after the sort, so an entry is skipped whenever the next one has
    // its key, leaving the last of each run.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out.append(",");
    first = false;
    AppendJSONString(out, entries[i].first);
    out.append(":").append(entries[i].second);
  }
  out.append("}\n");
  return out;
}

}  // namespace ref

// Random texts that reach every escaping rule: plain runs of every length, quotes, backslashes,
// controls, HTML characters, valid and invalid UTF-8, U+2028 and U+2029.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Picks from 0 to n - 1. n must be at least 1, since n - 1 would wrap at 0.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

  // Joins up to max_pieces pieces, possibly none, so empty texts occur too. A cut-off sequence can
  // land at the very end or before ASCII, which reaches both the length test and the continuation
  // test of the UTF-8 check.
  std::string Text(size_t max_pieces = 6) {
    static const char* const kPieces[] = {"plugin",
                                          "a",
                                          " ",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "<",
                                          ">",
                                          "&",
                                          "'",
                                          "/",
                                          "=",
                                          "gr\u00fc\u00dfe",
                                          "\xe2\x80\xa8",
                                          "\xe2\x80\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xff",
                                          "\xc0\xaf",
                                          "\xed\xa0\x80",
                                          "\xe2\x82",
                                          "\xf4\x90\x80\x80",
                                          "\xc3",
                                          "0123456789abcdef0123456789"};
    std::string s;
    const size_t n = Below(max_pieces + 1);
    for (size_t i = 0; i < n; ++i) s.append(kPieces[Below(std::size(kPieces))]);
    return s;
  }

  // Many of these names equal the logger's own JSON keys or sort next to them, so overriding,
  // duplicates and ordering come up often. The number keys reach the rule that drops keys that are
  // not text.
  Value Key() {
    static const char* const kKeys[] = {
        "@level", "@message", "@timestamp", "@module", "@caller", "stacktrace", "a",  "A", "_x", "",
        "@",      "@zz",      "zeta",       "address", "pid",     "network",    "st", "!", "~"};
    switch (Below(10)) {
      case 0:
        return Value(static_cast<int>(Below(20)));  // a key that is not text
      case 1:
        return Value(Text(2));
      default:
        return Value(std::string(kKeys[Below(std::size(kKeys))]));
    }
  }

  Value Scalar() {
    switch (Below(14)) {
      case 0:
        return Value(Text());
      case 1:
        // The generator yields 32 bits, so taking off 2^31 spreads the values over -2^31 to 2^31 -
        // 1, both signs included.
        return Value(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 2:
        // The three largest 64-bit values, which would turn negative if they ever passed through a
        // signed integer.
        return Value(std::numeric_limits<uint64_t>::max() - Below(3));
      case 3: {
        static const double kDoubles[] = {0.0,
                                          -0.0,
                                          1.5,
                                          0.1,
                                          1e21,
                                          1e-7,
                                          123456789.0,
                                          1e-6,
                                          9.99e20,
                                          2.5e-300,
                                          1e308,
                                          std::nan(""),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity()};
        return Value(kDoubles[Below(std::size(kDoubles))] * (Chance(30) ? -1 : 1));
      }
      case 4:
        return Value(static_cast<float>(rng_()) / 7.0f);
      case 5:
        return Value(Chance(50));
      case 6:
        return Value(nullptr);
      case 7:
        return Value(fault::New(Text()));
      case 8:
        return Value(Format("%s=%d%q", Text(2), static_cast<int>(Below(100)), Text(2)));
      case 9:
        return Value(CapturedStacktrace{Text()});
      case 10:
        // Values above 127 wrap round, so 200 becomes -56 and negative narrow integers are
        // covered.
        return Value(static_cast<int8_t>(Below(256)));
      default:
        return Value(Text(2));
    }
  }

  Value Any() {
    if (Chance(8)) {
      ValueList list;
      // Below(4) runs once, giving zero to three items. Only one item in five may be a list or map
      // again, so the nesting soon ends.
      for (size_t i = Below(4); i > 0; --i) list.push_back(Chance(20) ? Any() : Scalar());
      return Value(std::move(list));
    }
    if (Chance(6)) {
      ValueMap map;
      for (size_t i = Below(4); i > 0; --i) map.emplace(Text(2), Scalar());
      return Value(std::move(map));
    }
    return Scalar();
  }

  Pairs RandomPairs(size_t max_pairs) {
    Pairs pairs;
    for (size_t i = Below(max_pairs + 1); i > 0; --i) {
      pairs.push_back(Key());
      pairs.push_back(Any());
    }
    return pairs;
  }

 private:
  std::mt19937 rng_;
};

// Values that borrow from `owner`'s strings stay valid as long as it lives: keep texts owned.
TEST(LineReferenceTest, RandomLinesMatchTheReferenceByteForByte) {
  // The fixed seed makes a failure repeat with the same standard library; adding or removing a
  // draw shifts every later line.
  Gen gen(20261220);
  static const char* const kFiles[] = {"", "x.cc", "/abs/dir/file.cc", "dir/file.cc",
                                       "/a/b/c/\"q\"<&>.cc"};
  for (int n = 0; n < 4000; ++n) {
    ref::Line l;
    l.json = gen.Chance(75);
    l.caller = gen.Chance(40);
    const Level levels[] = {Level::NoLevel, Level::Trace, Level::Debug,         Level::Info,
                            Level::Warn,    Level::Error, static_cast<Level>(9)};
    l.level = levels[gen.Below(std::size(levels))];
    l.msg = gen.Text(8);

    auto out = std::make_shared<iox::StringWriter>();
    std::shared_ptr<Logger> logger = New(
        {.Level = Level::Trace, .Output = out, .JSONFormat = l.json, .IncludeLocation = l.caller});
    logger->SetLevel(Level::NoLevel);  // every level is written
    // Each step derives a new logger and makes the same change to the model, so `l` must be
    // updated in step with `logger`. Names join with a dot: "sub" twice gives "sub.sub".
    for (size_t depth = gen.Below(3); depth > 0; --depth) {
      if (gen.Chance(50)) {
        const std::string part = gen.Chance(80) ? "sub" : gen.Text(2);
        l.name = l.name.empty() ? part : l.name + "." + part;
        logger = logger->Named(part);
      } else {
        // These pairs are gone before Log is called, so the line can match only if the derived
        // logger does not depend on them staying alive.
        Pairs more = gen.RandomPairs(3);
        l.implied = ref::Merge(l.implied, more);
        logger = logger->With(std::span<const Value>(more));
      }
    }
    l.pairs = gen.RandomPairs(4);
    // Gives a quarter of the calls an odd tail, either a lone trace or a key without a value, to
    // reach both branches in Render.
    if (gen.Chance(25)) {
      l.pairs.push_back(gen.Chance(50) ? Value(CapturedStacktrace{gen.Text()}) : gen.Key());
    }
    l.loc = SourceLocation::current(kFiles[gen.Below(std::size(kFiles))],
                                    gen.Chance(10) ? 0 : static_cast<int>(gen.Below(100000)));
    logger->Log(l.level, l.msg, std::span<const Value>(l.pairs), l.loc);

    const std::string got = out->Contents();
    SCOPED_TRACE(testing::Message() << "line " << n << ": " << got);
    ASSERT_FALSE(got.empty());
    std::string stamp;
    if (l.json) {
      // Newlines within strings are escaped, so the first raw one ends the JSON line. With
      // exceptions off, bad JSON comes back as a discarded value, and the next check also tests
      // validity apart from the reference.
      nlohmann::json j = nlohmann::json::parse(got.substr(0, got.find('\n')), nullptr, false);
      ASSERT_FALSE(j.is_discarded());
      // If a pair overrides "@timestamp", this reads the pair's value or leaves the stamp empty.
      // That does no harm to the comparison, since Render then discards its own stamp entry in
      // favour of the pair.
      if (j.contains("@timestamp") && j["@timestamp"].is_string()) stamp = j["@timestamp"];
    } else {
      // Relies on the text layout starting with a stamp that contains no blank.
      stamp = got.substr(0, got.find(' '));
    }
    ASSERT_EQ(got, ref::Render(l, stamp));
  }
}

}  // namespace
}  // namespace logging
