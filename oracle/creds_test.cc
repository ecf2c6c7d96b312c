// User names and passwords of the Oracle credentials producer.
#include "oracle/creds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>

#include "oracle/oracle.h"
#include "oracle/testing/backend_peer.h"

namespace oracle {
namespace {

// Compares against ASCII ranges, so the answer depends neither on the locale nor on whether char
// is signed: a byte such as 0xC3 is simply outside both ranges.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsSafe(char c) { return IsLowerAlnum(c) || c == '_'; }

// The default layout with the same lengths and separator that NewBuildsTheBackendGraph expects of
// New(). The prefixes spelled out in the tests below rest on these numbers, so a change here has
// to be carried into them. No rules are configured yet, so the generators start from their
// defaults.
oracleCredentialsProducer Producer() {
  oracleCredentialsProducer p;
  p.DisplayNameLen = 8;
  p.RoleNameLen = 8;
  p.UsernameLen = 30;
  p.Separator = "_";
  return p;
}

// The outputs have as many bytes as the inputs. The KELVIN SIGN row guards that: a Unicode-aware
// lower-casing would turn its three bytes into a one-byte "k", and the name would change its
// length and layout.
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
  // In the first row "Token-Al.Smith" is cut to the 8 bytes "Token-Al" and "Read.Only" to
  // "Read.Onl", which gives the 20 bytes "v_token_al_read_onl_". In the fourth row the display
  // name keeps three 2-byte letters and "ab", and the role keeps 8 of its 9 bytes, so a character
  // is split. That makes "v", seven "_" (separator and six bytes), "ab" and ten "_" (separator,
  // eight bytes, separator).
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
    // Even the row with two empty names reaches the limit: "v_", 20 random characters, "_" and a
    // ten-digit time are 33 bytes before the cut. So the size is exactly 30 in each row, not
    // merely at most 30.
    ASSERT_EQ(name->size(), 30u);
    EXPECT_EQ(name->substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(std::all_of(name->begin(), name->end(), IsSafe)) << *name;
    // 20 random characters follow the prefix, then "_" and the time's digits.
    const std::string rest = name->substr(c.prefix.size());
    // The cut at 30 bytes can fall inside the random part: a 20-byte prefix leaves just 10 random
    // characters, so the checked run is limited to what is there.
    const size_t random = std::min<size_t>(20, rest.size());
    EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + random, IsLowerAlnum)) << *name;
    // Reached by the row with empty names alone: its 2-byte prefix leaves 28 bytes, which are 20
    // random characters, "_" and the first 7 digits of the time.
    if (rest.size() > 20) {
      EXPECT_EQ(rest[20], '_');
      EXPECT_TRUE(std::all_of(rest.begin() + 21, rest.end(), ::isdigit)) << *name;
    }
  }
}

// Guards against passing passwords through the lower-casing that user names get. One password can
// lack an upper-case letter by chance, so the flag is gathered over 20 passwords of 16 random
// characters, and the check comes after the loop. The scan starts at byte 4 because the "A" of the
// fixed start would otherwise satisfy it each time.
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
    // The producer's state is read with its mutex held, and the enclosing braces release the lock
    // before the credentials are looked at.
    connutil::SQLConnectionProducer& producer = testing::BackendPeer::Producer(*backend);
    connutil::BackendWriterLock lock(producer.mutex());
    EXPECT_EQ(producer.type(), "oci8");
    EXPECT_FALSE(producer.initialized());
  }
  const oracleCredentialsProducer& creds = testing::BackendPeer::Credentials(*backend);
  EXPECT_EQ(creds.DisplayNameLen, 8);
  EXPECT_EQ(creds.RoleNameLen, 8);
  EXPECT_EQ(creds.UsernameLen, 30);
  EXPECT_EQ(creds.Separator, "_");
  // 1940922300 lies 32700 seconds after midnight UTC on 2031-07-04, which is 09:05:00. The text
  // carries the offset "+0000", so the result must not follow the time zone of the machine running
  // the test.
  auto expiration = creds.GenerateExpiration(timeutil::Time::FromUnix(1940922300));
  ASSERT_TRUE(expiration.ok());
  EXPECT_EQ(*expiration, "2031-07-04 09:05:00+0000");
}

// Takes the same path as a decoded request: JSON types survive into the map, which lets the cases
// tell the number 28 from the text "28", and null from a key that is left out.
configmap::ConfigMap Conf(const char* json) {
  return configmap::FromJson(nlohmann::json::parse(json));
}

// The character class functions are undefined for negative values, hence the cast to unsigned
// char. They report a match as any nonzero number, hence the comparison with 0 instead of with 1.
int CountIf(const std::string& s, int (*pred)(int)) {
  return static_cast<int>(std::count_if(
      s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; }));
}

