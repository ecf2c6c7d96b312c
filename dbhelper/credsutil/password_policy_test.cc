/*
 * Checks that bad policies are refused, that passwords made under good ones meet them, and that
 * the byte-to-number draws underneath favour no value. The policy tests go through
 * GeneratePolicyPassword, so each password passes validation, the generator's setup and the draws
 * in turn. Two of them count characters and positions over 20000 passwords and compare a
 * chi-square value with a bound that depends on the number of cells. The RandomDraws tests swap
 * the source that randbytes reads from for a scripted or failing one, and must put the earlier
 * source back before they end, or later tests would draw from the substitute.
 */
#include "dbhelper/credsutil/password_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "helper/randbytes/randbytes.h"

namespace credsutil {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The chi-square value above which uniformity is rejected at a significance of about 1e-9
// (Wilson-Hilferty, z = 6): far beyond what chance gives, far below what any bias of a byte
// mapping gives with the sample sizes used here.
double ChiSquareBound(int degrees) {
  // The bound grows with the degrees of freedom, which callers give as the number of cells less
  // one: about 50 for 3 degrees and about 157 for 64.
  const double k = degrees, z = 6.0;
  const double a = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

// Chi-square of `counts` against the uniform distribution over their cells.
double ChiSquare(const std::vector<long>& counts) {
  double total = 0;
  for (long c : counts) total += static_cast<double>(c);
  // The expected count comes from the sample itself, so the cells must hold at least one count
  // between them. For counts 12 and 8 it is 10, and the result is 4/10 + 4/10 = 0.8.
  const double expected = total / static_cast<double>(counts.size());
  double chi = 0;
  for (long c : counts) {
    const double d = static_cast<double>(c) - expected;
    chi += d * d / expected;
  }
  return chi;
}

std::vector<long> CountsOver(const std::string& alphabet, const std::map<char, long>& seen) {
  std::vector<long> out;
  for (char c : alphabet) {
    auto it = seen.find(c);
    // A character never seen still gets a cell with 0; leaving it out would hide the strongest
    // bias there is. Characters of `seen` outside `alphabet` are ignored, which lets one map serve
    // several classes.
    out.push_back(it == seen.end() ? 0 : it->second);
  }
  return out;
}

// Written out here instead of sliced from base62's alphabet, so the expected classes do not depend
// on the slices the generator uses.
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kDigits = "0123456789";

PasswordPolicy Policy(int length, int upper, int lower, int digits, int special,
                      std::string chars = kDefaultSpecialChars) {
  PasswordPolicy p;
  p.length = length;
  p.min_upper = upper;
  p.min_lower = lower;
  p.min_digits = digits;
  p.min_special = special;
  p.special_chars = std::move(chars);
  return p;
}

// Each case runs through validation alone and through generation. The last two refusals both need
// 9 characters where 8 are allowed: 2+2+2+3 in one, and 4+4 plus the leading letter in the other.
TEST(PasswordPolicyTest, RefusalsNameTheKey) {
  const struct {
    PasswordPolicy policy;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {PasswordPolicy{}, nullptr},
      {Policy(8, 2, 2, 2, 2), nullptr},
      {Policy(8, 0, 0, 4, 3), nullptr},  // 7 and the leading letter
      {Policy(128, 0, 0, 0, 0, ""), nullptr},
      {Policy(9, 0, 0, 0, 0, "~!@#$^&*()_-+={}[]/<>,.;?':|\\`"), nullptr},
      {Policy(20, 1, 0, 0, 0, "__##"), nullptr},
      {Policy(7, 0, 0, 0, 0), "password_length must be between 8 and 128, not 7"},
      {Policy(129, 0, 0, 0, 0), "password_length must be between 8 and 128, not 129"},
      {Policy(20, -1, 0, 0, 0), "password_min_upper must be between 0 and 128, not -1"},
      {Policy(20, 0, -2, 0, 0), "password_min_lower must be between 0 and 128, not -2"},
      {Policy(20, 0, 0, 200, 0), "password_min_digits must be between 0 and 128, not 200"},
      {Policy(20, 0, 0, 0, -1), "password_min_special must be between 0 and 128, not -1"},
      {Policy(20, 0, 0, 0, 0, "_\"#"), "password_special_chars must not hold the double quote"},
      {Policy(20, 0, 0, 0, 0, "%"), nullptr},  // filled into connection_url percent-encoded
      {Policy(20, 0, 0, 0, 0, "_a"),
       "password_special_chars may hold only printable ASCII characters (the blank among them) "
       "other than letters and digits, not byte 0x61"},
      {Policy(20, 0, 0, 0, 0, "7"),
       "password_special_chars may hold only printable ASCII characters (the blank among them) "
       "other than letters and digits, not byte 0x37"},
      {Policy(20, 0, 0, 0, 0, "_ "), nullptr},
      {Policy(20, 0, 0, 0, 0, "_\t"),
       "password_special_chars may hold only printable ASCII characters (the blank among them) "
       "other than letters and digits, not byte 0x09"},
      {Policy(20, 0, 0, 0, 0, "\x7f"),
       "password_special_chars may hold only printable ASCII characters (the blank among them) "
       "other than letters and digits, not byte 0x7f"},
      {Policy(20, 0, 0, 0, 0, "\xC3\xA9"),
       "password_special_chars may hold only printable ASCII characters (the blank among them) "
       "other than letters and digits, not byte 0xc3"},
      {Policy(20, 0, 0, 0, 1, ""), "password_min_special is 1 but password_special_chars is empty"},
      {Policy(8, 2, 2, 2, 3),
       "password_length 8 is too short for the minimums: they need 9 characters"},
      {Policy(8, 0, 0, 4, 4),
       "password_length 8 is too short for the minimums: they need 9 characters (with the "
       "leading letter)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "accepted");
    fault::Error e = ValidatePasswordPolicy(c.policy);
    if (!c.error) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_TRUE(GeneratePolicyPassword(c.policy).ok());
      continue;
    }
    EXPECT_EQ(e.Text(), c.error);
    // The generator's setup hands back the validation error unchanged, so the same text must
    // arrive by this path too.
    auto generated = GeneratePolicyPassword(c.policy);
    ASSERT_FALSE(generated.ok());
    EXPECT_EQ(generated.error().Text(), c.error);
  }
}

// Every password: the length, a leading letter, every minimum, nothing but allowed characters.
TEST(PasswordPolicyTest, EveryPasswordMeetsThePolicy) {
  // Several of these leave no free characters: 2+2+2+2 fills length 8, 4+3 and a leading letter
  // fill 8, and 8 specials and a letter fill 9. Any slip in counting the required characters would
  // show there first.
  const PasswordPolicy policies[] = {
      PasswordPolicy{},
      Policy(8, 2, 2, 2, 2),
      Policy(8, 0, 0, 4, 3),
      Policy(9, 0, 0, 0, 8, "!"),  // only one letter possible: it leads
      Policy(30, 2, 2, 2, 2, "~!@#$^&*()_-+={}[]/<>,.;?':|"),
      Policy(128, 10, 10, 10, 10),
      Policy(16, 0, 0, 0, 0, ""),
  };
  for (const PasswordPolicy& p : policies) {
    SCOPED_TRACE(testing::Message() << "length " << p.length << " special " << p.special_chars);
    for (int i = 0; i < 2000; ++i) {
      auto got = GeneratePolicyPassword(p);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      const std::string& pw = *got;
      ASSERT_EQ(pw.size(), static_cast<size_t>(p.length));
      ASSERT_TRUE(IsUpper(pw[0]) || IsLower(pw[0])) << pw;
      int upper = 0, lower = 0, digits = 0, special = 0;
      for (char c : pw) {
        if (IsUpper(c)) {
          ++upper;
        } else if (IsLower(c)) {
          ++lower;
        } else if (IsDigit(c)) {
          ++digits;
        } else {
          // Letters and digits are allowed under every policy, so only the remaining characters
          // need looking up. With an empty special set the lookup finds nothing, and any such
          // character fails.
          ASSERT_NE(p.special_chars.find(c), std::string::npos) << pw;
          ++special;
        }
      }
      ASSERT_GE(upper, p.min_upper) << pw;
      ASSERT_GE(lower, p.min_lower) << pw;
      ASSERT_GE(digits, p.min_digits) << pw;
      ASSERT_GE(special, p.min_special) << pw;
    }
  }
}

// With no minimums, the characters after the first are uniform over all 65 allowed characters
// and the first is uniform over the 52 letters.
TEST(PasswordPolicyTest, CharactersAreUniformWithoutMinimums) {
  // One letter is required and 19 characters are free. Moving one of the drawn letters to the
  // front leaves as many letters behind as the 19 free draws would give, so the rest stays uniform
  // over all 65.
  const PasswordPolicy p = Policy(20, 0, 0, 0, 0);
  const std::string all = kUpper + kLower + kDigits + "_#$";
  std::map<char, long> first, rest;
  for (int i = 0; i < 20000; ++i) {
    auto got = GeneratePolicyPassword(p);
    ASSERT_TRUE(got.ok());
    ++first[(*got)[0]];
    for (size_t k = 1; k < got->size(); ++k) ++rest[(*got)[k]];
  }
  // 65 cells give 64 degrees, filled by 20000 * 19 = 380000 characters; the 52 letters below give
  // 51.
  const double chi_rest = ChiSquare(CountsOver(all, rest));
  EXPECT_LT(chi_rest, ChiSquareBound(64)) << "characters after the first";
  const double chi_first = ChiSquare(CountsOver(kUpper + kLower, first));
  EXPECT_LT(chi_first, ChiSquareBound(51)) << "first character";
}

// Under minimums every class is uniform within itself, and the shuffle spreads each class
// evenly over the positions after the first.
TEST(PasswordPolicyTest, ClassesAndPositionsAreUniformUnderMinimums) {
  // Eight characters are required and four are free, drawn from 66. A given digit is thus expected
  // about 5200 times but a given upper-case letter only about 2750 times, so uniformity holds only
  // within a class and each class is tested alone.
  const PasswordPolicy p = Policy(12, 2, 2, 2, 2, "!#$_");
  std::map<char, long> seen, first;
  // One cell for each position after the first, hence the index k - 1 below; the first holds a
  // letter and would always count 0 here. Eleven cells give the p.length - 2 = 10 degrees used at
  // the end.
  std::vector<long> digit_at(p.length - 1), special_at(p.length - 1);
  for (int i = 0; i < 20000; ++i) {
    auto got = GeneratePolicyPassword(p);
    ASSERT_TRUE(got.ok());
    ++first[(*got)[0]];
    for (size_t k = 0; k < got->size(); ++k) {
      const char c = (*got)[k];
      ++seen[c];
      if (k > 0 && IsDigit(c)) ++digit_at[k - 1];
      if (k > 0 && p.special_chars.find(c) != std::string::npos) ++special_at[k - 1];
    }
  }
  EXPECT_LT(ChiSquare(CountsOver(kUpper, seen)), ChiSquareBound(25)) << "upper case";
  EXPECT_LT(ChiSquare(CountsOver(kLower, seen)), ChiSquareBound(25)) << "lower case";
  EXPECT_LT(ChiSquare(CountsOver(kDigits, seen)), ChiSquareBound(9)) << "digits";
  EXPECT_LT(ChiSquare(CountsOver(p.special_chars, seen)), ChiSquareBound(3)) << "special";
  // As many upper-case as lower-case letters are required, so the leading letter is uniform.
  EXPECT_LT(ChiSquare(CountsOver(kUpper + kLower, first)), ChiSquareBound(51)) << "first";
  EXPECT_LT(ChiSquare(digit_at), ChiSquareBound(p.length - 2)) << "digit positions";
  EXPECT_LT(ChiSquare(special_at), ChiSquareBound(p.length - 2)) << "special positions";
}

// A source that hands out a fixed sequence of bytes, then zeros.
std::vector<uint8_t>& Script() {
  // Shared by all scripted sources, because the source function takes only a buffer and a size.
  // Two ScriptedSource objects alive together would overwrite each other's bytes.
  static std::vector<uint8_t> bytes;
  return bytes;
}
fault::Error Scripted(uint8_t* buf, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (Script().empty()) {
      // Zero is accepted for every valid bound, so a draw that outlasts the script still ends
      // instead of skipping bytes forever.
      buf[i] = 0;
      continue;
    }
    buf[i] = Script().front();
    Script().erase(Script().begin());
  }
  return {};
}

class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<uint8_t> bytes) {
    // Assigning, not appending, discards bytes an earlier script left unread.
    Script() = std::move(bytes);
    previous_ = randbytes::SetRandomSourceForTesting(Scripted);
  }
  ~ScriptedSource() { randbytes::SetRandomSourceForTesting(previous_); }

 private:
  randbytes::RandomSource previous_;
};

