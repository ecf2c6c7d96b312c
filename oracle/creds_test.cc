// User names and passwords of the Oracle credentials producer.
#include "oracle/creds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "oracle/oracle.h"

namespace oracle {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsSafe(char c) { return IsLowerAlnum(c) || c == '_'; }

oracleCredentialsProducer Producer() {
  oracleCredentialsProducer p;
  p.DisplayNameLen = 8;
  p.RoleNameLen = 8;
  p.UsernameLen = 30;
  p.Separator = "_";
  return p;
}

TEST(OracleSafeNameTest, ReplacesByteForByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc_019", "abc_019"},
      {"Token-Al.Smith", "token_al_smith"},
      {"a'b\"c; d", "a_b_c__d"},
      {"x;DROP USER", "x_drop_user"},
      {"\xC3\x84x", "__x"},     // "Äx": one "_" per byte
      {"ab\xE6\x97", "ab__"},   // a character cut in two
      {"\xE2\x84\xAA", "___"},  // KELVIN SIGN stays three bytes
      {"tab\there\n", "tab_here_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OracleSafeName(c.in), c.out);
  }
}

// The deterministic start of each name, then random characters and time digits up to 30 bytes.
TEST(OracleCredentialsTest, UserNamesAreCutThenMadeSafe) {
  struct Case {
    std::string display, role, prefix;
  } cases[] = {
      {"Token-Al.Smith", "Read.Only", "v_token_al_read_onl_"},
      {"a'b\"c; d", "x;DROP", "v_a_b_c__d_x_drop_"},
      {"O'Brien", "r w", "v_o_brien_r_w_"},
      {"\xC3\x84\xC3\x96\xC3\x9C"
       "abcde",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "v" + std::string(7, '_') + "ab" + std::string(10, '_')},
      {"", "", "v_"},
  };
  const oracleCredentialsProducer p = Producer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display + " / " + c.role);
    auto name = p.GenerateUsername({c.display, c.role});
    ASSERT_TRUE(name.ok()) << name.error().Text();
    ASSERT_EQ(name->size(), 30u);
    EXPECT_EQ(name->substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(std::all_of(name->begin(), name->end(), IsSafe)) << *name;
    // 20 random characters follow the prefix, then "_" and the time's digits.
    const std::string rest = name->substr(c.prefix.size());
    const size_t random = std::min<size_t>(20, rest.size());
    EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + random, IsLowerAlnum)) << *name;
    if (rest.size() > 20) {
      EXPECT_EQ(rest[20], '_');
      EXPECT_TRUE(std::all_of(rest.begin() + 21, rest.end(), ::isdigit)) << *name;
    }
  }
}

TEST(OracleCredentialsTest, PasswordsKeepTheirCase) {
  const oracleCredentialsProducer p = Producer();
  bool upper = false;
  for (int i = 0; i < 20; ++i) {
    auto password = p.GeneratePassword();
    ASSERT_TRUE(password.ok()) << password.error().Text();
    ASSERT_EQ(password->size(), 20u);
    EXPECT_EQ(password->substr(0, 4), "A1a_");
    EXPECT_TRUE(std::all_of(password->begin() + 4, password->end(), ::isalnum)) << *password;
    upper = upper || std::any_of(password->begin() + 4, password->end(), ::isupper);
  }
  EXPECT_TRUE(upper) << "320 random characters without one upper-case letter";
}

TEST(OracleCredentialsTest, NewBuildsTheBackendGraph) {
  auto backend = New();
  auto type = backend->Type();
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, "oci8");
  {
    connutil::SQLConnectionProducer& producer = *backend->producer();
    locks::MutexLock lock(producer.mutex());
    EXPECT_EQ(producer.Type, "oci8");
    EXPECT_FALSE(producer.Initialized);
  }
  auto* creds = dynamic_cast<const oracleCredentialsProducer*>(backend->credentials().get());
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->DisplayNameLen, 8);
  EXPECT_EQ(creds->RoleNameLen, 8);
  EXPECT_EQ(creds->UsernameLen, 30);
  EXPECT_EQ(creds->Separator, "_");
  auto expiration = backend->GenerateExpiration(timeutil::Time::FromUnix(1940922300));
  ASSERT_TRUE(expiration.ok());
  EXPECT_EQ(*expiration, "2031-07-04 09:05:00+0000");
}

}  // namespace
}  // namespace oracle