TEST(CredentialRulesTest, RefusalsNameTheKey) {
  // The first two rows fail in decoding, where the second shows two bad values reported in one
  // error. The others convert and then fail a check. Some of these are sums: minimums of 3 + 3 + 3
  // need 9 characters where the length is 8, and one literal byte with 40 random ones needs 41
  // where the limit is 40. The lengths 29 and 129 lie just outside the accepted range.
  const struct {
    const char* conf;
    const char* error;
  } cases[] = {
      {R"({"password_length":"ten"})",
       "1 error(s) decoding:\n\n* cannot parse 'password_length' as int: \"ten\" is not an "
       "integer"},
      {R"({"username_template":["a"],"password_min_upper":"x"})",
       "2 error(s) decoding:\n\n"
       "* 'username_template' expected type 'string', got unconvertible type 'array'\n"
       "* cannot parse 'password_min_upper' as int: \"x\" is not an integer"},
      {R"({"password_length":5})", "password_length must be between 8 and 128, not 5"},
      {R"({"password_length":1e12})",
       "password_length must be between 8 and 128, not 1000000000000"},
      {R"({"password_min_digits":-1})", "password_min_digits must be between 0 and 128, not -1"},
      {R"({"password_special_chars":"\"_"})",
       "password_special_chars must not hold the double quote"},
      {R"({"password_min_special":2,"password_special_chars":""})",
       "password_min_special is 2 but password_special_chars is empty"},
      {R"({"password_length":8,"password_min_upper":3,"password_min_lower":3,"password_min_digits":3})",
       "password_length 8 is too short for the minimums: they need 9 characters"},
      {R"({"username_max_length":29})", "username_max_length must be between 30 and 128, not 29"},
      {R"({"username_max_length":129})", "username_max_length must be between 30 and 128, not 129"},
      {R"({"username_template":"app_{{team}}"})",
       "username_template has an unknown field \"{{team}}\"; the fields are {{display_name}}, "
       "{{role_name}}, {{random N}} and {{unix_time}}"},
      {R"({"username_template":""})", "username_template is empty"},
      {R"({"username_template":"a{{random 40}}","username_max_length":40})",
       "username_template needs 41 bytes for its literal text, random characters and time, more "
       "than username_max_length 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    oracleCredentialsProducer p = Producer();
    // An error converts to true, so ASSERT_FALSE means that the configuration was accepted. The
    // length 24 differs from the default of 20, so the size check at the end of the loop can tell
    // rules that were kept from rules that were reset.
    ASSERT_FALSE(p.Configure(Conf(R"({"password_length":24})")));
    fault::Error e = p.Configure(Conf(c.conf));
    EXPECT_EQ(e.Text(), c.error);
    // A refused configuration changes nothing.
    auto password = p.GeneratePassword();
    ASSERT_TRUE(password.ok());
    EXPECT_EQ(password->size(), 24u);
  }
}

// Without any credential key, names and passwords are the defaults, whatever else the map holds.
TEST(CredentialRulesTest, NoKeysKeepTheDefaults) {
  // The keys "username" and "password" belong to the connection and must not be taken for
  // credential keys. Both calls succeed, so a rule set is in force afterwards, but one with no key
  // set; the generators have to treat it like having no rules at all.
  oracleCredentialsProducer p = Producer();
  ASSERT_FALSE(p.Configure(Conf(R"({"connection_url":"x","username":"u","password":"p"})")));
  ASSERT_FALSE(p.Configure(nullptr));
  for (int i = 0; i < 50; ++i) {
    auto password = p.GeneratePassword();
    ASSERT_TRUE(password.ok());
    ASSERT_EQ(password->size(), 20u);
    EXPECT_EQ(password->substr(0, 4), "A1a_");
    EXPECT_TRUE(std::all_of(password->begin() + 4, password->end(), ::isalnum)) << *password;
  }
  auto name = p.GenerateUsername({"Token-Al.Smith", "Read.Only"});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->size(), 30u);
  EXPECT_EQ(name->substr(0, 20), "v_token_al_read_onl_");
}

