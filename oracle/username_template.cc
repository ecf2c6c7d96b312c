/*
 * Turns a layout text into Oracle user names in two stages. Parse cuts the text into pieces once
 * and refuses what can be judged without a display or role name. Generate then calls Draw, which
 * fills the pieces for one input and lets Fit bring them to the maximum length, and repeats the
 * draw while the result is a reserved word and random characters can change it. Text from outside
 * passes through OracleIdentifierBytes before it reaches a name, so lengths are counted in bytes.
 * The const methods only read what Parse stored.
 */
#include "oracle/username_template.h"

#include <algorithm>
#include <array>
#include <utility>

#include "absl/strings/ascii.h"
#include "dbhelper/credsutil/password_policy.h"
#include "helper/base62/base62.h"
#include "helper/strutil/strutil.h"
#include "helper/timeutil/time.h"
#include "oracle/reserved_words.h"

namespace oracle {
namespace {

constexpr int kMaxRandomCount = 128;
// Draws of a template with random characters before it gives up on reserved words; even two
// random characters give one about once in a hundred draws.
constexpr int kMaxDraws = 64;
// Quoted in the unknown-field error, so it has to change together with the chain of field names in
// Parse.
constexpr char kFieldList[] = "{{display_name}}, {{role_name}}, {{random N}} and {{unix_time}}";

fault::Error ReservedName(const std::string& name) {
  return fault::Errorf(
      "username_template gives %s, a word Oracle reserves, and has no {{random N}} field to draw "
      "another name",
      strutil::QuoteCapped(name));
}

bool IsAsciiLetter(char c) { return absl::ascii_isalpha(static_cast<unsigned char>(c)); }

// The words of a field between its braces.
std::vector<std::string_view> Words(std::string_view field) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Each round skips blanks and takes one run of other bytes, so " random  8 " gives "random" and
  // "8". Trailing blanks leave j equal to i, and no empty word is added. The views point into the
  // caller's text.
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    size_t j = i;
    while (j < field.size() && field[j] != ' ' && field[j] != '\t') ++j;
    if (j > i) out.push_back(field.substr(i, j - i));
    i = j;
  }
  return out;
}

// A count of 1 to 128 written in decimal digits; 0 when it is not one.
int Count(std::string_view digits) {
  // Three digits keep n at 999 or less, so it cannot overflow. Leading zeros count as digits:
  // "008" gives 8, but "0008" is refused.
  if (digits.empty() || digits.size() > 3) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxRandomCount ? n : 0;
}

// Cuts the name fields (`shrinkable`) so that the pieces, with a leading "v" when `lead_v`,
// fit in `max` bytes: every name field keeps up to a common cap, the earliest ones one byte
// more where room is left. Other pieces stay whole; should they alone exceed `max`, the whole
// is cut at `max`.
std::string Fit(const std::vector<std::pair<std::string, bool>>& pieces, bool lead_v, size_t max) {
  size_t fixed = lead_v ? 1 : 0, names = 0, longest = 0;
  for (const auto& [text, shrinkable] : pieces) {
    if (shrinkable) {
      names += text.size();
      longest = std::max(longest, text.size());
    } else {
      fixed += text.size();
    }
  }
  // With the cap at the longest name nothing is cut. That also holds when the fixed pieces alone
  // exceed max, where the final resize does the cutting.
  size_t cap = longest, extra = 0;
  // The second test keeps the unsigned subtraction below from wrapping around.
  if (fixed + names > max && fixed <= max) {
    const size_t room = max - fixed;
    auto kept = [&](size_t c) {
      size_t sum = 0;
      for (const auto& [text, shrinkable] : pieces)
        sum += shrinkable ? std::min(text.size(), c) : 0;
      return sum;
    };
    // The largest cap that fits: kept() grows with the cap, so search it by halves.
    size_t lo = 0, hi = longest;
    // kept(lo) fits throughout, starting from kept(0) = 0. Rounding mid up is what ends the loop:
    // with lo 4 and hi 5, rounding down would try 4 forever.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (kept(mid) <= room) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    cap = lo;
    // Fewer bytes are left than there are names longer than the cap, or a cap one higher would
    // have fitted; one byte each therefore uses them up. Names of 12, 3 and 9 bytes in a room of
    // 20 give cap 8, which keeps 19, and extra 1: they end as 9, 3 and 8.
    extra = room - kept(cap);
  }
  std::string out = lead_v ? "v" : "";
  for (const auto& [text, shrinkable] : pieces) {
    if (!shrinkable) {
      out += text;
      continue;
    }
    size_t keep = std::min(text.size(), cap);
    if (keep < text.size() && extra > 0) {
      ++keep;
      --extra;
    }
    out.append(text, 0, keep);
  }
  // Parse counted the time digits of its own moment, so a time with more digits given to Generate
  // can still push the fixed pieces over max.
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace

std::string OracleIdentifierBytes(std::string_view name) {
  // The table is built at compile time and has an entry for all 256 byte values. One byte in gives
  // one byte out, which lets Parse and Draw measure or cut text before or after the mapping alike.
  static constexpr auto kMap = [] {
    std::array<char, 256> map{};
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      if (c >= 'A' && c <= 'Z') {
        map[b] = static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                 c == '#') {
        map[b] = c;
      } else {
        map[b] = '_';
      }
    }
    return map;
  }();
  std::string out(name);
  // A plain char may be signed; without the cast, bytes above 127 would become negative indexes.
  for (char& c : out) c = kMap[static_cast<unsigned char>(c)];
  return out;
}

