// Passwords under a policy: a length, minimum counts per character class, and the special
// characters allowed.
//
// A policy password begins with a letter, holds at least the minimum number of upper-case
// letters, lower-case letters, digits and special characters, and draws every other character
// uniformly from all allowed characters (the 62 letters and digits and the special characters).
// The first character is a letter chosen uniformly among the password's letters, and the others
// take uniformly random positions after it. Every draw comes from the OS cryptographic source
// by rejection sampling, so no character or position is favoured.
//
// The errors name the configuration keys that carry each setting ("password_length",
// "password_min_upper", "password_min_lower", "password_min_digits", "password_min_special",
// "password_special_chars"). Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helper/fault/error.h"

namespace credsutil {

inline constexpr int kMinPolicyPasswordLength = 8;
inline constexpr int kMaxPolicyPasswordLength = 128;
inline constexpr char kDefaultSpecialChars[] = "_#$";

// Counts are 64-bit so that any decoded value reaches the checks unchanged.
struct PasswordPolicy {
  int64_t length = 20;
  int64_t min_upper = 0;
  int64_t min_lower = 0;
  int64_t min_digits = 0;
  int64_t min_special = 0;
  // Printable ASCII (the blank included) other than letters, digits and the double quote (no
  // Oracle password may hold it). A repeated character counts once. The default is valid in an
  // unquoted Oracle password.
  std::string special_chars = kDefaultSpecialChars;
};

// Refuses a policy that is out of range or that no password can meet, with an error naming the
// key at fault: a length outside 8..128, a negative minimum, a special character that is not
// allowed, a special minimum without special characters, or minimums (plus a leading letter
// when they ask for no letter) that need more characters than the length.
fault::Error ValidatePasswordPolicy(const PasswordPolicy& policy);

// Passwords under one policy, checked once and with its alphabets worked out. Immutable;
// `Generate` may run on any thread at once.
class PasswordGenerator {
 public:
  // Fails with the error of `ValidatePasswordPolicy`.
  static fault::Result<PasswordGenerator> New(const PasswordPolicy& policy);
  // A new password; fails only when the random source fails ("failed to read random bytes:
  // ...").
  fault::Result<std::string> Generate() const;

 private:
  PasswordGenerator() = default;
  PasswordPolicy policy_;
  std::string special_;  // the special characters once each
  std::string all_;      // letters, digits and special_
  int required_ = 0;     // characters the minimums fix, with a leading letter when they ask none
  size_t batch_ = 0;     // random bytes read at a time
};

// One password under `policy` (PasswordGenerator::New, then Generate).
fault::Result<std::string> GeneratePolicyPassword(const PasswordPolicy& policy);

// Uniform random numbers below small bounds, drawn from a buffer of OS random bytes: a byte at
// or above the largest multiple of the bound is skipped, so every number is equally likely. The
// buffer is refilled in batches of the size given at construction. One object per thread.
class RandomDraws {
 public:
  // `batch`: bytes read from the source at a time (at least 1).
  explicit RandomDraws(size_t batch);

  // A number in [0, bound) for 1 <= bound <= 256 (0 without a draw for a bound of 1). False,
  // with `error()` set, when the source fails or the bound is out of range.
  bool Below(int bound, int& out);
  const fault::Error& error() const { return error_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  const size_t batch_;
  fault::Error error_;
};

}  // namespace credsutil