// One producer goes through three configurations, and each step relies on the length of 28 set in
// the first.
TEST(CredentialRulesTest, PolicyKeysMergeAcrossConfigurations) {
  oracleCredentialsProducer p = Producer();
  // Keys match ignoring case and convert leniently, as the connection keys do.
  ASSERT_FALSE(p.Configure(Conf(R"({"Password_Length":"28"})")));
  auto password = p.GeneratePassword();
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(password->size(), 28u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>((*password)[0]))) << *password;

  // A later map that omits the length keeps it.
  ASSERT_FALSE(
      p.Configure(Conf(R"({"password_min_upper":3,"password_min_lower":3,"password_min_digits":3,)"
                       R"("password_min_special":3,"password_special_chars":"!#"})")));
  // The minimums hold for each single password, so many are drawn. With "!#" being 2 characters
  // beside 62 letters and digits, a generator that ignored the minimum of 3 specials would soon
  // fail here. The minimums take 12 of the 28 places.
  for (int i = 0; i < 200; ++i) {
    password = p.GeneratePassword();
    ASSERT_TRUE(password.ok());
    ASSERT_EQ(password->size(), 28u);
    EXPECT_GE(CountIf(*password, ::isupper), 3) << *password;
    EXPECT_GE(CountIf(*password, ::islower), 3) << *password;
    EXPECT_GE(CountIf(*password, ::isdigit), 3) << *password;
    // ispunct also accepts characters outside "!#", such as "_", so the alphabet check that
    // follows is needed to pin down which specials appear.
    EXPECT_GE(CountIf(*password, ::ispunct), 3) << *password;
    EXPECT_EQ(password->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#"),
              std::string::npos)
        << *password;
  }
  // Null keeps a key too.
  ASSERT_FALSE(p.Configure(Conf(R"({"password_length":null})")));
  EXPECT_EQ(p.GeneratePassword()->size(), 28u);
}

TEST(CredentialRulesTest, NameKeys) {
  oracleCredentialsProducer p = Producer();
  // A longer limit alone lets the default layout keep its time.
  ASSERT_FALSE(p.Configure(Conf(R"({"username_max_length":128})")));
  // Only the number of digits is taken from this clock reading, so a second passing before the
  // name is made does no harm.
  const int64_t before = timeutil::Time::Now().unix_seconds;
  auto name = p.GenerateUsername({"Token-Al.Smith", "Read.Only"});
  ASSERT_TRUE(name.ok());
  // "v_token_al_read_onl_" + 20 random + "_" + the time's digits.
  ASSERT_EQ(name->size(), 20u + 20 + 1 + std::to_string(before).size()) << *name;
  EXPECT_EQ(name->substr(0, 20), "v_token_al_read_onl_");
  EXPECT_TRUE(std::all_of(name->begin() + 20, name->begin() + 40, IsLowerAlnum)) << *name;

  ASSERT_FALSE(p.Configure(Conf(R"({"username_template":"C##{{role_name}}_{{random 8}}"})")));
  // The limit of 128 from the earlier configuration still holds. The literal "C##" and "_" take 4
  // bytes and the random part 8, which leaves 116 for the role, so the 200 letters are cut to 116.
  // The "#" survives here, whereas the default names would turn it into "_".
  name = p.GenerateUsername({"Token-Al.Smith", std::string(200, 'R')});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->size(), 128u);
  EXPECT_EQ(name->substr(0, 3), "c##");
  EXPECT_EQ(name->substr(3, 116), std::string(116, 'r'));

  // Back to 30: the template is checked and cut against the new limit.
  ASSERT_FALSE(p.Configure(Conf(R"({"username_max_length":30})")));
  // The template was not sent again and stays in force. With 12 bytes fixed, the role now gets 18
  // of the 30.
  name = p.GenerateUsername({"d", std::string(200, 'R')});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->size(), 30u);
  EXPECT_EQ(p.Configure(Conf(R"({"username_template":"{{role_name}}{{random 30}}"})")).Text(),
            "username_template needs 31 bytes for its literal text, random characters and time, "
            "more than username_max_length 30");
}

// Generation on many threads while the rules change: every result follows one rule set whole.
TEST(CredentialRulesTest, GenerationWhileConfigurationChanges) {
  // The even rule set makes 20-byte passwords and names starting with "v_d_r_", just as the
  // defaults do, so a thread that runs before the first Configure passes the same checks. Password
  // and name come from separate calls and may follow different rule sets, which is why they are
  // checked apart and not as a pair.
  oracleCredentialsProducer p = Producer();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto password = p.GeneratePassword();
        ASSERT_TRUE(password.ok());
        ASSERT_TRUE(password->size() == 20 || password->size() == 40) << *password;
        auto name = p.GenerateUsername({"d", "r"});
        ASSERT_TRUE(name.ok());
        ASSERT_TRUE(name->rfind("v_d_r_", 0) == 0 || name->rfind("t_", 0) == 0) << *name;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(p.Configure(
        Conf(i % 2 ? R"({"password_length":40,"username_template":"t_{{random 9}}"})"
                   : R"({"password_length":20,"username_template":"v_d_r_{{random 9}}"})")));
  }
  // The threads hold references to `p` and `stop`, so they must be told to stop and be joined
  // before those locals go away.
  stop = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace oracle
