// Root rotations that go wrong part way, against the Oracle stand-in: whatever happens, the map
// the caller ends up holding (the returned one on success, its own on failure) logs in, and so
// does the backend that ran the rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper/iox/writer.h"
#include "logging/log.h"
#include "oracle/oracle.h"
#include "oracle/testing/backend_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

constexpr const char* kChange = "ALTER USER {{username}} IDENTIFIED BY {{password}}";
// One statement (a JSON list keeps the block whole).
constexpr const char* kNote = R"(["BEGIN note('{{username}}'); END;"])";

class RotationTest : public testing::BackendTest {
 protected:
  void TearDown() override {
    ExpectLogHoldsNoPassword();
    BackendTest::TearDown();
    std::filesystem::remove(SideLogPath());
  }
  // The map the caller holds after a rotation given `given`: the returned one on success, else
  // its own, which must not have changed. A caller whose deadline had passed by the time the
  // call returned has given up (a remote caller has its own) and keeps its own.
  json Held(const fault::Result<configmap::ConfigMap>& r, const callctx::Context& call,
            const configmap::ConfigMap& given, const json& before) {
    const auto deadline = call.Deadline();
    const bool gave_up = call.Done() || (deadline && callctx::Clock::now() >= *deadline);
    if (r.ok() && !gave_up) return **r;
    if (!r.ok()) {
      EXPECT_EQ(*given, before) << "a failed rotation changed the stored map";
    }
    return before;
  }
  // A backend that has never seen the rotation logs in with `map`, and the database holds its
  // password.
  void ExpectFreshBackendLogsIn(const json& map) {
    EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], map["password"]);
    std::shared_ptr<Oracle> fresh = New();
    auto r = fresh->Init(ctx_, configmap::FromJson(map), true);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(fresh->Close());
  }
  // The backend that ran the rotation goes on working: it creates a user that logs in.
  void ExpectBackendStillWorks() {
    auto r = backend_->CreateUser(ctx_,
                                  {.Creation = {"CREATE USER {{name}} IDENTIFIED BY {{password}}"}},
                                  {"a", "b"}, timeutil::Time::FromUnix(1940922300));
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
  // The password the backend's producer holds now.
  std::string ProducerPassword() {
    auto secrets = SecretValues();
    EXPECT_EQ(secrets.size(), 1u);
    return secrets.empty() ? "" : secrets.begin()->first;
  }
  // A new backend, logging into `log_`, over a database whose root has its first password
  // again.
  void Fresh() {
    Edit([](json& doc) { doc["users"]["SYSTEM"]["password"] = "manager"; });
    backend_ = New(logger_);
  }
  // The lines logged at `level`.
  std::vector<json> Logged(const std::string& level) const {
    std::vector<json> out;
    std::istringstream in(log_->Contents());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded() && j["@level"] == level) out.push_back(std::move(j));
    }
    return out;
  }
  // No password the root ever had reaches a log line.
  void ExpectLogHoldsNoPassword() {
    std::set<std::string> passwords = {"manager"};
    std::vector<json> statements = SideLog();
    const json state = Read();  // kept: the loop reads into it
    for (const json& entry : state["log"]) statements.push_back(entry);
    for (const json& entry : statements) {
      if (!entry.contains("sql")) continue;
      const std::string sql = entry["sql"];
      for (size_t at = sql.find("IDENTIFIED BY "); at != std::string::npos;
           at = sql.find("IDENTIFIED BY ", at + 1)) {
        passwords.insert(sql.substr(at + 14, sql.find(' ', at + 14) - at - 14));
      }
    }
    const std::string text = log_->Contents();
    for (const std::string& p : passwords) {
      EXPECT_EQ(text.find(p), std::string::npos) << "a password reached the log: " << text;
    }
  }
  // Sends the stand-in's statements to the side log, which also shows every round trip.
  void UseSideLog() {
    Edit([&](json& doc) { doc["log_file"] = SideLogPath().string(); });
  }
  std::filesystem::path SideLogPath() const { return path_.string() + ".side"; }
  std::vector<json> SideLog() const {
    std::vector<json> lines;
    std::ifstream in(SideLogPath());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
  }
  // The logins the side log shows.
  int Logins() const {
    int n = 0;
    for (const json& j : SideLog()) n += j.value("call", "") == "OCISessionBegin";
    return n;
  }
  void SetFaults(const json& faults) {
    Edit([&](json& doc) { doc["faults"] = faults; });
  }
  static callctx::Context Within(callctx::CancelFunc* cancel, std::chrono::milliseconds d) {
    auto [ctx, c] = callctx::WithTimeout(callctx::Context::Background(), d);
    *cancel = c;
    return ctx;
  }

  const std::shared_ptr<iox::StringWriter> log_ = std::make_shared<iox::StringWriter>();
  const std::shared_ptr<logging::Logger> logger_ =
      logging::New({.Output = log_, .JSONFormat = true});
};

