// User-name templates: what Parse refuses, and that every name is an identifier Oracle accepts
// unquoted, whatever the display and role names hold.
#include "oracle/username_template.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/ascii.h"
#include "oracle/reserved_words.h"

namespace oracle {
namespace {

// Ten digits, the same width as the current clock's seconds that Parse counts. A time of another
// width would change the room left for names in the expected values below.
constexpr int64_t kTime = 1940922300;

// A name Oracle takes unquoted, as the plugin writes it: a lower-case letter first, then
// lower-case letters, digits, "_", "$" and "#", at most `max` bytes.
::testing::AssertionResult ValidName(const std::string& name, size_t max) {
  // The length is tested first because the next check reads name[0].
  if (name.empty() || name.size() > max) {
    return ::testing::AssertionFailure() << "length " << name.size() << ": " << name;
  }
  if (!(name[0] >= 'a' && name[0] <= 'z')) {
    return ::testing::AssertionFailure() << "first byte: " << name;
  }
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
    if (!ok) return ::testing::AssertionFailure() << "byte " << int(c) << ": " << name;
  }
  return ::testing::AssertionSuccess();
}

// True for an empty string, which lets rows without a random part share the same check.
bool LowerAlnum(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// For templates that are expected to parse. The default maximum of 30 applies wherever a test does
// not give its own.
UsernameTemplate Parsed(const std::string& text, int max = 30) {
  auto t = UsernameTemplate::Parse(text, max);
  EXPECT_TRUE(t.ok()) << text << ": " << t.error().Text();
  return std::move(t).value();
}

TEST(OracleIdentifierBytesTest, KeepsWhatOracleTakesUnquoted) {
  // Each input byte gives one output byte. The two bytes of the multi-byte letter become two
  // underscores, and the embedded NUL becomes one; that row passes an explicit length because a
  // plain literal would stop at the NUL.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"C##App_1", "c##app_1"},
      {"a$b#c", "a$b#c"},
      {"O'Brien \"x\"; DROP", "o_brien__x___drop"},
      {"\xC3\x84x", "__x"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there-.@/", "tab_here____"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OracleIdentifierBytes(c.in), c.out);
  }
}

TEST(UsernameTemplateTest, ParseRefusals) {
  const struct {
    std::string text;
    int max;
    std::string error;
  } cases[] = {
      {"", 30, "username_template is empty"},
      {"app_{{user}}", 30,
       "username_template has an unknown field \"{{user}}\"; the fields are {{display_name}}, "
       "{{role_name}}, {{random N}} and {{unix_time}}"},
      {"app_{{}}", 30,
       "username_template has an unknown field \"{{}}\"; the fields are {{display_name}}, "
       "{{role_name}}, {{random N}} and {{unix_time}}"},
      {"app_{{Display_Name}}", 30,
       "username_template has an unknown field \"{{Display_Name}}\"; the fields are "
       "{{display_name}}, {{role_name}}, {{random N}} and {{unix_time}}"},
      {"app_{{display_name", 30, "username_template has a \"{{\" without a closing \"}}\""},
      {"app_{{random}}", 30,
       "username_template: \"{{random}}\" needs a count of random characters from 1 to 128, as "
       "in {{random 8}}"},
      {"app_{{random 0}}", 30,
       "username_template: \"{{random 0}}\" needs a count of random characters from 1 to 128, as "
       "in {{random 8}}"},
      {"app_{{random 129}}", 200,
       "username_template: \"{{random 129}}\" needs a count of random characters from 1 to 128, "
       "as in {{random 8}}"},
      {"app_{{random -3}}", 30,
       "username_template: \"{{random -3}}\" needs a count of random characters from 1 to 128, as "
       "in {{random 8}}"},
      {"app_{{random 8 9}}", 30,
       "username_template: \"{{random 8 9}}\" needs a count of random characters from 1 to 128, "
       "as in {{random 8}}"},
      {"_app{{random 8}}", 30,
       "username_template must begin with a letter, {{display_name}}, {{role_name}} or "
       "{{random N}}: an unquoted Oracle name begins with a letter"},
      {"1app{{random 8}}", 30,
       "username_template must begin with a letter, {{display_name}}, {{role_name}} or "
       "{{random N}}: an unquoted Oracle name begins with a letter"},
      {"\xC3\xA9t\xC3\xA9{{random 8}}", 30,
       "username_template must begin with a letter, {{display_name}}, {{role_name}} or "
       "{{random N}}: an unquoted Oracle name begins with a letter"},
      {"{{unix_time}}_{{random 8}}", 30,
       "username_template must begin with a letter, {{display_name}}, {{role_name}} or "
       "{{random N}}: an unquoted Oracle name begins with a letter"},
      {"abcdefghij{{random 21}}", 30,
       "username_template needs 31 bytes for its literal text, random characters and time, more "
       "than username_max_length 30"},
      // The room a leading "v" may take counts.
      {"{{role_name}}{{random 30}}", 30,
       "username_template needs 31 bytes for its literal text, random characters and time, more "
       "than username_max_length 30"},
      {"a_{{random 8}}_{{unix_time}}_{{random 9}}", 30,
       "username_template needs 31 bytes for its literal text, random characters and time, more "
       "than username_max_length 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = UsernameTemplate::Parse(c.text, c.max);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.error);
  }
  // At the limit, and with blanks inside the braces.
  EXPECT_TRUE(UsernameTemplate::Parse("abcdefghij{{random 20}}", 30).ok());
  EXPECT_TRUE(UsernameTemplate::Parse("{{role_name}}{{random 29}}", 30).ok());
  EXPECT_TRUE(UsernameTemplate::Parse("a{{ random  8 }}{{ unix_time}}", 30).ok());
  EXPECT_TRUE(UsernameTemplate::Parse("{{random 128}}", 128).ok());
  // A huge field is quoted in part only.
  auto huge = UsernameTemplate::Parse("a{{" + std::string(100000, 'x') + "}}", 30);
  ASSERT_FALSE(huge.ok());
  EXPECT_LT(huge.error().Text().size(), 1300u);
  EXPECT_NE(huge.error().Text().find("[cut: "), std::string::npos) << huge.error().Text();
}

// Each field, literal text (made safe), "C##" and the time.
TEST(UsernameTemplateTest, FieldsAndLiterals) {
  // The capitals, the hyphen and the dot must be mapped: these become "token_al" and "read_only".
  const plugindb::UsernameConfig config{"Token-Al", "Read.Only"};
  // Each expected name is split around its random part, whose characters cannot be predicted. All
  // names stay under 30 bytes, so nothing is cut: the first is 14 + 8 = 22.
  const struct {
    std::string text;
    std::string prefix;  // before the random part
    size_t random;
    std::string suffix;  // after it
  } cases[] = {
      {"app_{{role_name}}_{{random 8}}", "app_read_only_", 8, ""},
      {"{{role_name}}_{{display_name}}_{{random 4}}", "read_only_token_al_", 4, ""},
      {"C##{{role_name}}_{{random 6}}", "c##read_only_", 6, ""},
      {"team-A.{{random 5}}_{{unix_time}}", "team_a_", 5, "_1940922300"},
      {"x{{random 3}}y$#", "x", 3, "y$#"},
      {"u{{unix_time}}", "u1940922300", 0, ""},
      {"app_{{display_name}}", "app_token_al", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UsernameTemplate t = Parsed(c.text);
    auto name = t.Generate(config, kTime);
    ASSERT_TRUE(name.ok()) << name.error().Text();
    EXPECT_TRUE(ValidName(*name, 30));
    // This must hold before the slices below: substr throws when its start lies past the end of
    // the name.
    ASSERT_EQ(name->size(), c.prefix.size() + c.random + c.suffix.size()) << *name;
    EXPECT_EQ(name->substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(LowerAlnum(name->substr(c.prefix.size(), c.random))) << *name;
    EXPECT_EQ(name->substr(c.prefix.size() + c.random), c.suffix);
  }
  // The random part differs between names.
  const UsernameTemplate t = Parsed("app_{{random 12}}");
  // These calls use the overload that reads the clock. The layout has no time field, so a
  // difference can come from the random characters alone, and with twelve of them a chance match
  // is negligible.
  EXPECT_NE(*t.Generate(config), *t.Generate(config));
}

TEST(UsernameTemplateTest, HostileNamesGiveOnlyValidIdentifiers) {
  // These values cover quotes, blanks, SQL text, control characters, broken multi-byte text,
  // starts that are not letters, an empty name and one longer than either maximum used below.
  const std::string hostile[] = {
      "",
      "O'Brien",
      "\"quoted\"",
      "a b\tc\nd",
      "x; DROP USER system CASCADE; --",
      "\xC3\x84\xC3\x96\xC3\x9C\xE6\x97\xA5\xE6\x9C\xAC",  // multi-byte text
      "\xE6\x97",                                          // a character cut in two
      "9lives",
      "$$##",
      std::string("nul\0byte", 8),
      std::string(500, 'Z'),
      "/*comment*/ 'quote' \\ % @ ?",
  };
  // Three of the layouts begin with a name field and so exercise the leading "v"; the bare
  // {{display_name}} with an empty name gives just "v". The fourth has 23 fixed bytes (4 + 1 + 1 +
  // 6 + 1 + 10), which leaves 7 for both names together.
  const struct {
    std::string text;
    int max;
  } templates[] = {
      {"{{display_name}}_{{random 8}}", 30},
      {"{{role_name}}{{display_name}}{{random 4}}", 30},
      {"{{display_name}}", 30},
      {"app_{{display_name}}_{{role_name}}_{{random 6}}_{{unix_time}}", 30},
      {"C##{{display_name}}_{{random 8}}", 128},
      {"{{random 1}}{{display_name}}", 30},
  };
  for (const auto& t : templates) {
    const UsernameTemplate tpl = Parsed(t.text, t.max);
    for (const std::string& display : hostile) {
      // Pairing each display name with each role name covers the cases where one is empty and the
      // other must be cut, or where both compete for the room: 144 pairs per layout.
      for (const std::string& role : hostile) {
        SCOPED_TRACE(t.text + " / " + display + " / " + role);
        // The braces fill the configuration in order, display name first and role name second.
        auto name = tpl.Generate({display, role}, kTime);
        ASSERT_TRUE(name.ok()) << name.error().Text();
        ASSERT_TRUE(ValidName(*name, static_cast<size_t>(t.max)));
      }
    }
  }
}

// A name at the start that cannot begin the name gets a leading "v"; a random part at the start
// begins with a letter.
TEST(UsernameTemplateTest, TheFirstCharacterIsALetter) {
  // What counts is the first byte of the filled name, not of the first field. With both names
  // empty, a following "x" can begin the name and no "v" is added, while a following "_" cannot.
  // The accented letter turns into two underscores and so needs the "v" as well.
  const struct {
    std::string text, display, want_prefix;
  } cases[] = {
      {"{{display_name}}_x", "9lives", "v9lives_x"},
      {"{{display_name}}_x", "", "v_x"},
      {"{{display_name}}_x", "\xC3\xA9mile", "v__mile_x"},
      {"{{display_name}}_x", "Emile", "emile_x"},
      {"{{display_name}}{{role_name}}x", "", "x"},
      {"{{display_name}}{{role_name}}_x", "", "v_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.display);
    // The role is empty in all rows, so the layouts with {{role_name}} test two empty fields in a
    // row.
    auto name = Parsed(c.text).Generate({c.display, ""}, kTime);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, c.want_prefix);
  }
  const UsernameTemplate random_first = Parsed("{{random 2}}");
  // Repetition is needed because the draw is random. If the first character came from the full
  // set, about one name in six would begin with a digit, and 500 tries would almost surely show
  // it.
  for (int i = 0; i < 500; ++i) {
    auto name = random_first.Generate({}, kTime);
    ASSERT_TRUE(name.ok());
    ASSERT_EQ(name->size(), 2u);
    ASSERT_TRUE(ValidName(*name, 2)) << *name;
  }
}

// Over the maximum, the display and role names give way; literal text, random characters and
// time stay whole.
TEST(UsernameTemplateTest, LongNamesAreCutInTheNameFields) {
  // In the 128-byte row, 1 literal and 8 random bytes leave 119 for the name. In the last row the
  // fixed text takes 20 bytes and the name begins with "_", so "v" is added and 9 bytes remain:
  // the "_" and eight of the letters.
  const struct {
    std::string text;
    int max;
    std::string display, role, want;  // "R" marks the random characters
  } cases[] = {
      // 2 literal + 8 random leave 20 bytes: the role keeps 5, the display the other 15.
      {"{{display_name}}_{{role_name}}_{{random 8}}", 30, std::string(40, 'd'), "rrrrr",
       std::string(15, 'd') + "_rrrrr_RRRRRRRR"},
      // Both long: 10 each.
      {"{{display_name}}_{{role_name}}_{{random 8}}", 30, std::string(40, 'd'),
       std::string(40, 'r'), std::string(10, 'd') + "_" + std::string(10, 'r') + "_RRRRRRRR"},
      // An odd byte left goes to the earlier field.
      {"{{display_name}}{{role_name}}_{{random 8}}", 30, std::string(40, 'd'), std::string(40, 'r'),
       std::string(11, 'd') + std::string(10, 'r') + "_RRRRRRRR"},
      // Room for 128 with long identifiers.
      {"{{display_name}}_{{random 8}}", 128, std::string(200, 'd'), "",
       std::string(119, 'd') + "_RRRRRRRR"},
      // A leading "v" takes its byte from the name field.
      {"{{display_name}}_{{random 8}}_{{unix_time}}", 30, "_" + std::string(40, 'd'), "",
       "v_" + std::string(8, 'd') + "_RRRRRRRR_1940922300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
    auto name = Parsed(c.text, c.max).Generate({c.display, c.role}, kTime);
    ASSERT_TRUE(name.ok());
    // Equal lengths are required before the loop, which indexes the generated name by positions of
    // the expected one.
    ASSERT_EQ(name->size(), c.want.size()) << *name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // A capital "R" cannot occur in a generated name, as mapping lower-cases letters, so it is
      // free to serve as the marker.
      if (c.want[i] == 'R') {
        EXPECT_TRUE(LowerAlnum(name->substr(i, 1))) << *name;
      } else {
        // The position is printed because a byte given to the wrong field shows up as a shift
        // partway through the name.
        EXPECT_EQ((*name)[i], c.want[i]) << *name << " at " << i;
      }
    }
  }
}

// A name Oracle reserves is never given: a template with a random part draws again, one without
// is refused, at Parse when it is literal text alone, else when it gives such a name.
TEST(UsernameTemplateTest, ReservedWordsAreNeverGiven) {
  const struct {
    std::string text;
    plugindb::UsernameConfig config;
    std::string error;  // of Generate
  } refused[] = {
      {"{{role_name}}", {"app", "user"}, "\"user\""},
      {"{{display_name}}", {"Table", "ro"}, "\"table\""},
      {"{{role_name}}{{display_name}}", {"date", "sys"}, "\"sysdate\""},
      {"ro{{role_name}}", {"app", "W"}, "\"row\""},
      {"{{display_name}}{{unix_time}}", {std::string(40, 'x'), ""}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto name = Parsed(c.text).Generate(c.config, kTime);
    if (c.error.empty()) {
      // Not every input of such a template gives a reserved word.
      ASSERT_TRUE(name.ok()) << name.error().Text();
      continue;
    }
    ASSERT_FALSE(name.ok()) << *name;
    EXPECT_EQ(name.error().Text(),
              "username_template gives " + c.error +
                  ", a word Oracle reserves, and has no {{random N}} field to draw another name");
  }
  for (const std::string literal : {"User", "SESSION", "uid"}) {
    SCOPED_TRACE(literal);
    auto t = UsernameTemplate::Parse(literal, 30);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), "username_template gives \"" + absl::AsciiStrToLower(literal) +
                                    "\", a word Oracle reserves, and has no {{random N}} field to "
                                    "draw another name");
  }
  // Two random characters give one of AS, BY, IN, IS, OF, ON, OR and TO about once in a
  // hundred draws: a draw that does is made again.
  const UsernameTemplate two = Parsed("{{random 2}}");
  for (int i = 0; i < 3000; ++i) {
    auto name = two.Generate({"a", "b"}, kTime);
    ASSERT_TRUE(name.ok()) << name.error().Text();
    ASSERT_FALSE(IsReservedWord(*name)) << *name;
  }
}

TEST(ReservedWordsTest, SqlReferenceListInAnyCase) {
  for (const char* word : {"user", "USER", "Table", "select", "sysdate", "rownum", "varchar2",
                           "access", "whenever", "mlslabel"}) {
    EXPECT_TRUE(IsReservedWord(word)) << word;
  }
  for (const char* word :
       {"", "v_user", "users", "password", "name", "c##user", "role", "ora", "column_values"}) {
    EXPECT_FALSE(IsReservedWord(word)) << word;
  }
}

}  // namespace
}  // namespace oracle
