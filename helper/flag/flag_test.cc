/*
 * Runs FlagSet over tables of argument lists and checks the bound variables, the leftover
 * arguments and the written output. Each case gets a fresh Holder, which bundles a set with its
 * targets and captures its output in a string, so no value carries over from one case to the next.
 */
#include "helper/flag/flag.h"

#include <gtest/gtest.h>

namespace flag {
namespace {

// The set keeps pointers to these members and its output lambda captures this, so a Holder has to
// stay where it was built; a copy's set would still write into the original.
struct Holder {
  std::string ca_cert, ca_path;
  bool insecure = false;
  std::string output;
  // Declared after output, so the string the lambda appends to already exists.
  FlagSet set{"tarvo plugin settings", [this](std::string_view s) { output.append(s); }};
  Holder() {
    set.StringVar(&ca_cert, "ca-cert", "", "");
    set.StringVar(&ca_path, "ca-path", "", "");
    set.BoolVar(&insecure, "tls-skip-verify", false, "");
  }
};

TEST(FlagTest, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string ca_cert;
    bool insecure;
    std::vector<std::string> rest;
  };
  // The last case shows that a string flag takes the next argument even when that names another
  // flag, leaving the boolean untouched.
  const Case cases[] = {
      {{}, "", false, {}},
      {{"-ca-cert", "/a"}, "/a", false, {}},
      {{"--ca-cert=/b"}, "/b", false, {}},
      {{"-ca-cert="}, "", false, {}},
      {{"-tls-skip-verify"}, "", true, {}},
      {{"--tls-skip-verify=false", "-ca-cert", "/c"}, "/c", false, {}},
      {{"-tls-skip-verify", "x", "-ca-cert", "/d"}, "", true, {"x", "-ca-cert", "/d"}},
      {{"path", "-ca-cert", "/e"}, "", false, {"path", "-ca-cert", "/e"}},
      {{"--", "-ca-cert", "/f"}, "", false, {"-ca-cert", "/f"}},
      {{"-", "-ca-cert", "/g"}, "", false, {"-", "-ca-cert", "/g"}},
      {{"-ca-cert", "-tls-skip-verify"}, "-tls-skip-verify", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Holder h;
    EXPECT_FALSE(h.set.Parse(c.args));
    EXPECT_EQ(h.ca_cert, c.ca_cert);
    EXPECT_EQ(h.insecure, c.insecure);
    EXPECT_EQ(h.set.Args(), c.rest);
    // Successful parsing writes nothing.
    EXPECT_EQ(h.output, "");
  }
}

TEST(FlagTest, ErrorsAreReportedWithUsageAndKeepEarlierValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Every case sets ca-path before the fault, so the checks below can tell that earlier values
  // survive. In the first case "-ca-cert" follows the fault and must stay unparsed.
  const Case cases[] = {
      {{"-ca-path", "/p", "-nope", "-ca-cert", "/a"}, "flag provided but not defined: -nope"},
      {{"-ca-path", "/p", "-ca-cert"}, "flag needs an argument: -ca-cert"},
      {{"-ca-path", "/p", "---x"}, "bad flag syntax: ---x"},
      {{"-ca-path", "/p", "-=x"}, "bad flag syntax: -=x"},
      {{"-ca-path", "/p", "-tls-skip-verify=yes"},
       "invalid boolean value \"yes\" for -tls-skip-verify: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Holder h;
    fault::Error err = h.set.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(h.ca_path, "/p");
    EXPECT_EQ(h.ca_cert, "");
    // rfind with position 0 can match only at the start, so this is a prefix test: first the
    // message, then the usage listing.
    EXPECT_EQ(h.output.rfind(c.error + "\nUsage of tarvo plugin settings:\n", 0), 0u) << h.output;
  }
}

TEST(FlagTest, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "--help"}) {
    Holder h;
    // Holder defines neither "h" nor "help", so the built-in help handling answers.
    EXPECT_EQ(h.set.Parse({arg}), ErrHelp);
    // The listing comes first, with no error message ahead of it.
    EXPECT_EQ(h.output.rfind("Usage of tarvo plugin settings:\n", 0), 0u);
    EXPECT_NE(h.output.find("  -ca-cert string\n"), std::string::npos);
    EXPECT_NE(h.output.find("  -tls-skip-verify\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace flag
