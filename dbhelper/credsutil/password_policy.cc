#include "dbhelper/credsutil/password_policy.h"

#include <utility>

#include "helper/uuid/uuid.h"

namespace credsutil {
namespace {

constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kDigits[] = "0123456789";
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kLettersAndDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The special characters once each, in their first order.
std::string Distinct(const std::string& chars) {
  std::string out;
  bool seen[256] = {};
  for (char c : chars) {
    auto b = static_cast<unsigned char>(c);
    if (!seen[b]) out.push_back(c);
    seen[b] = true;
  }
  return out;
}

errwrap::Error CheckMinimum(const char* key, int64_t value) {
  if (value < 0 || value > kMaxPolicyPasswordLength) {
    return errwrap::Errorf("%s must be between 0 and %d, not %d", key, kMaxPolicyPasswordLength,
                           value);
  }
  return {};
}

}  // namespace

errwrap::Error ValidatePasswordPolicy(const PasswordPolicy& policy) {
  if (policy.Length < kMinPolicyPasswordLength || policy.Length > kMaxPolicyPasswordLength) {
    return errwrap::Errorf("password_length must be between %d and %d, not %d",
                           kMinPolicyPasswordLength, kMaxPolicyPasswordLength, policy.Length);
  }
  for (auto [key, value] : {std::pair{"password_min_upper", policy.MinUpper},
                            std::pair{"password_min_lower", policy.MinLower},
                            std::pair{"password_min_digits", policy.MinDigits},
                            std::pair{"password_min_special", policy.MinSpecial}}) {
    if (errwrap::Error e = CheckMinimum(key, value)) return e;
  }
  for (char c : policy.SpecialChars) {
    if (c == '"') return errwrap::New("password_special_chars must not hold the double quote");
    if (c == '%') {
      return errwrap::New(
          "password_special_chars must not hold \"%\": the connection string would read it as "
          "an escape");
    }
    if (c < '!' || c > '~' || IsLetter(c) || IsDigit(c)) {
      return errwrap::Errorf(
          "password_special_chars may hold only printable ASCII characters other than letters "
          "and digits, not byte 0x%02x",
          static_cast<unsigned char>(c));
    }
  }
  if (policy.MinSpecial > 0 && policy.SpecialChars.empty()) {
    return errwrap::Errorf("password_min_special is %d but password_special_chars is empty",
                           policy.MinSpecial);
  }
  const int64_t letters = policy.MinUpper + policy.MinLower;
  const int64_t needed = letters + policy.MinDigits + policy.MinSpecial + (letters == 0 ? 1 : 0);
  if (needed > policy.Length) {
    return errwrap::Errorf(
        "password_length %d is too short for the minimums: they need %d characters%s",
        policy.Length, needed, letters == 0 ? " (with the leading letter)" : "");
  }
  return {};
}

errwrap::Result<std::string> GeneratePolicyPassword(const PasswordPolicy& policy) {
  if (errwrap::Error e = ValidatePasswordPolicy(policy)) return e;
  const std::string special = Distinct(policy.SpecialChars);
  const std::string all = kLettersAndDigits + special;
  const int n = static_cast<int>(policy.Length);
  // One draw per character, one per shuffled position, one for the leading letter, and a
  // margin for skipped bytes: one batch nearly always suffices.
  RandomDraws draws(static_cast<size_t>(3 * n + 16));
  std::string out;
  out.reserve(static_cast<size_t>(n));
  auto add = [&](std::string_view from, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      int k;
      if (!draws.Below(static_cast<int>(from.size()), k)) return false;
      out.push_back(from[static_cast<size_t>(k)]);
    }
    return true;
  };
  const bool ok = add(kUpper, policy.MinUpper) && add(kLower, policy.MinLower) &&
                  add(kDigits, policy.MinDigits) && add(special, policy.MinSpecial) &&
                  add(kLetters, policy.MinUpper + policy.MinLower == 0 ? 1 : 0) &&
                  add(all, n - static_cast<int64_t>(out.size()));
  if (!ok) return draws.error();

  // The leading letter: one of the password's letters, chosen uniformly.
  int letter_count = 0;
  for (char c : out) letter_count += IsLetter(c) ? 1 : 0;
  int pick;
  if (!draws.Below(letter_count, pick)) return draws.error();
  for (size_t i = 0;; ++i) {
    if (IsLetter(out[i]) && pick-- == 0) {
      std::swap(out[0], out[i]);
      break;
    }
  }
  // Fisher-Yates over the positions after it.
  for (int i = n - 1; i >= 2; --i) {
    int j;
    if (!draws.Below(i, j)) return draws.error();  // j in [0, i): position 1 + j in [1, i]
    std::swap(out[static_cast<size_t>(i)], out[static_cast<size_t>(1 + j)]);
  }
  return out;
}

RandomDraws::RandomDraws(size_t batch) : batch_(batch > 0 ? batch : 1) {}

bool RandomDraws::Below(int bound, int& out) {
  if (bound < 1 || bound > 256) {
    error_ = errwrap::Errorf("random draw below %d: the bound must be between 1 and 256", bound);
    return false;
  }
  if (bound == 1) {
    out = 0;
    return true;
  }
  const unsigned limit = 256u - 256u % static_cast<unsigned>(bound);
  while (true) {
    if (pos_ == buf_.size()) {
      auto batch = uuid::GenerateRandomBytes(static_cast<int64_t>(batch_));
      if (!batch.ok()) {
        error_ = batch.error();
        return false;
      }
      buf_ = std::move(batch).value();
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
