/*
 * Pins down which configurations are accepted, refused or merely warned about, and the exact
 * wording of the messages. Tables of small JSON maps run through `CheckConfig` and `ConfigError`,
 * and one test captures the log line of `WarnUnknownKeys` in memory. The rest test `EditDistance`
 * on its own, the spacing of the names in the key table, and the agreement of that table with the
 * README, which is read from disk.
 */
#include "oracle/config_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "helper/iox/writer.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"

namespace oracle {
namespace {

using nlohmann::json;

// Takes a map through the check and the error in one go, so a case covers the finding and its
// final wording together. Unknown names are dropped here; tests that care about them call
// `CheckConfig` themselves.
std::string Problems(const json& conf) {
  return ConfigError(CheckConfig(configmap::FromJson(conf)).problems).Text();
}

// Each map has exactly one thing wrong, so the expected texts use the form for a single problem.
// Whole messages are compared, so a change of wording in config_check.cc has to be made here too.
TEST(ConfigCheckTest, EachBadValueIsNamedWithWhatWasExpected) {
  struct Case {
    json conf;
    std::string error;
  };
  // Repeats the wording of `kDurationForms`, which is local to config_check.cc and cannot be named
  // here.
  const std::string duration = "a duration such as 30s or 1h, or whole seconds";
  // Nested braces of a name and a value build a JSON object with one key; `json::array` and
  // `json::object` spell the kind out where the kind is the point. Several values sit just past a
  // border: 7 where 8 is the least, -1 where 0 is, and 30.5, which is within its range but not
  // whole.
  const Case cases[] = {
      {{{"max_open_connections", 2.5}},
       "invalid configuration: max_open_connections = 2.5: expected a whole number"},
      {{{"max_idle_connections", "many"}},
       "invalid configuration: max_idle_connections = \"many\": expected a whole number"},
      {{{"max_open_connections", true}},
       "invalid configuration: max_open_connections = true: expected a whole number"},
      {{{"password_length", 7}},
       "invalid configuration: password_length = 7: expected a whole number from 8 to 128"},
      {{{"password_min_digits", -1}},
       "invalid configuration: password_min_digits = -1: expected a whole number from 0 to 128"},
      {{{"username_max_length", 30.5}},
       "invalid configuration: username_max_length = 30.5: expected a whole number from 30 to "
       "128"},
      {{{"revocation_timeout", "forever"}},
       "invalid configuration: revocation_timeout = \"forever\": expected " + duration +
           ", longer than zero"},
      {{{"revocation_timeout", 0}},
       "invalid configuration: revocation_timeout = 0: expected " + duration +
           ", longer than zero"},
      {{{"revocation_timeout", "-5s"}},
       "invalid configuration: revocation_timeout = \"-5s\": expected " + duration +
           ", longer than zero"},
      {{{"revocation_timeout", 2.5}},
       "invalid configuration: revocation_timeout = 2.5: expected " + duration +
           ", longer than zero (write a fraction of a second as text, such as \"2.5s\")"},
      {{{"max_connection_lifetime", -1}},
       "invalid configuration: max_connection_lifetime = -1: expected " + duration +
           ", zero or longer"},
      {{{"ping_interval", json::array({"1s"})}},
       "invalid configuration: ping_interval = [\"1s\"]: expected " + duration +
           ", zero or longer"},
      {{{"disconnect_sessions", "maybe"}},
       "invalid configuration: disconnect_sessions = \"maybe\": expected true or false"},
      {{{"verify_privileges", "sometimes"}},
       "invalid configuration: verify_privileges = \"sometimes\": expected one of warn, error, "
       "off"},
      {{{"username", json::object()}}, "invalid configuration: username = {}: expected a text"},
      // A secret is never shown, not even when it is the wrong kind.
      {{{"password", json::array({"s3cret"})}},
       "invalid configuration: password = (an array, not shown): expected a text"},
      {{{"connection_url", json::object({{"u", "a/s3cret@db"}})}},
       "invalid configuration: connection_url = (an object, not shown): expected a text"},
      // Misspellings, case ignored, are refused.
      {{{"max_open_conections", 4}},
       "invalid configuration: unknown key max_open_conections (did you mean "
       "max_open_connections?)"},
      {{{"Revocation_Timout", "5s"}},
       "invalid configuration: unknown key Revocation_Timout (did you mean revocation_timeout?)"},
      {{{"pasword", "x"}}, "invalid configuration: unknown key pasword (did you mean password?)"},
      {{{"usernmae", "x"}}, "invalid configuration: unknown key usernmae (did you mean username?)"},
      {{{"expiry_failsafe_grase", "1h"}},
       "invalid configuration: unknown key expiry_failsafe_grase (did you mean "
       "expiry_failsafe_grace?)"},
      {{{"kill_statment", "x"}},
       "invalid configuration: unknown key kill_statment (did you mean kill_statement?)"},
      {{{"revocation timeout\n", 1}},
       "invalid configuration: unknown key \"revocation timeout\\n\" (did you mean "
       "revocation_timeout?)"},
      {json::array({1}),
       "invalid configuration: the configuration is an array, not an object "
       "of keys"},
  };
  for (const Case& c : cases) {
    // Names the map in a failure message, as the cases share the same comparison.
    SCOPED_TRACE(c.conf.dump());
    EXPECT_EQ(Problems(c.conf), c.error);
  }
}

// The numbers 128.0 and "30" sit on the inclusive ends of their ranges, and 0 is good for the two
// keys that take a duration of zero or longer. The upper-case key shows that names match whatever
// their case.
TEST(ConfigCheckTest, GoodValuesInEveryAcceptedForm) {
  const json good[] = {
      {{"revocation_timeout", 5}},
      {{"revocation_timeout", 5.0}},
      {{"revocation_timeout", "5"}},
      {{"revocation_timeout", "+5"}},
      {{"revocation_timeout", "2.5s"}},
      {{"revocation_timeout", "1m30s"}},
      {{"REVOCATION_TIMEOUT", "500ms"}},
      {{"max_connection_lifetime", 0}},
      {{"ping_interval", "0s"}},
      {{"max_open_connections", 4.0}},
      {{"max_open_connections", -1}},  // no limit
      {{"max_idle_connections", "3"}},
      {{"password_length", 128.0}},
      {{"username_max_length", "30"}},
      {{"disconnect_sessions", 0}},
      {{"split_statements", "t"}},
      {{"verify_privileges", "ERROR"}},
      {{"username", 42}},  // taken as the text "42"
      // Null keeps the current value, whatever the key takes.
      {{"revocation_timeout", nullptr}, {"max_open_connections", nullptr}},
      {{"expiry_failsafe", json::array()}},  // checked where it is decoded
  };
  for (const json& conf : good) {
    SCOPED_TRACE(conf.dump());
    const ConfigFindings f = CheckConfig(configmap::FromJson(conf));
    EXPECT_TRUE(f.problems.empty()) << ConfigError(f.problems).Text();
    // Without this, a key misspelt badly enough in the table above would pass as merely unknown
    // and its value would go unchecked.
    EXPECT_TRUE(f.unknown.empty());
  }
  EXPECT_TRUE(CheckConfig(nullptr).problems.empty());
}

// Six keys give four problems and one unknown name: `connection_url` is good, and "tags" is too
// far from any known key to be a typo. The "max_open_conections" entry is written before
// `max_idle_connections` but reported after it, since a JSON object iterates in sorted order.
TEST(ConfigCheckTest, EveryProblemInOneErrorInKeyOrder) {
  const ConfigFindings f = CheckConfig(configmap::FromJson({
      {"connection_url", "system/manager@db"},
      {"max_open_conections", 4},
      {"max_idle_connections", 2.5},
      {"revocation_timeout", "forever"},
      {"split_statements", "sometimes"},
      {"tags", "far from every key"},
  }));
  EXPECT_EQ(ConfigError(f.problems).Text(),
            "invalid configuration, 4 problems:\n"
            "* max_idle_connections = 2.5: expected a whole number\n"
            "* unknown key max_open_conections (did you mean max_open_connections?)\n"
            "* revocation_timeout = \"forever\": expected a duration such as 30s or 1h, or "
            "whole seconds, longer than zero\n"
            "* split_statements = \"sometimes\": expected true or false");
  EXPECT_EQ(f.unknown, std::vector<std::string>{"tags"});
  // The error made from an empty list tests as false, so callers can use it directly as a
  // condition.
  EXPECT_FALSE(ConfigError({}));
}

// "user" needs four more letters to become `username`, and "connection" four to become
// `connection_url`; both are beyond the limit of two, so they are listed and not refused.
TEST(ConfigCheckTest, KeysFarFromEveryKnownOneAreOnlyNamed) {
  const ConfigFindings f = CheckConfig(configmap::FromJson(
      {{"plugin_name", "x"}, {"connection", "y"}, {"user", "z"}, {"split", true}}));
  EXPECT_TRUE(f.problems.empty()) << ConfigError(f.problems).Text();
  // Sorted, unlike the map as written above.
  EXPECT_EQ(f.unknown, (std::vector<std::string>{"connection", "plugin_name", "split", "user"}));

  auto out = std::make_shared<iox::StringWriter>();
  logging::LoggerOptions opts;
  opts.Output = out;
  // JSON output lets the checks below read each field by name instead of matching a formatted
  // line.
  opts.JSONFormat = true;
  WarnUnknownKeys(*logging::New(opts), f.unknown);
  const json line = json::parse(out->Contents());
  EXPECT_EQ(line["@level"], "warn");
  EXPECT_EQ(line["@message"], "unknown configuration keys ignored");
  EXPECT_EQ(line["keys"], "connection, plugin_name, split, user");
  const std::string known = line["known"];
  for (const KnownKey& key : KnownKeys()) {
    EXPECT_NE(known.find(std::string(key.name)), std::string::npos) << key.name;
  }

  // Clears the first record, so that empty contents afterwards prove that an empty list logs
  // nothing.
  out->Reset();
  WarnUnknownKeys(*logging::New(opts), {});
  EXPECT_EQ(out->Contents(), "");
}

// "passwd" lacks two letters of "password", so it costs 2; "kitten" becomes "sitting" by two
// replacements and one insertion, so 3. The empty texts exercise the first row and the first
// column of the table.
TEST(ConfigCheckTest, EditDistanceCountsEachEditOnceAndIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"password", "password", 0},
      {"PassWord", "password", 0},
      {"pasword", "password", 1},
      {"passwrod", "password", 1},  // neighbours swapped
      {"passwd", "password", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    // An insertion in one direction is a deletion in the other, so the distance has to be the same
    // both ways round.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want);
  }
}

// The 2 below repeats `kTypoDistance`, which is local to config_check.cc, so the two must change
// together. `password_min_upper` and `password_min_lower` are three replacements apart and just
// pass; a new key closer than that to an existing one fails here.
TEST(ConfigCheckTest, KnownKeysAreListedOnceAndNoneIsATypoOfAnother) {
  std::set<std::string> seen;
  for (const KnownKey& a : KnownKeys()) {
    // The second part of the insert's result is false when the name was already there, which is
    // how a duplicate shows.
    EXPECT_TRUE(seen.insert(std::string(a.name)).second) << a.name;
    for (const KnownKey& b : KnownKeys()) {
      // Compares addresses, not names, so that two entries with the same name are still measured
      // against each other and fail.
      if (&a == &b) continue;
      EXPECT_GT(EditDistance(a.name, b.name), 2) << a.name << " / " << b.name;
    }
  }
}

// The README's table of keys names exactly the known keys (those whose values another part
// checks may still be missing from it).
TEST(ConfigCheckTest, TheReadmeTableListsTheKnownKeys) {
  std::ifstream in(TDP_README_PATH);
  // An assertion that ends the test, since with no text every later check would only fail for the
  // same reason.
  ASSERT_TRUE(in) << TDP_README_PATH;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t start = readme.find("### Configuration keys (`Init`)");
  ASSERT_NE(start, std::string::npos);
  // Searching from one past the start finds the next heading, not this one. If none follows, `end`
  // is `npos`, and `substr` simply stops at the end of the text.
  const size_t end = readme.find("\n#", start + 1);
  std::istringstream section(readme.substr(start, end - start));
  std::set<std::string> documented;
  const std::regex name("`([a-z_]+)`");
  for (std::string line; std::getline(section, line);) {
    // Keeps only table rows whose first cell opens with a backtick, which leaves out prose and the
    // table's own header and rule lines.
    if (line.rfind("| `", 0) != 0) continue;
    // Only the first cell counts, so names in backticks in a description are not taken for keys.
    // It is a named variable because the regex iterators below point into it.
    const std::string first = line.substr(0, line.find(" |", 2));
    // A cell may name several keys, so each match is collected.
    for (auto it = std::sregex_iterator(first.begin(), first.end(), name);
         it != std::sregex_iterator(); ++it) {
      documented.insert((*it)[1]);
    }
  }
  std::set<std::string> known;
  for (const KnownKey& key : KnownKeys()) {
    known.insert(std::string(key.name));
    // Only this direction has the exception for `kOther`; such a key still goes into `known`, so a
    // README row for it is accepted below.
    if (key.kind != ValueKind::kOther) {
      EXPECT_TRUE(documented.count(std::string(key.name))) << key.name << " is not in the README";
    }
  }
  for (const std::string& key : documented) {
    EXPECT_TRUE(known.count(key)) << key << " is in the README but not a known key";
  }
}

}  // namespace
}  // namespace oracle
