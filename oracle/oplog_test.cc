// The backend's log lines and error texts against the Oracle stand-in: one info line per
// operation, debug lines for the steps of a revocation, errors that name the statement, the
// clean-up, the login and a hint; no password anywhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/iox/writer.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"
#include "oracle/oracle.h"
#include "oracle/testing/backend_fixture.h"

namespace oracle {
namespace {

using nlohmann::json;

class OpLogTest : public testing::BackendTest {
 protected:
  OpLogTest() {
    logging::LoggerOptions options;
    options.Name = "oracle";
    options.Level = logging::Level::Debug;
    options.Output = out_;
    options.JSONFormat = true;
    backend_ = New(logging::New(std::move(options)));
  }
  // The lines written so far, parsed.
  std::vector<json> Lines() const {
    std::vector<json> lines;
    const std::string text = out_->Contents();
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(json::parse(text.substr(begin, end - begin)));
    }
    return lines;
  }
  // The info lines of finished operations.
  std::vector<json> Finished() const {
    std::vector<json> out;
    for (const json& line : Lines()) {
      if (line["@message"] == "operation finished") out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> DebugMessages() const {
    std::vector<std::string> out;
    for (const json& line : Lines()) {
      if (line["@level"] == "debug") out.push_back(line["@message"]);
    }
    return out;
  }

  std::shared_ptr<iox::StringWriter> out_ = std::make_shared<iox::StringWriter>();
};

constexpr const char* kCreation =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT TO {{name}}";

TEST_F(OpLogTest, OneLinePerOperationAndNoPassword) {
  InitRoot(RootConfig());
  std::vector<std::string> passwords = {"manager"};

  auto created =
      backend_->CreateUser(ctx_, {.Creation = {kCreation}}, {"app", "ro"}, timeutil::Time::Now());
  ASSERT_TRUE(created.ok()) << created.error().Text();
  passwords.push_back(created->password);

  Edit([](json& doc) {
    doc["faults"] = json::array(
        {{{"match", "GRANT CONNECT"}, {"error", "ORA-01031: insufficient privileges"}}});
  });
  auto refused =
      backend_->CreateUser(ctx_, {.Creation = {kCreation}}, {"app", "rw"}, timeutil::Time::Now());
  ASSERT_FALSE(refused.ok());
  // The refused creation's password reached the database in its CREATE USER.
  for (const json& entry : Read()["log"]) {
    const std::string sql = entry["sql"];
    if (sql.starts_with("CREATE USER")) passwords.push_back(sql.substr(sql.rfind(' ') + 1));
  }
  Edit([&](json& doc) {
    doc["faults"] = json::array();
    doc["sessions"].push_back({{"sid", 41}, {"serial", 3}, {"username", "V_GONER"}});
    doc["sessions"].push_back({{"sid", 42}, {"serial", 5}, {"username", "V_GONER"}});
    doc["users"]["V_GONER"] = {{"password", "pw"}, {"privileges", {"CONNECT"}}};
  });
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, "v_goner"));

  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  passwords.push_back((**rotated)["password"]);

  const std::vector<json> finished = Finished();
  ASSERT_EQ(finished.size(), 4u) << out_->Contents();
  const struct {
    const char* operation;
    std::string user;
    const char* display;
    const char* role;
    const char* outcome;
    const char* ora;
  } want[] = {
      {"create", created->username, "app", "ro", "ok", nullptr},
      {"create", "", "app", "rw", "failed", "ORA-01031"},
      {"revoke", "v_goner", nullptr, nullptr, "ok", nullptr},
      {"rotate", "system", nullptr, nullptr, "ok", nullptr},
  };
  for (size_t i = 0; i < finished.size(); ++i) {
    SCOPED_TRACE(finished[i].dump());
    const json& line = finished[i];
    EXPECT_EQ(line["@level"], "info");
    EXPECT_EQ(line["operation"], want[i].operation);
    if (!want[i].user.empty()) {
      EXPECT_EQ(line["user"], want[i].user);
    }
    EXPECT_TRUE(line.contains("user"));
    EXPECT_EQ(line.value("display", ""), want[i].display ? want[i].display : "");
    EXPECT_EQ(line.value("role", ""), want[i].role ? want[i].role : "");
    EXPECT_TRUE(line["duration"].is_string());
    EXPECT_EQ(line["outcome"], want[i].outcome);
    EXPECT_EQ(line.value("ora", ""), want[i].ora ? want[i].ora : "");
    EXPECT_EQ(line.contains("error"), want[i].ora != nullptr);
  }
  EXPECT_NE(finished[1]["error"].get<std::string>().find("creation statement 2 of 2"),
            std::string::npos);

  // The revocation's steps, at debug level.
  const std::vector<std::string> debug = DebugMessages();
  for (const char* step :
       {"revocation: account locked", "revocation: sessions found", "revocation: session killed",
        "revocation: running statement", "revocation: user dropped", "running statement"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), step), debug.end()) << step;
  }
  bool counted = false;
  for (const json& line : Lines()) {
    if (line["@message"] == "revocation: sessions found" && line["count"] == 2) {
      EXPECT_EQ(line["sessions"], "2 INACTIVE on instance 1");
      counted = true;
    }
  }
  EXPECT_TRUE(counted) << out_->Contents();

  const std::string log = out_->Contents();
  for (const std::string& password : passwords) {
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(log.find(password), std::string::npos) << "a password reached the log";
  }
}

}  // namespace
}  // namespace oracle