fault::Result<UsernameTemplate> UsernameTemplate::Parse(std::string_view text, int max_length) {
  UsernameTemplate t;
  t.max_length_ = max_length;
  if (text.empty()) return fault::New("username_template is empty");
  std::string literal;
  // Stores the literal text gathered so far, already mapped, and skips an empty run. A template
  // that starts with a field therefore has that field as its first piece, which the checks on the
  // first piece rely on.
  auto flush = [&] {
    if (literal.empty()) return;
    t.pieces_.push_back({Piece::kLiteral, OracleIdentifierBytes(literal), 0});
    literal.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    // Only "{{" opens a field. A stray "}}" or a single brace stays literal and is mapped to "_",
    // so "a}}b" becomes "a__b".
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      literal.append(text.substr(pos));
      break;
    }
    literal.append(text.substr(pos, open - pos));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return fault::New("username_template has a \"{{\" without a closing \"}}\"");
    }
    const std::string_view field = text.substr(open, close + 2 - open);
    // For "app_{{random 8}}", open is 4 and close 14: the field is 12 bytes with its braces, the
    // inner text 8 bytes from offset 6, and pos moves to 16.
    const std::vector<std::string_view> words = Words(text.substr(open + 2, close - open - 2));
    Piece piece;
    if (words.size() == 1 && words[0] == "display_name") {
      piece.kind = Piece::kDisplayName;
    } else if (words.size() == 1 && words[0] == "role_name") {
      piece.kind = Piece::kRoleName;
    } else if (words.size() == 1 && words[0] == "unix_time") {
      piece.kind = Piece::kUnixTime;
    } else if (!words.empty() && words[0] == "random") {
      piece.kind = Piece::kRandom;
      piece.count = words.size() == 2 ? Count(words[1]) : 0;
      if (piece.count == 0) {
        return fault::Errorf(
            "username_template: %s needs a count of random characters from 1 to %d, as in "
            "{{random 8}}",
            strutil::QuoteCapped(field), kMaxRandomCount);
      }
      t.random_count_ += piece.count;
    } else {
      return fault::Errorf("username_template has an unknown field %s; the fields are %s",
                           strutil::QuoteCapped(field), kFieldList);
    }
    // The literal text before the field has to be stored first, or the pieces would change order.
    flush();
    t.pieces_.push_back(std::move(piece));
    pos = close + 2;
  }
  flush();

  // The text is not empty, so at least one piece exists here.
  const Piece& first = t.pieces_.front();
  if ((first.kind == Piece::kLiteral && !IsAsciiLetter(text[0])) ||
      first.kind == Piece::kUnixTime) {
    return fault::New(
        "username_template must begin with a letter, {{display_name}}, {{role_name}} or "
        "{{random N}}: an unquoted Oracle name begins with a letter");
  }
  // Reserves a byte for the "v" that Draw may put before a leading name field.
  size_t fixed = first.kind == Piece::kDisplayName || first.kind == Piece::kRoleName ? 1 : 0;
  const size_t time_digits = std::to_string(timeutil::Time::Now().unix_seconds).size();
  for (const Piece& p : t.pieces_) {
    if (p.kind == Piece::kLiteral) fixed += p.literal.size();
    if (p.kind == Piece::kRandom) fixed += static_cast<size_t>(p.count);
    if (p.kind == Piece::kUnixTime) fixed += time_digits;
  }
  if (fixed > static_cast<size_t>(max_length)) {
    return fault::Errorf(
        "username_template needs %d bytes for its literal text, random characters and time, more "
        "than username_max_length %d",
        fixed, max_length);
  }
  // Literal text alone gives the same name for every input, so the reserved-word check can be made
  // now instead of at each Generate.
  if (std::all_of(t.pieces_.begin(), t.pieces_.end(),
                  [](const Piece& p) { return p.kind == Piece::kLiteral; })) {
    std::string name;
    for (const Piece& p : t.pieces_) name += p.literal;
    if (IsReservedWord(name)) return ReservedName(name);
  }
  return t;
}