TEST(RandomDrawsTest, BytesAboveTheLastWholeMultipleAreSkipped) {
  // Below 100: 200 and above would favour 0..55, so 250 and 200 are skipped.
  ScriptedSource source({250, 200, 199, 5, 7, 255, 254});
  // Batches of 4 split the script: the first read takes 250, 200, 199, 5 and the second 7, 255,
  // 254 and a filling zero. The draws therefore also cross a refill.
  RandomDraws draws(4);
  int v = -1;
  ASSERT_TRUE(draws.Below(100, v));
  EXPECT_EQ(v, 99);
  ASSERT_TRUE(draws.Below(100, v));
  EXPECT_EQ(v, 5);
  // Below 256 skips nothing; below 1 draws nothing.
  ASSERT_TRUE(draws.Below(1, v));
  EXPECT_EQ(v, 0);
  // The first batch is used up by now, so this draw refills the buffer. Had the bound of 1
  // consumed a byte, 7 would be gone and this would give 255.
  ASSERT_TRUE(draws.Below(256, v));
  EXPECT_EQ(v, 7);
  // Below 3: 255 is 3 * 85, the first value skipped.
  ASSERT_TRUE(draws.Below(3, v));
  EXPECT_EQ(v, 254 % 3);
  // A bound out of range is refused before any byte is read.
  EXPECT_FALSE(draws.Below(0, v));
  EXPECT_EQ(draws.error().Text(), "random draw below 0: the bound must be between 1 and 256");
  EXPECT_FALSE(draws.Below(257, v));
}

TEST(RandomDrawsTest, AFailingSourceFailsTheDrawAndThePassword) {
  auto previous = randbytes::SetRandomSourceForTesting(
      [](uint8_t*, size_t) -> fault::Error { return fault::New("no entropy"); });
  RandomDraws draws(8);
  int v;
  EXPECT_FALSE(draws.Below(10, v));
  EXPECT_EQ(draws.error().Text(), "failed to read random bytes: no entropy");
  // The default policy is valid, so the failure comes from the first draw, the one for the leading
  // letter, and must surface with the same text as from RandomDraws itself.
  auto password = GeneratePolicyPassword(PasswordPolicy{});
  // Restored before the ASSERT, which leaves the test at once when it fails and would otherwise
  // keep the failing source in place.
  randbytes::SetRandomSourceForTesting(previous);
  ASSERT_FALSE(password.ok());
  EXPECT_EQ(password.error().Text(), "failed to read random bytes: no entropy");
}

}  // namespace
}  // namespace credsutil
