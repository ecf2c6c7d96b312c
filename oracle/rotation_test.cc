// Root rotations that go wrong part way, against the Oracle stand-in: whatever happens, the map
// the caller ends up holding (the returned one on success, its own on failure) logs in, and so
// does the backend that ran the rotation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    auto secrets = backend_->SecretValues();
    EXPECT_EQ(secrets.size(), 1u);
    return secrets.empty() ? "" : secrets.begin()->first;
  }
  // A new backend over a database whose root has its first password again.
  void Fresh() {
    Edit([](json& doc) { doc["users"]["SYSTEM"]["password"] = "manager"; });
    backend_ = New();
  }
  void SetFaults(const json& faults) {
    Edit([&](json& doc) { doc["faults"] = faults; });
  }
  static callctx::Context Within(callctx::CancelFunc* cancel, std::chrono::milliseconds d) {
    auto [ctx, c] = callctx::WithTimeout(callctx::Context::Background(), d);
    *cancel = c;
    return ctx;
  }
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
    EXPECT_NE(held["password"], "manager");
    EXPECT_EQ(ProducerPassword(), held["password"]);
    SetFaults(json::array());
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

}  // namespace
}  // namespace oracle