// A statement after the password change fails: the password has changed all the same, so the
// rotation hands the new one back.
TEST_F(RotationTest, FailureAfterThePasswordChangeHandsTheNewPasswordBack) {
  const struct {
    const char* what;
    json fault;
  } cases[] = {
      {"refused", {{"match", "note("}, {"error", "ORA-01031: insufficient privileges"}}},
      {"link lost",
       {{"match", "note("},
        {"error", "ORA-03113: end-of-file on communication channel"},
        {"ends", "link"}}},
      {"session killed",
       {{"match", "note("},
        {"error", "ORA-00028: your session has been killed"},
        {"ends", "session"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const configmap::ConfigMap conf = RootConfig();
    InitRoot(conf);
    const json before = *conf;
    SetFaults(json::array({c.fault}));
    auto r = backend_->RotateRootCredentials(ctx_, {kChange, kNote});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const json held = Held(r, ctx_, conf, before);
    // The failure is not lost: a warning names it and the account.
    const std::vector<json> warnings = Logged("warn");
    ASSERT_EQ(warnings.size(), 1u) << log_->Contents();
    EXPECT_EQ(warnings[0]["username"], "system");
    EXPECT_EQ(warnings[0]["failed"], "statement 2 of 2");
    EXPECT_EQ(warnings[0]["error"], c.fault["error"]);
    ExpectLogHoldsNoPassword();
    log_->Reset();
    EXPECT_NE(held["password"], "manager");
    EXPECT_EQ(ProducerPassword(), held["password"]);
    SetFaults(json::array());
    ExpectFreshBackendLogsIn(held);
    ExpectBackendStillWorks();
    ASSERT_FALSE(backend_->Close());
  }
}

// The password statement runs but its answer is lost with the link: the rotation finds the new
// password in force and hands it back, as it does when the caller changed it in several steps
// and the answer to the second one is lost.
TEST_F(RotationTest, LostAnswerToThePasswordChangeHandsTheNewPasswordBack) {
  const struct {
    const char* what;
    std::vector<std::string> statements;
    json fault;
  } cases[] = {
      {"the only statement", {}, {{"match", "ALTER USER"}, {"lost_reply", true}}},
      {"the second of two",
       {kChange, "ALTER USER {{username}} IDENTIFIED BY {{password}} ACCOUNT UNLOCK"},
       {{"match", "ALTER USER"}, {"lost_reply", true}, {"nth", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const configmap::ConfigMap conf = RootConfig();
    InitRoot(conf);
    const json before = *conf;
    SetFaults(json::array({c.fault}));
    auto r = backend_->RotateRootCredentials(ctx_, c.statements);
    SetFaults(json::array());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const json held = Held(r, ctx_, conf, before);
    EXPECT_NE(held["password"], "manager");
    EXPECT_EQ(ProducerPassword(), held["password"]);
    ExpectFreshBackendLogsIn(held);
    ExpectBackendStillWorks();
    ASSERT_FALSE(backend_->Close());
  }
}

// The caller's deadline passes while the password changes: the caller keeps its map, so the
// database must end up with the old password again.
TEST_F(RotationTest, DeadlineDuringThePasswordChangeSetsTheOldPasswordBack) {
  const struct {
    const char* what;
    int latency_ms;
    std::chrono::milliseconds deadline;
    std::vector<std::string> statements;
    json faults;
  } cases[] = {
      // Round trips of 400 ms: the statement, the commit, the end of the old pool's session.
      {"deadline in the statement", 400, std::chrono::milliseconds(200), {}, json::array()},
      {"deadline in the commit", 400, std::chrono::milliseconds(600), {}, json::array()},
      {"deadline while the old pool closes",
       400,
       std::chrono::milliseconds(1000),
       {},
       json::array()},
      {"hung statement after it",
       0,
       std::chrono::milliseconds(1000),
       {kChange, kNote},
       json::array({{{"match", "note("}, {"hang", true}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const configmap::ConfigMap conf = RootConfig();
    InitRoot(conf);
    const json before = *conf;
    Edit([&](json& doc) {
      doc["latency_ms"] = c.latency_ms;
      doc["faults"] = c.faults;
    });
    callctx::CancelFunc cancel;
    const callctx::Context call = Within(&cancel, c.deadline);
    auto r = backend_->RotateRootCredentials(call, c.statements);
    const json held = Held(r, call, conf, before);
    cancel();
    Edit([](json& doc) {
      doc["latency_ms"] = 0;
      doc["faults"] = json::array();
    });
    EXPECT_EQ(ProducerPassword(), held["password"]);
    ExpectFreshBackendLogsIn(held);
    ExpectBackendStillWorks();
    ASSERT_FALSE(backend_->Close());
  }
}

// The caller gave up, and the database refuses the old password back (the profile's reuse
// limit): the backend goes on with the new one and says so at error level; the caller's map no
// longer logs in until the next successful rotation.
TEST_F(RotationTest, RefusedSettingBackKeepsTheNewPasswordAndSaysSo) {
  Fresh();
  Edit([](json& doc) { doc["password_reuse"] = {{"max", 3}, {"time_days", "UNLIMITED"}}; });
  const configmap::ConfigMap conf = RootConfig();
  InitRoot(conf);
  const json before = *conf;
  SetFaults({{{"match", "note("}, {"hang", true}}});
  callctx::CancelFunc cancel;
  const callctx::Context call = Within(&cancel, std::chrono::milliseconds(1000));
  auto r = backend_->RotateRootCredentials(call, {kChange, kNote});
  cancel();
  SetFaults(json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("setting the old password back failed: ORA-28007"),
            std::string::npos)
      << r.error().Text();
  EXPECT_EQ(*conf, before);
  const std::string in_force = ProducerPassword();
  EXPECT_NE(in_force, "manager");
  EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], in_force);
  const std::vector<json> errors = Logged("error");
  ASSERT_EQ(errors.size(), 1u) << log_->Contents();
  EXPECT_EQ(errors[0]["username"], "system");
  EXPECT_EQ(errors[0]["error"], "ORA-28007: the password cannot be reused");
  ExpectBackendStillWorks();
  // The next rotation starts from the password in force and hands the caller a working map.
  auto again = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ExpectFreshBackendLogsIn(**again);
}

// A refusal of the password statement itself changes nothing and tries no login (each refused
// one counts towards the account's lock-out); a link lost before the statement ran is settled
// by two logins, the new password refused and the old one taken.
TEST_F(RotationTest, PasswordStatementThatDidNotRun) {
  const struct {
    const char* what;
    json fault;
    std::string error;
    int logins;
  } cases[] = {
      {"refused",
       {{"match", "ALTER USER"}, {"error", "ORA-01031: insufficient privileges"}},
       "rotation statement 1 of 1 (ALTER USER system IDENTIFIED BY [password]): ORA-01031: "
       "insufficient privileges",
       0},
      {"link lost",
       {{"match", "ALTER USER"},
        {"error", "ORA-03113: end-of-file on communication channel"},
        {"ends", "link"}},
       "the root password did not change: ORA-03113: end-of-file on communication channel",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const configmap::ConfigMap conf = RootConfig();
    InitRoot(conf);
    const json before = *conf;
    UseSideLog();
    std::filesystem::remove(SideLogPath());
    SetFaults(json::array({c.fault}));
    auto r = backend_->RotateRootCredentials(ctx_, {});
    SetFaults(json::array());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(Logins(), c.logins);
    EXPECT_EQ(ProducerPassword(), "manager");
    ExpectFreshBackendLogsIn(Held(r, ctx_, conf, before));
    ExpectBackendStillWorks();
    ASSERT_FALSE(backend_->Close());
  }
}

// A connection that logs in with external credentials holds no password to change: refused
// before anything reaches the database.
TEST_F(RotationTest, ExternalCredentialsCannotRotate) {
  const std::string db = oci8::testing::kConnect;
  const struct {
    const char* what;
    json config;
  } cases[] = {
      {"operating system", {{"connection_url", "/"}}},
      {"wallet alias",
       {{"connection_url", "/@" + db}, {"username", "system"}, {"password", "manager"}}},
      {"template without credentials",
       {{"connection_url", "{{username}}/{{password}}@" + db}, {"username", ""}, {"password", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const configmap::ConfigMap conf = configmap::FromJson(c.config);
    auto init = backend_->Init(ctx_, conf, false);
    ASSERT_TRUE(init.ok()) << init.error().Text();
    Edit([](json& doc) { doc["log"] = json::array(); });
    auto r = backend_->RotateRootCredentials(ctx_, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), ErrRotateExternalCredentials.Text());
    EXPECT_EQ(*conf, c.config);
    EXPECT_TRUE(Read()["log"].empty()) << Read()["log"].dump();
    EXPECT_EQ(Read()["users"]["SYSTEM"]["password"], "manager");
    ASSERT_FALSE(backend_->Close());
  }
}

}  // namespace
}  // namespace oracle
