/*
 * Exercises the error rewriting directly, then the forwarding around it. The sanitize tests pass a
 * null database, which is enough because that method never uses it. The last test wraps a
 * RecordingDatabase and inspects the calls that reached it. An optional counter in the secrets
 * function shows how often the secrets were read, which the results alone could not tell.
 */
#include "dbplugin/databasemiddleware.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dbplugin/testing/recording_database.h"
#include "helper/urlutil/url.h"

namespace plugindb {
namespace {

using plugindb::testing::RecordingDatabase;

// An error kind that lists the errors it wraps, like a multi-error.
class ListError : public fault::ErrorValue {
 public:
  // The text mentions none of the wrapped errors, so a URL error inside can be found only by
  // walking WrappedErrors, not by looking at the message.
  explicit ListError(std::vector<fault::Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override { return "several errors"; }
  std::optional<std::vector<fault::Error>> WrappedErrors() const override { return errs_; }

 private:
  std::vector<fault::Error> errs_;
};

// The text holds a control byte and a byte that is not valid UTF-8, so comparing it afterwards
// shows that unrelated bytes survive the rewrite.
class KindError : public fault::ErrorValue {
 public:
  std::string Text() const override { return "backend: p@ss\x01 \xff end"; }
};

fault::Error URLParseError() {
  // "%zz" is not a valid percent escape, which makes the parse fail.
  auto parsed = urlutil::Parse("oracle://system:s3cret@db%zz:1521/x");
  EXPECT_FALSE(parsed.ok());
  return parsed.error();
}

// The map is copied into the function, but the counter is held by pointer and must outlive it.
SecretsFn Secrets(const std::map<std::string, std::string>& m, std::atomic<int>* calls = nullptr) {
  return [m, calls] {
    if (calls) ++*calls;
    return m;
  };
}

TEST(SanitizeTest, ReplacesEveryOccurrenceOfTheSecret) {
  DatabaseErrorSanitizerMiddleware mw(nullptr, Secrets({{"s3cret", "[password]"}}));
  auto in = fault::Wrapf("login failed: {{err}}", fault::New("user system/s3cret denied (s3cret)"));
  auto out = mw.sanitize(in);
  EXPECT_EQ(out.Text(), "login failed: user system/[password] denied ([password])");
  EXPECT_NE(fault::As<fault::PlainError>(out), nullptr);

  // A non-empty secret that does not occur still makes the error a plain text error.
  auto kind = fault::Make<KindError>();
  out = mw.sanitize(kind);
  EXPECT_EQ(out.Text(), kind.Text());
  EXPECT_EQ(fault::As<KindError>(out), nullptr);
}

TEST(SanitizeTest, EveryFormOfTheSecretGoes) {
  DatabaseErrorSanitizerMiddleware mw(nullptr, Secrets({{"s3cret/x", "[password]"}}));
  // One secret in several spellings: in capitals, with its slash as %2F, and with the slash
  // written as the four characters \x2f, which the C++ literal spells with a doubled backslash.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"ORA-01918: user 'S3CRET/X' does not exist", "ORA-01918: user '[password]' does not exist"},
      {"oracle://system:s3cret%2Fx@db refused", "oracle://system:[password]@db refused"},
      {"value \"s3cret\\/x\" refused", "value \"s3cret\\/x\" refused"},
      {"value \"s3cret\\x2fx\" refused", "value \"[password]\" refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mw.sanitize(fault::New(c.text)).Text(), c.want);
  }
}

TEST(SanitizeTest, EmptySecretLeavesTheErrorAsItWas) {
  std::atomic<int> calls = 0;
  DatabaseErrorSanitizerMiddleware mw(nullptr, Secrets({{"", "[password]"}}, &calls));
  auto kind = fault::Make<KindError>();
  auto out = mw.sanitize(kind);
  EXPECT_EQ(out, kind);  // the same value: byte for byte, with its kind
  // The function is still called once, since only its answer shows that the secret is empty.
  EXPECT_EQ(calls, 1);

  DatabaseErrorSanitizerMiddleware no_fn(nullptr, nullptr);
  EXPECT_EQ(no_fn.sanitize(kind), kind);
  EXPECT_FALSE(no_fn.sanitize({}));
}

TEST(SanitizeTest, URLParsingErrorAtAnyDepthWins) {
  auto url = URLParseError();
  // Guards the test itself: if the parse error did not quote the password, the checks below would
  // prove little.
  ASSERT_NE(url.Text().find("s3cret"), std::string::npos);
  struct Case {
    const char* name;
    fault::Error err;
  } cases[] = {
      {"bare", url},
      {"wrapped", fault::Wrapf("error verifying connection: {{err}}", url)},
      {"deep", fault::Wrapf("outer: {{err}}", fault::Wrapf("middle {{err}}", url))},
      {"in a list", fault::Make<ListError>(std::vector<fault::Error>{
                        fault::New("first"), fault::Wrapf("x: {{err}}", url)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each error is tried without and with a secrets function. The fixed text must come out both
    // times, so the URL rule wins over replacing the password by its label.
    for (const SecretsFn& fn : {SecretsFn(), Secrets({{"s3cret", "[password]"}})}) {
      DatabaseErrorSanitizerMiddleware mw(nullptr, fn);
      EXPECT_EQ(mw.sanitize(c.err).Text(), "unable to parse connection url");
    }
  }
}

TEST(MiddlewareTest, ForwardsCallsAndSanitizesOnlyErrors) {
  auto db = std::make_shared<RecordingDatabase>();
  std::atomic<int> calls = 0;
  DatabaseErrorSanitizerMiddleware mw(db, Secrets({{"pw", "[password]"}}, &calls));
  auto creds = mw.CreateUser(callctx::Context::Background(), Statements{"c"},
                             UsernameConfig{"d", "r"}, timeutil::Time::FromUnix(9));
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->username, "u-d");
  EXPECT_EQ(creds->password, "p-r");
  EXPECT_EQ(calls, 0);  // success: the secrets are not even read

  // The recorder fails an operation when an error is stored under its name.
  db->errors["RevokeUser"] = fault::New("drop pw failed");
  EXPECT_EQ(mw.RevokeUser(callctx::Context::Background(), {}, "u").Text(),
            "drop [password] failed");
  EXPECT_EQ(calls, 1);

  // Initialize reaches the wrapped backend's Init, never its Initialize.
  db->errors["Init"] = fault::New("init pw");
  auto cfg = configmap::FromJson({{"k", 1}});
  EXPECT_EQ(mw.Initialize(callctx::Context::Background(), cfg, true).Text(), "init [password]");
  auto recorded = db->Calls();
  // CreateUser, RevokeUser and Init make three calls. The size is asserted first because the lines
  // below index the third, and its name shows which method Initialize reached.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].op, "Init");
  EXPECT_TRUE(recorded[2].verify_connection);
  // Compares the contents of the maps, so the configuration must arrive unchanged although the
  // call failed.
  EXPECT_EQ(*recorded[2].config, *cfg);
}

}  // namespace
}  // namespace plugindb
