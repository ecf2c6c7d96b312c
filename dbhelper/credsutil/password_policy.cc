#include "dbhelper/credsutil/password_policy.h"

#include <array>
#include <string_view>
#include <utility>

#include "helper/base62/base62.h"
#include "helper/randbytes/randbytes.h"

namespace credsutil {
namespace {

// The classes, as slices of base62's alphabet (upper-case letters, lower-case, digits).
constexpr std::string_view kLettersAndDigits = base62::kCharset;
// The offsets rest on the order of `kCharset`: 0-25 upper case, 26-51 lower case, 52-61 digits.
// Another order there would make the minimums count the wrong classes.
constexpr std::string_view kUpper = kLettersAndDigits.substr(0, 26);
constexpr std::string_view kLower = kLettersAndDigits.substr(26, 26);
constexpr std::string_view kLetters = kLettersAndDigits.substr(0, 52);
constexpr std::string_view kDigits = kLettersAndDigits.substr(52, 10);

// The characters the minimums ask for, with a letter to lead when no minimum asks for one.
int64_t RequiredCount(const PasswordPolicy& policy) {
  const int64_t letters = policy.min_upper + policy.min_lower;
  return letters + policy.min_digits + policy.min_special + (letters == 0 ? 1 : 0);
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The special characters once each, in their first order.
std::string Distinct(const std::string& chars) {
  std::string out;
  bool seen[256] = {};
  for (char c : chars) {
    // A signed char could be a negative index. Repeats are dropped because a character listed
    // twice would be drawn twice as often.
    auto b = static_cast<unsigned char>(c);
    if (!seen[b]) out.push_back(c);
    seen[b] = true;
  }
  return out;
}

fault::Error CheckMinimum(const char* key, int64_t value) {
  if (value < 0 || value > kMaxPolicyPasswordLength) {
    return fault::Errorf("%s must be between 0 and %d, not %d", key, kMaxPolicyPasswordLength,
                         value);
  }
  return {};
}

}  // namespace

fault::Error ValidatePasswordPolicy(const PasswordPolicy& policy) {
  if (policy.length < kMinPolicyPasswordLength || policy.length > kMaxPolicyPasswordLength) {
    return fault::Errorf("password_length must be between %d and %d, not %d",
                         kMinPolicyPasswordLength, kMaxPolicyPasswordLength, policy.length);
  }
  for (auto [key, value] : {std::pair{"password_min_upper", policy.min_upper},
                            std::pair{"password_min_lower", policy.min_lower},
                            std::pair{"password_min_digits", policy.min_digits},
                            std::pair{"password_min_special", policy.min_special}}) {
    if (fault::Error e = CheckMinimum(key, value)) return e;
  }
  for (char c : policy.special_chars) {
    if (c == '"') return fault::New("password_special_chars must not hold the double quote");
    if (c < ' ' || c > '~' || IsLetter(c) || IsDigit(c)) {
      return fault::Errorf(
          "password_special_chars may hold only printable ASCII characters (the blank among "
          "them) other than letters and digits, not byte 0x%02x",
          static_cast<unsigned char>(c));
    }
  }
  if (policy.min_special > 0 && policy.special_chars.empty()) {
    return fault::Errorf("password_min_special is %d but password_special_chars is empty",
                         policy.min_special);
  }
  const int64_t needed = RequiredCount(policy);
  if (needed > policy.length) {
    return fault::Errorf(
        "password_length %d is too short for the minimums: they need %d characters%s",
        policy.length, needed,
        policy.min_upper + policy.min_lower == 0 ? " (with the leading letter)" : "");
  }
  return {};
}

fault::Result<PasswordGenerator> PasswordGenerator::New(const PasswordPolicy& policy) {
  if (fault::Error e = ValidatePasswordPolicy(policy)) return e;
  PasswordGenerator g;
  g.policy_ = policy;
  g.special_ = Distinct(policy.special_chars);
  g.all_ = std::string(kLettersAndDigits) + g.special_;
  g.required_ = static_cast<int>(RequiredCount(policy));
  // Draws: one per character, one for the leading letter, one per placed required character.
  // With a quarter more for skipped bytes, rounded up to the source's 64-byte blocks, one read
  // nearly always suffices.
  const size_t draws = static_cast<size_t>(policy.length + 1 + g.required_);
  g.batch_ = (draws + draws / 4 + 8 + 63) / 64 * 64;
  return g;
}

fault::Result<std::string> PasswordGenerator::Generate() const {
  const int n = static_cast<int>(policy_.length);
  RandomDraws draws(batch_);
  // The required characters class by class, then the free ones.
  std::string items;
  items.reserve(static_cast<size_t>(n));
  auto add = [&](std::string_view from, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      int k;
      if (!draws.Below(static_cast<int>(from.size()), k)) return false;
      items.push_back(from[static_cast<size_t>(k)]);
    }
    return true;
  };
  const bool ok = add(kUpper, policy_.min_upper) && add(kLower, policy_.min_lower) &&
                  add(kDigits, policy_.min_digits) && add(special_, policy_.min_special) &&
                  add(kLetters, policy_.min_upper + policy_.min_lower == 0 ? 1 : 0) &&
                  add(all_, n - required_);
  if (!ok) return draws.error();

