/*
 * Checks which command lines yield a TLS configuration and which environment values leave memory
 * unlocked. The flag tests send argument lists through one helper that returns the settings, the
 * parser's output and its error together, so a case can look at all three even when parsing
 * failed. The memory test changes the process environment and reads the kernel's own account of
 * locked memory besides the function's answer.
 */
#include "bootstrap/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/env.h"

namespace pluginutil {
namespace {

using ::testing::HasSubstr;

struct Parsed {
  std::optional<api::TLSConfig> tls;
  std::string output;
  fault::Error err;
};

// `meta` is declared before `fs` because the set writes into it while parsing. The settings are
// read whether or not Parse failed, which lets a case see the values stored before the fault.
Parsed ParseArgs(const std::vector<std::string>& args) {
  APIClientMeta meta;
  Parsed p;
  flag::FlagSet fs = meta.FlagSet([&](std::string_view s) { p.output += s; });
  p.err = fs.Parse(args);
  p.tls = meta.GetTLSConfig();
  return p;
}

TEST(APIClientMetaTest, TLSConfigOnlyWhenAFlagAsksForOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<api::TLSConfig> want;
    std::string error;  // substring of the parse error, empty for none
  };
  api::TLSConfig insecure_only;
  insecure_only.Insecure = true;
  api::TLSConfig all;
  all.CACert = "/ca.pem";
  all.CAPath = "/cas";
  all.ClientCert = "/c.pem";
  all.ClientKey = "/k.pem";
  all.Insecure = true;
  api::TLSConfig ca_only;
  ca_only.CACert = "/ca.pem";
  // In the cases that stop early a valid "-ca-cert /ca.pem" follows the stopping argument, so an
  // absent configuration proves that nothing after it was read.
  const std::vector<Case> cases = {
      {"no arguments", {}, std::nullopt, ""},
      {"skip verify alone", {"-tls-skip-verify"}, insecure_only, ""},
      {"skip verify false", {"--tls-skip-verify=false"}, std::nullopt, ""},
      {"empty ca-cert", {"-ca-cert="}, std::nullopt, ""},
      {"empty ca-cert as next argument", {"-ca-cert", ""}, std::nullopt, ""},
      {"every flag, both dash forms",
       {"--ca-cert", "/ca.pem", "-ca-path=/cas", "-client-cert", "/c.pem", "--client-key=/k.pem",
        "-tls-skip-verify=true"},
       all,
       ""},
      {"undefined flag stops parsing",
       {"-bogus", "-ca-cert", "/ca.pem"},
       std::nullopt,
       "flag provided but not defined: -bogus"},
      {"plain argument stops parsing", {"path", "-ca-cert", "/ca.pem"}, std::nullopt, ""},
      {"double dash stops parsing", {"--", "-ca-cert", "/ca.pem"}, std::nullopt, ""},
      {"values before a fault stay",
       {"-ca-cert", "/ca.pem", "-tls-skip-verify=maybe"},
       ca_only,
       "invalid boolean value \"maybe\" for -tls-skip-verify"},
      {"missing value", {"-ca-path"}, std::nullopt, "flag needs an argument: -ca-path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseArgs(c.args);
    // Successful parsing must also be silent; a failed one must put the same reason in the error
    // and in the output, followed by the usage listing.
    if (c.error.empty()) {
      EXPECT_FALSE(p.err) << p.err.Text();
      EXPECT_EQ(p.output, "");
    } else {
      ASSERT_TRUE(p.err);
      EXPECT_THAT(p.err.Text(), HasSubstr(c.error));
      EXPECT_THAT(p.output, HasSubstr(c.error));
      EXPECT_THAT(p.output, HasSubstr("Usage of tarvo plugin settings:"));
    }
    // Has to be an ASSERT: the comparisons below dereference `p.tls`, which is undefined when it
    // is empty.
    ASSERT_EQ(p.tls.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(p.tls->CACert, c.want->CACert);
      EXPECT_EQ(p.tls->CAPath, c.want->CAPath);
      EXPECT_EQ(p.tls->ClientCert, c.want->ClientCert);
      EXPECT_EQ(p.tls->ClientKey, c.want->ClientKey);
      // No flag sets the server name, so it stays empty even when every flag is given.
      EXPECT_EQ(p.tls->TLSServerName, "");
      EXPECT_EQ(p.tls->Insecure, c.want->Insecure);
    }
  }
}

TEST(APIClientMetaTest, HelpListsTheFiveFlags) {
  // "-h" is not among the bound flags: the parser answers with its listing and an error, and no
  // setting changes.
  Parsed p = ParseArgs({"-h"});
  EXPECT_TRUE(p.err);
  EXPECT_FALSE(p.tls);
  for (const char* name :
       {"-ca-cert", "-ca-path", "-client-cert", "-client-key", "-tls-skip-verify"}) {
    EXPECT_THAT(p.output, HasSubstr(name));
  }
}

// The locked size of this process, from /proc/self/status ("VmLck:  0 kB").
std::string LockedMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmLck:", 0) == 0) return line;
  }
  // An empty result cannot match the pattern the test expects, so a missing line fails the test
  // and does not pass as zero.
  return "";
}

// Each near miss, such as "True" or "true " with a trailing space, must return false and leave the
// locked size at 0 kB. The unset variable is tried last, after the loop has overwritten it each
// time.
TEST(OptionallyEnableMlockTest, OnlyExactlyTrueLocks) {
  // "true" itself is exercised on the plugin executable, where locking cannot disturb a test.
  for (const char* value : {"", "True", "TRUE", "1", "yes", "true "}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(setenv(PluginMlockEnabled, value, 1), 0);
    EXPECT_FALSE(OptionallyEnableMlock());
    EXPECT_THAT(LockedMemory(), ::testing::MatchesRegex("VmLck:[ \t]+0 kB"));
  }
  ASSERT_EQ(unsetenv(PluginMlockEnabled), 0);
  EXPECT_FALSE(OptionallyEnableMlock());
  EXPECT_STREQ(PluginMlockEnabled, "TARVO_PLUGIN_MLOCK_ENABLED");
}

}  // namespace
}  // namespace pluginutil
