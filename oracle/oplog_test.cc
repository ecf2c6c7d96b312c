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

// Swaps the backend for one that logs JSON lines into memory, so that a test can run operations
// and then read back what they logged.
class OpLogTest : public testing::BackendTest {
 protected:
  OpLogTest() {
    logging::LoggerOptions options;
    options.Name = "oracle";
    // Debug, as the tests also look for the steps of a revocation, which are logged below info.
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
    // Only text closed by a newline counts as a line; a rest without one is left out. A line that
    // is not JSON makes the parse throw, which fails the test.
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

  // Made before the constructor's body runs, although it is declared below it, so the logger gets
  // a live writer.
  std::shared_ptr<iox::StringWriter> out_ = std::make_shared<iox::StringWriter>();
};

// Cut at ";" into two statements. The password ends the first one, which the test below relies on
// to read it back.
constexpr const char* kCreation =
    "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CONNECT TO {{name}}";

TEST_F(OpLogTest, OneLinePerOperationAndNoPassword) {
  InitRoot(RootConfig());
  // Grows with the test; the whole log is searched for these at the end.
  std::vector<std::string> passwords = {"manager"};

  auto created =
      backend_->CreateUser(ctx_, {.Creation = {kCreation}}, {"app", "ro"}, timeutil::Time::Now());
  ASSERT_TRUE(created.ok()) << created.error().Text();
  passwords.push_back(created->password);

  // Set only after the first creation, which has to succeed. The fault hits the second statement,
  // so CREATE USER has already run when the creation fails.
  Edit([](json& doc) {
    doc["faults"] = json::array(
        {{{"match", "GRANT CONNECT"}, {"error", "ORA-01031: insufficient privileges"}}});
  });
  auto refused =
      backend_->CreateUser(ctx_, {.Creation = {kCreation}}, {"app", "rw"}, timeutil::Time::Now());
  ASSERT_FALSE(refused.ok());
  // The refused creation's password reached the database in its CREATE USER.
  const json state = Read();  // kept: the loop reads into it
  for (const json& entry : state["log"]) {
    const std::string sql = entry["sql"];
    // The password is what follows the last space: "... IDENTIFIED BY abc" gives "abc". The
    // refused creation returns no credentials, so this is the way to learn it.
    if (sql.starts_with("CREATE USER")) passwords.push_back(sql.substr(sql.rfind(' ') + 1));
  }
  Edit([&](json& doc) {
    doc["faults"] = json::array();
    doc["plsql"] = "run";  // the kills are one block
    // Two sessions of the user about to be revoked, which the "sessions found" line must count.
    // The names are in upper case because the revocation's "v_goner" is an unquoted name.
    doc["sessions"].push_back({{"sid", 41}, {"serial", 3}, {"username", "V_GONER"}});
    doc["sessions"].push_back({{"sid", 42}, {"serial", 5}, {"username", "V_GONER"}});
    doc["users"]["V_GONER"] = {{"password", "pw"}, {"privileges", {"CONNECT"}}};
  });
  // No statements are given, so the default revocation runs. A false error means success.
  ASSERT_FALSE(backend_->RevokeUser(ctx_, {}, "v_goner"));

  auto rotated = backend_->RotateRootCredentials(ctx_, {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  // The new password is taken from the returned configuration, the map in which the host is to
  // store it.
  passwords.push_back((**rotated)["password"]);

  const std::vector<json> finished = Finished();
  // Two creations, the revocation and the rotation; initialization writes no such line.
  ASSERT_EQ(finished.size(), 4u) << out_->Contents();
  // In the order the operations ran. A null pointer stands for a pair the line must not carry a
  // value for.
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
    // The refused creation's user name is generated and not returned, so its row leaves it empty
    // and only the presence of the pair is checked.
    if (!want[i].user.empty()) {
      EXPECT_EQ(line["user"], want[i].user);
    }
    EXPECT_TRUE(line.contains("user"));
    EXPECT_EQ(line.value("display", ""), want[i].display ? want[i].display : "");
    EXPECT_EQ(line.value("role", ""), want[i].role ? want[i].role : "");
    EXPECT_TRUE(line["duration"].is_string());
    EXPECT_EQ(line["outcome"], want[i].outcome);
    EXPECT_EQ(line.value("ora", ""), want[i].ora ? want[i].ora : "");
    // The error text belongs to failures alone, and here the one failure also has a number.
    EXPECT_EQ(line.contains("error"), want[i].ora != nullptr);
  }
  // The second line is the refused creation; its GRANT is the second of the two pieces.
  EXPECT_NE(finished[1]["error"].get<std::string>().find("creation statement 2 of 2"),
            std::string::npos);

  // The revocation's steps, at debug level.
  const std::vector<std::string> debug = DebugMessages();
  // Whole messages are compared, in no set order: "revocation: running statement" does not pass
  // for "running statement", which the creations log.
  for (const char* step :
       {"revocation: account locked", "revocation: sessions found", "revocation: session killed",
        "revocation: running statement", "revocation: user dropped", "running statement"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), step), debug.end()) << step;
  }
  bool counted = false;
  for (const json& line : Lines()) {
    if (line["@message"] == "revocation: sessions found" && line["count"] == 2) {
      // Sessions alike in state and instance are summed into one entry.
      EXPECT_EQ(line["sessions"], "2 INACTIVE on instance 1");
      counted = true;
    }
  }
  EXPECT_TRUE(counted) << out_->Contents();