  // The leading letter: one of the letters drawn, chosen uniformly.
  int letter_count = 0;
  for (char c : items) letter_count += IsLetter(c) ? 1 : 0;
  int pick;
  if (!draws.Below(letter_count, pick)) return draws.error();
  size_t lead = 0;
  while (!IsLetter(items[lead]) || pick-- > 0) ++lead;
  std::string out(static_cast<size_t>(n), '\0');
  out[0] = items[lead];
  items.erase(lead, 1);
  const int required = required_ - (static_cast<int>(lead) < required_ ? 1 : 0);

  // Each remaining required character takes a free position after the first, chosen
  // uniformly; the free characters, drawn independently, fill the positions left in any order.
  // The arrangement is thus as uniform as a full shuffle, with fewer draws.
  std::array<uint8_t, kMaxPolicyPasswordLength> slots;
  int open = n - 1;
  for (int k = 0; k < open; ++k) slots[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
  for (int k = 0; k < required; ++k) {
    int j;
    if (!draws.Below(open, j)) return draws.error();
    out[slots[static_cast<size_t>(j)]] = items[static_cast<size_t>(k)];
    slots[static_cast<size_t>(j)] = slots[static_cast<size_t>(--open)];
  }
  for (int k = 0; k < open; ++k) {
    out[slots[static_cast<size_t>(k)]] =
        items[static_cast<size_t>(required) + static_cast<size_t>(k)];
  }
  return out;
}

fault::Result<std::string> GeneratePolicyPassword(const PasswordPolicy& policy) {
  // Validates and builds the alphabets on each call; for many passwords under one policy, keep a
  // `PasswordGenerator`.
  auto generator = PasswordGenerator::New(policy);
  if (!generator.ok()) return generator.error();
  return generator->Generate();
}

// A refill must bring at least one byte, because `Below` reads one straight after it.
RandomDraws::RandomDraws(size_t batch) : batch_(batch > 0 ? batch : 1) {}

bool RandomDraws::Below(int bound, int& out) {
  if (bound < 1 || bound > 256) {
    error_ = fault::Errorf("random draw below %d: the bound must be between 1 and 256", bound);
    return false;
  }
  if (bound == 1) {
    out = 0;
    return true;
  }
  // For a bound of 100 the limit is 200: bytes 0..199 give each remainder twice, while 200..255
  // would favour 0..55.
  const unsigned limit = 256u - 256u % static_cast<unsigned>(bound);
  while (true) {
    if (pos_ == buf_.size()) {
      buf_.resize(batch_);
      if (fault::Error e = randbytes::ReadRandom(buf_.data(), buf_.size())) {
        buf_.clear();
        error_ = fault::Errorf("failed to read random bytes: %s", e.Text());
        return false;
      }
      pos_ = 0;
    }
    const unsigned b = buf_[pos_++];
    if (b < limit) {
      out = static_cast<int>(b % static_cast<unsigned>(bound));
      return true;
    }
  }
}

}  // namespace credsutil