fault::Result<std::string> UsernameTemplate::Generate(
    const plugindb::UsernameConfig& config) const {
  return Generate(config, timeutil::Time::Now().unix_seconds);
}

fault::Result<std::string> UsernameTemplate::Generate(const plugindb::UsernameConfig& config,
                                                      int64_t unix_seconds) const {
  // A failed draw is returned at once, not retried. All draws use the same time, so only the
  // random characters differ between them.
  for (int draw = 0;; ++draw) {
    auto name = Draw(config, unix_seconds);
    if (!name.ok() || !IsReservedWord(*name)) return name;
    // Without random characters every draw gives the same name.
    if (random_count_ == 0) return ReservedName(*name);
    if (draw + 1 == kMaxDraws) {
      return fault::Errorf("username_template gave only words Oracle reserves in %d draws",
                           kMaxDraws);
    }
  }
}

fault::Result<std::string> UsernameTemplate::Draw(const plugindb::UsernameConfig& config,
                                                  int64_t unix_seconds) const {
  const auto max = static_cast<size_t>(max_length_);
  // Skipped bytes are rare below 62 (8 in 256): an eighth more nearly always suffices, and
  // stays within the 32 bytes the OS source serves fastest up to {{random 24}}.
  credsutil::RandomDraws draws(static_cast<size_t>(random_count_ + random_count_ / 8 + 4));
  std::vector<std::pair<std::string, bool>> pieces;
  pieces.reserve(pieces_.size());
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    switch (p.kind) {
      case Piece::kLiteral:
        pieces.emplace_back(p.literal, false);
        break;
      case Piece::kDisplayName:
      case Piece::kRoleName: {
        // No more than the whole name can hold is ever kept.
        const std::string& value =
            p.kind == Piece::kDisplayName ? config.DisplayName : config.RoleName;
        // The cut may split a multi-byte character, which does no harm because each of its bytes
        // becomes "_" anyway.
        pieces.emplace_back(OracleIdentifierBytes(std::string_view(value).substr(0, max)), true);
        break;
      }
      case Piece::kRandom: {
        std::string random(static_cast<size_t>(p.count), 'a');
        for (size_t k = 0; k < random.size(); ++k) {
          // The name's first character is a letter.
          const bool letter = i == 0 && k == 0;
          int v;
          if (!draws.Below(letter ? 26 : 62, v)) return draws.error();
          random[k] = letter ? static_cast<char>('a' + v) : base62::kCharset[v];
        }
        // Lower-casing merges the two cases of a letter, so after the first character of a name a
        // letter is twice as likely as a digit. The length stays at the count Parse reserved.
        pieces.emplace_back(OracleIdentifierBytes(random), false);
        break;
      }
      case Piece::kUnixTime:
        pieces.emplace_back(std::to_string(unix_seconds), false);
        break;
    }
  }
  std::string name = Fit(pieces, false, max);
  // Fitting again, rather than prepending, takes the byte for "v" from the name fields. With a
  // maximum of 30, "{{role_name}}_{{random 8}}" and a role of 25 nines first keeps 21 nines, then
  // "v" and 20. An empty leading name can also expose a later random piece that starts with a
  // digit, which gets the "v" too.
  if (name.empty() || !IsAsciiLetter(name[0])) name = Fit(pieces, true, max);
  return name;
}

}  // namespace oracle