  const std::string log = out_->Contents();
  for (const std::string& password : passwords) {
    // An empty string is found at position 0 of any text, so it would fail the search below
    // without a leak.
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(log.find(password), std::string::npos) << "a password reached the log";
  }
}

// The hints that only some configurations reach: a PL/SQL block cut at ";", a service the
// listener does not know, and a privilege the last Init's check found missing.
TEST_F(OpLogTest, ErrorsCarryTheHintOfTheirCause) {
  // A root that may not grant CREATE SESSION (no GRANT ANY PRIVILEGE, no ADMIN OPTION).
  Edit([](json& doc) {
    doc["users"]["NARROW"] = {{"password", "Narrow_pw1"},
                              {"privileges",
                               {"CREATE SESSION", "CREATE USER", "ALTER USER", "DROP USER",
                                "ALTER SYSTEM", "SELECT ANY DICTIONARY"}}};
  });
  // Verification must be on: the privilege check it runs stores what the root lacks, and the later
  // hint is built from that. Init still succeeds, as the lack is only warned about here.
  auto init =
      backend_->Init(ctx_, RootConfig({{"username", "narrow"}, {"password", "Narrow_pw1"}}), true);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  plugindb::Statements grant;
  grant.Creation = {
      "CREATE USER {{name}} IDENTIFIED BY {{password}}; GRANT CREATE SESSION TO "
      "{{name}}"};
  // The account holds CREATE SESSION itself but may not pass it on, so the GRANT is refused after
  // the CREATE USER went through.
  auto refused = backend_->CreateUser(ctx_, grant, {"demo", "hint"}, timeutil::Time::Now());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("ORA-01031"), std::string::npos) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("hint: the privilege check of the last initialization "
                                        "found the root account without"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("GRANT ANY PRIVILEGE"), std::string::npos)
      << refused.error().Text();

  // Goes back to the usual root; Init also clears the missing privileges, so the hint above cannot
  // carry over.
  InitRoot(RootConfig());
  plugindb::Statements block;
  // Splitting leaves "BEGIN NULL" and "END" as statements of their own, and neither is a whole
  // block.
  block.Creation = {"CREATE USER {{name}} IDENTIFIED BY {{password}}; BEGIN NULL; END;"};
  auto cut = backend_->CreateUser(ctx_, block, {"demo", "hint"}, timeutil::Time::Now());
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().Text().find("hint: statements are cut at each \";\", which splits a "
                                    "PL/SQL block; set split_statements=false"),
            std::string::npos)
      << cut.error().Text();

  Edit([](json& doc) {
    // The container database knows only ORCLPDB1, while the address added below names another
    // service.
    doc["cdb"] = {{"name", "ORCL"}, {"pdbs", {{"ORCLPDB1", {{"con_id", 3}}}}}};
    doc["connect"].push_back("db:1521/NOSUCHPDB");
  });
  // Verification makes Init log in, which is where the unknown service shows. The failure comes
  // before any privilege check could run.
  auto unknown =
      backend_->Init(ctx_,
                     RootConfig({{"connection_url", "{{username}}/{{password}}@db:1521/NOSUCHPDB"},
                                 {"verify_privileges", "off"}}),
                     true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Text().find("ORA-12514"), std::string::npos) << unknown.error().Text();
  EXPECT_NE(unknown.error().Text().find("hint: the listener does not know that service name"),
            std::string::npos)
      << unknown.error().Text();
}

}  // namespace
}  // namespace oracle
