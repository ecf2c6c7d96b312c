// The plugin executable end to end: launched as a child process by the framework's host client,
// bootstrapped over the unwrap endpoint into mutual TLS, and driven against the Oracle stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "absl/base/config.h"
#include "absl/strings/escaping.h"
#include "dbplugin/grpc_transport.h"
#include "dbplugin/handshake.h"
#include "helper/iox/writer.h"
#include "tests/e2e/e2e_support.h"
#include "tools/host/identity.h"
#include "tools/host/plugin_host.h"
#include "tools/host/session.h"
#include "tools/host/unwrap_server.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kRootUser[] = "SYSTEM";
constexpr char kRootPassword[] = "Root-Secret-91x";
constexpr char kCreation[] =
    "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT CONNECT, CREATE SESSION TO "
    "{{name}}";
const char kHandshake[] =
    R"(1\|4\|unix\|/[^|]*/plugin[0-9]{9}\|grpc\|eyJzdGRvdXRfYWRkciI6IiIsInN0ZGVycl9hZGRyIjoiIn0K)";

callctx::Context Timeout(callctx::CancelFunc* cancel, int seconds = 60) {
  auto [ctx, c] =
      callctx::WithTimeout(callctx::Context::Background(), std::chrono::seconds(seconds));
  *cancel = c;
  return ctx;
}

configmap::ConfigMap Map(const nlohmann::json& j) { return std::make_shared<nlohmann::json>(j); }

// The plugin, launched through the stdout recorder so that everything it writes to standard
// output is kept, with its raw standard error collected.
struct Launched {
  std::string stdout_file;
  std::shared_ptr<iox::StringWriter> stderr_lines = std::make_shared<iox::StringWriter>();
  std::unique_ptr<host::PluginHost> plugin;

  std::string Stdout() const {
    std::stringstream ss;
    ss << std::ifstream(stdout_file).rdbuf();
    return ss.str();
  }
};

std::unique_ptr<Launched> Launch(const StandinDB& db, bool record_stdout = true) {
  auto l = std::make_unique<Launched>();
  host::PluginOptions o;
  if (record_stdout) {
    l->stdout_file = db.dir() + "/plugin-stdout";
    o.path = E2E_RECORDER_PATH;
    // The recorder runs the plugin as "<recorder> FILE PLUGIN"; the host adds its flags after.
    o.path_args = {l->stdout_file, E2E_PLUGIN_PATH};
  } else {
    o.path = E2E_PLUGIN_PATH;
  }
  o.env = db.PluginEnv();
  // The plugin's socket goes into the test's own directory, so even a plugin the test kills
  // leaves nothing behind.
  o.env.push_back("TMPDIR=" + db.SocketDir());
  o.raw_stderr = l->stderr_lines;
  auto plugin = host::PluginHost::Launch(o);
  EXPECT_TRUE(plugin.ok()) << plugin.error().Text();
  if (!plugin.ok()) return nullptr;
  l->plugin = std::move(plugin).value();
  return l;
}

void ExpectNoSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_THAT(text, Not(HasSubstr(s))) << "a secret reached the plugin's standard error";
  }
}

// The body of a PEM block, as one line of base64, and a few of its lines: either form would
// show a leaked key.
std::vector<std::string> PEMSecrets(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '-') lines.push_back(line);
  }
  return lines;
}

std::set<std::string> CreatedUsers(const nlohmann::json& state) {
  std::set<std::string> names;
  for (const auto& e : state["log"]) {
    const std::string sql = e["sql"].get<std::string>();
    if (sql.rfind("CREATE USER ", 0) == 0 && e["error"].is_null()) {
      names.insert(sql.substr(12, sql.find(' ', 12) - 12));
    }
  }
  return names;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(EndToEndTest, WholeCredentialLifecycle) {
  StandinDB db(kRootUser, kRootPassword);
  // This process logs in too (the held session), through the same stand-in database.
  ASSERT_EQ(::setenv("ORACLE_STANDIN_STATE", db.state_file().c_str(), 1), 0);
  auto l = Launch(db);
  ASSERT_TRUE(l);
  auto& plugin = *l->plugin;
  EXPECT_EQ(plugin.NegotiatedVersion(), 4);
  EXPECT_EQ(plugin.UnwrapRequests(),
            std::vector<std::string>{"PUT /v1/sys/wrapping/unwrap -> 200"});
  callctx::CancelFunc cancel;

  // Configure and verify.
  auto config = Map(db.Config(kRootPassword));
  auto init = plugin.db()->Init(Timeout(&cancel), config, true);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  EXPECT_EQ((**init)["password"], kRootPassword);
  auto type = plugin.db()->Type();
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, "oci8");

  // Create a user; it can log in through the project's driver.
  plugindb::Statements st;
  st.Creation = {kCreation};
  timeutil::Time expiration = timeutil::Time::Now();
  expiration.unix_seconds += 3600;
  auto user = plugin.db()->CreateUser(Timeout(&cancel), st, {"e2e", "app"}, expiration);
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_THAT(user->username, MatchesRegex("v_e2e_app_[a-z0-9]+"));
  EXPECT_THAT(user->password, MatchesRegex("A1a_[A-Za-z0-9]{16}"));
  std::vector<std::string> lines;
  std::mutex lines_mu;
  db.Set("plsql", "run");  // the kills are one PL/SQL block
  auto session = host::HeldSession::Open(user->username, user->password, StandinDB::kConnect,
                                         std::chrono::milliseconds(0), [&](const std::string& s) {
                                           std::lock_guard<std::mutex> lock(lines_mu);
                                           lines.push_back(s);
                                         });
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_EQ((*session)->DatabaseUser(), Upper(user->username));

  // Revoke it while its session is open: the session is killed, the user dropped.
  ASSERT_FALSE(plugin.db()->RevokeUser(Timeout(&cancel), {}, user->username));
  auto why = (*session)->WaitEnded(std::chrono::seconds(20));
  EXPECT_FALSE((*session)->Alive());
  ASSERT_TRUE(why.has_value());
  EXPECT_THAT(why->Text(), HasSubstr("ORA-00028"));
  (*session)->Close();
  auto state = db.Read();
  EXPECT_FALSE(state["users"].contains(Upper(user->username)));

  // Rotate the root password; the database and the returned map agree on the new one.
  auto rotated = plugin.db()->RotateRootCredentials(Timeout(&cancel), {});
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  ASSERT_TRUE(*rotated);
  const std::string new_password = (**rotated)["password"].get<std::string>();
  EXPECT_NE(new_password, kRootPassword);
  state = db.Read();
  EXPECT_EQ(state["users"][kRootUser]["password"], new_password);

  // Configure again with the returned map; the backend works with the new password.
  auto again = plugin.db()->Init(Timeout(&cancel), Map(**rotated), true);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto second = plugin.db()->CreateUser(Timeout(&cancel), st, {"e2e", "app"}, expiration);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ASSERT_FALSE(plugin.db()->RevokeUser(Timeout(&cancel), {}, second->username));

  const auto channel_key = absl::Base64Escape(plugin.channel().key_der);
  plugin.Stop();
  EXPECT_THAT(l->Stdout(), MatchesRegex(std::string(kHandshake) + "\n"));
  std::vector<std::string> secrets = {kRootPassword, new_password, user->password, second->password,
                                      channel_key};
  for (auto& s : PEMSecrets(plugin.channel().key_pem)) secrets.push_back(s);
  ExpectNoSecrets(l->stderr_lines->Contents(), secrets);
  EXPECT_THAT(l->stderr_lines->Contents(), HasSubstr("\"@message\":\"plugin address\""));
}

TEST(EndToEndTest, CreateUserWithoutExpiration) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), true).ok());
  plugindb::Statements st;
  // The expiration placeholder is filled too; without an expiration it is the zero time.
  // (A JSON list keeps the PL/SQL block whole instead of cutting it at its semicolons.)
  st.Creation = {kCreation, R"(["BEGIN NULL; /* until {{expiration}} */ END;"])"};
  auto user = l->plugin->db()->CreateUser(Timeout(&cancel), st, {"noexp", "r"}, timeutil::Time{});
  ASSERT_TRUE(user.ok()) << user.error().Text();
  auto state = db.Read();
  EXPECT_TRUE(state["users"].contains(Upper(user->username)));
  bool saw_block = false;
  for (const auto& e : state["log"]) {
    const std::string sql = e["sql"].get<std::string>();
    if (sql.rfind("BEGIN", 0) == 0) {
      saw_block = true;
      EXPECT_THAT(sql, Not(HasSubstr("{{expiration}}")));
    }
  }
  EXPECT_TRUE(saw_block);
}

TEST(EndToEndTest, RefusedStatementReachesTheHostWithoutTheRootPassword) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), true).ok());
  db.Set("faults", {{{"match", "GRANT"},
                     {"error", std::string("ORA-01031: insufficient privileges (login ") +
                                   kRootUser + "/" + kRootPassword + ")"}}});
  plugindb::Statements st;
  st.Creation = {kCreation};
  auto user = l->plugin->db()->CreateUser(Timeout(&cancel), st, {"fault", "r"}, timeutil::Time{});
  ASSERT_FALSE(user.ok());
  // The error names the statement (the generated name shown as NAME) and what the clean-up did.
  EXPECT_EQ(std::regex_replace(user.error().Text(), std::regex("v_fault_r_[a-z0-9_]+"), "NAME"),
            "rpc error: code = Unknown desc = creation statement 2 of 2 (GRANT CONNECT, CREATE "
            "SESSION TO NAME): ORA-01031: insufficient privileges (login SYSTEM/[password]); the "
            "partly created user was dropped; hint: the root account lacks a privilege or role "
            "that the statement needs, or cannot grant it to others (WITH ADMIN OPTION)");
  l->plugin->Stop();
  ExpectNoSecrets(l->stderr_lines->Contents(), {kRootPassword});
}

// The credential keys through the whole plugin, against the stand-in's verify function and
// identifier limits: a root account without ALTER USER, hostile display names, long names, a
// rotation with REPLACE, and rotation errors that show neither password.
TEST(EndToEndTest, PolicyTemplateAndRotationUnderTheVerifyFunction) {
  StandinDB db(kRootUser, kRootPassword);
  db.Set("password_verify", {{"min_length", 9},
                             {"min_upper", 2},
                             {"min_lower", 2},
                             {"min_digits", 2},
                             {"min_special", 2}});
  db.Set("users", {{kRootUser,
                    {{"password", kRootPassword},
                     {"privileges",
                      {"CREATE SESSION", "CREATE USER", "DROP USER", "ALTER SYSTEM",
                       "GRANT ANY ROLE", "GRANT ANY PRIVILEGE", "SELECT ANY DICTIONARY"}}}}});
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  auto& plugin = *l->plugin;
  callctx::CancelFunc cancel;
  nlohmann::json config = db.Config(kRootPassword);
  config.update({{"password_length", 26},
                 {"password_min_upper", 2},
                 {"password_min_lower", 2},
                 {"password_min_digits", 2},
                 {"password_min_special", 2},
                 {"password_special_chars", "!#$%_"},
                 {"username_template", "C##{{display_name}}_{{random 8}}"},
                 {"username_max_length", 128}});
  // "%" too: the root's rotated password goes into connection_url percent-encoded.
  ASSERT_TRUE(plugin.db()->Init(Timeout(&cancel), Map(config), true).ok());

  plugindb::Statements st;
  st.Creation = {kCreation};
  std::vector<std::string> passwords = {kRootPassword};
  for (const std::string display :
       {"O'Brien", "x\";DROP --", "a b\tc", "\xC3\x84nne \xE6\x97\xA5", ""}) {
    SCOPED_TRACE(display);
    auto user = plugin.db()->CreateUser(Timeout(&cancel), st, {display, "r"}, timeutil::Time{});
    ASSERT_TRUE(user.ok()) << user.error().Text();
    EXPECT_THAT(user->username, MatchesRegex("c##[a-z0-9_$#]*_[a-z0-9]{8}"));
    EXPECT_THAT(user->password, MatchesRegex("[A-Za-z][A-Za-z0-9!#$%_]{25}"));
    EXPECT_TRUE(db.Read()["users"].contains(Upper(user->username)));
    passwords.push_back(user->password);
  }
  const plugindb::UsernameConfig longest{std::string(200, 'n'), "r"};
  auto too_long = plugin.db()->CreateUser(Timeout(&cancel), st, longest, timeutil::Time{});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(std::regex_replace(too_long.error().Text(), std::regex("c##n+_[a-z0-9]+"), "NAME"),
            "rpc error: code = Unknown desc = creation statement 1 of 2 (CREATE USER NAME "
            "IDENTIFIED BY \"[password]\"): ORA-00972: identifier is too long");
  db.Set("long_identifiers", true);
  auto long_name = plugin.db()->CreateUser(Timeout(&cancel), st, longest, timeutil::Time{});
  ASSERT_TRUE(long_name.ok()) << long_name.error().Text();
  EXPECT_EQ(long_name->username.size(), 128u);
  passwords.push_back(long_name->password);

  auto no_replace = plugin.db()->RotateRootCredentials(
      Timeout(&cancel), {"ALTER USER {{username}} IDENTIFIED BY \"{{password}}\""});
  ASSERT_FALSE(no_replace.ok());
  EXPECT_EQ(no_replace.error().Text(),
            "rpc error: code = Unknown desc = rotation statement 1 of 1 (ALTER USER SYSTEM "
            "IDENTIFIED BY \"[password]\"): ORA-28221: REPLACE not specified");
  const std::vector<std::string> replace = {
      "ALTER USER {{username}} IDENTIFIED BY \"{{password}}\" REPLACE \"{{old_password}}\""};
  auto rotated = plugin.db()->RotateRootCredentials(Timeout(&cancel), replace);
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  const std::string new_password = (**rotated)["password"].get<std::string>();
  EXPECT_EQ(db.Read()["users"][kRootUser]["password"], new_password);
  passwords.push_back(new_password);
  ASSERT_TRUE(plugin.db()->Init(Timeout(&cancel), Map(**rotated), true).ok());

  // Statements that make the database echo each password.
  for (const char* echo :
       {"GRANT \"{{password}}\" TO {{username}}", "GRANT \"{{old_password}}\" TO {{username}}"}) {
    auto failed = plugin.db()->RotateRootCredentials(Timeout(&cancel), {echo});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(),
              "rpc error: code = Unknown desc = rotation statement 1 of 1 (GRANT \"[password]\" "
              "TO SYSTEM): ORA-01919: role '[password]' does not exist");
  }
  EXPECT_EQ(db.Read()["users"][kRootUser]["password"], new_password);
  plugin.Stop();
  ExpectNoSecrets(l->stderr_lines->Contents(), passwords);
}

TEST(EndToEndTest, HungDatabaseCallEndsAtTheCallsDeadline) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), true).ok());
  // The network dies under the grant: no break gets through, only the call timeout ends it.
  db.Set("faults", {{{"match", "GRANT"}, {"hang", true}}});
  plugindb::Statements st;
  st.Creation = {kCreation};
  auto start = std::chrono::steady_clock::now();
  auto hung = l->plugin->db()->CreateUser(Timeout(&cancel, 2), st, {"hung", "r"}, {});
  ASSERT_FALSE(hung.ok());  // the host gives up at its deadline
  // The plugin's own call ends too: its call timeout drops the link, and then the creation's
  // clean-up (on a new connection) removes the account that CREATE USER had made.
  auto half_made = [&] {
    const nlohmann::json state = db.Read();
    for (const auto& [name, user] : state["users"].items()) {
      if (name.rfind("V_HUNG_", 0) == 0) return true;
    }
    return false;
  };
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    ended = !half_made();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended) << "the plugin's call did not end, or left its account behind";
  // The plugin is free again, on a fresh connection, once the network is back.
  db.Set("faults", nlohmann::json::array());
  auto next = l->plugin->db()->CreateUser(Timeout(&cancel), st, {"next", "r"}, {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  int grants = 0;
  const nlohmann::json state = db.Read();
  for (const auto& e : state["log"]) {
    if (e["sql"].get<std::string>().find("GRANT") != std::string::npos) ++grants;
  }
  EXPECT_EQ(grants, 1);  // the hung call never ran its grant
  l->plugin->Stop();
}

// The host's deadline passes after the password statement ran: the host keeps its map, the
// plugin sets the old password back on its own, and a fresh plugin process logs in with the
// map the host holds.
TEST(EndToEndTest, RotationGivenUpByTheHostLeavesItsMapWorking) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  const nlohmann::json held = db.Config(kRootPassword);
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(held), true).ok());
  db.Set("faults", {{{"match", "note("}, {"hang", true}}});
  const std::vector<std::string> rotation = {
      "ALTER USER {{username}} IDENTIFIED BY \"{{password}}\"",
      R"(["BEGIN note('{{username}}'); END;"])"};
  auto rotated = l->plugin->db()->RotateRootCredentials(Timeout(&cancel, 2), rotation);
  ASSERT_FALSE(rotated.ok());  // the host gives up at its deadline
  // The plugin's call ends at its own call timeout, then it sets the old password back.
  const std::string set_back =
      std::string("ALTER USER ") + kRootUser + " IDENTIFIED BY \"" + kRootPassword + "\"";
  std::string new_password;
  bool restored = false;
  const auto start = std::chrono::steady_clock::now();
  while (!restored && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    const nlohmann::json state = db.Read();
    for (const auto& e : state["log"]) {
      const std::string sql = e["sql"].get<std::string>();
      if (!e["error"].is_null() || sql.rfind("ALTER USER ", 0) != 0) continue;
      if (sql == set_back) {
        restored = true;
      } else {
        new_password = sql.substr(sql.find('"') + 1, sql.rfind('"') - sql.find('"') - 1);
      }
    }
    if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(restored) << db.Read()["log"].dump();
  ASSERT_FALSE(new_password.empty());
  EXPECT_EQ(db.Read()["users"][kRootUser]["password"], kRootPassword);
  db.Set("faults", nlohmann::json::array());
  plugindb::Statements st;
  st.Creation = {kCreation};
  // The plugin that ran the rotation goes on with the old password (its lock is free again).
  ASSERT_TRUE(l->plugin->db()->CreateUser(Timeout(&cancel), st, {"same", "r"}, {}).ok());
  l->plugin->Stop();
  ExpectNoSecrets(l->stderr_lines->Contents(), {kRootPassword, new_password});
  EXPECT_THAT(l->stderr_lines->Contents(), HasSubstr("the old password was set back"));

  auto fresh = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(fresh);
  auto init = fresh->plugin->db()->Init(Timeout(&cancel), Map(held), true);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  auto user = fresh->plugin->db()->CreateUser(Timeout(&cancel), st, {"fresh", "r"}, {});
  ASSERT_TRUE(user.ok()) << user.error().Text();
  fresh->plugin->Stop();
}

TEST(EndToEndTest, MultiLineDatabaseErrorsReachTheHostWhole) {
  StandinDB db(kRootUser, kRootPassword);
  db.Set("client_version", "23.4.0.24.5");  // a client that adds "Help:" lines
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), true).ok());
  const std::string error =
      "ORA-06550: line 1, column 7:\nPLS-00201: identifier 'AUDIT_USER' must be declared\n"
      "ORA-06550: line 1, column 7:\nPL/SQL: Statement ignored";
  db.Set("faults", {{{"match", "audit_user"}, {"error", error}}});
  plugindb::Statements st;
  st.Creation = {R"(["BEGIN audit_user('{{name}}'); END;"])"};
  auto user = l->plugin->db()->CreateUser(Timeout(&cancel), st, {"plsql", "r"}, {});
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(std::regex_replace(user.error().Text(), std::regex("v_plsql_r_[a-z0-9_]+"), "NAME"),
            "rpc error: code = Unknown desc = creation statement 1 of 1 (BEGIN "
            "audit_user('NAME'); END;): " +
                error);
  l->plugin->Stop();
}

TEST(EndToEndTest, PluginKilledDuringACall) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  // Configured without a connection, so the call's first database work is a new login, which
  // shows up in the stand-in's sessions before the call's statements run.
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), false).ok());
  db.Set("latency_ms", 1500);
  std::optional<fault::Error> result;
  std::thread call([&] {
    plugindb::Statements st;
    st.Creation = {kCreation};
    callctx::CancelFunc c;
    auto user = l->plugin->db()->CreateUser(Timeout(&c, 120), st, {"killed", "r"}, {});
    result = user.ok() ? fault::Error() : user.error();
  });
  // Wait for the call's login (a condition in the shared state file, not a guess of time).
  for (int i = 0; i < 600; ++i) {
    if (!db.Read()["sessions"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t pid = l->plugin->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  call.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result);
  EXPECT_EQ(result->Text(), "plugin shutdown");
  EXPECT_TRUE(CreatedUsers(db.Read()).empty());
  // Every later call fails the same way.
  auto after = l->plugin->db()->RotateRootCredentials(Timeout(&cancel), {});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "plugin shutdown");
}

TEST(EndToEndTest, ConcurrentCreateUserCallsEachCreateOneUser) {
  StandinDB db(kRootUser, kRootPassword);
  auto l = Launch(db, /*record_stdout=*/true);
  ASSERT_TRUE(l);
  callctx::CancelFunc cancel;
  ASSERT_TRUE(l->plugin->db()->Init(Timeout(&cancel), Map(db.Config(kRootPassword)), true).ok());
  constexpr int kCalls = 24;
  std::vector<std::optional<plugindb::UserCredentials>> got(kCalls);
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      plugindb::Statements st;
      st.Creation = {kCreation};
      callctx::CancelFunc c;
      auto user = l->plugin->db()->CreateUser(Timeout(&c, 120), st, {"many", "r"}, {});
      if (user.ok()) {
        got[i] = *user;
      } else {
        errors[i] = user.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(got[i].has_value()) << errors[i];
    names.insert(got[i]->username);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kCalls));
  auto state = db.Read();
  EXPECT_EQ(CreatedUsers(state), names);
  for (const auto& n : names) EXPECT_TRUE(state["users"].contains(Upper(n))) << n;
  l->plugin->Stop();
  EXPECT_THAT(l->Stdout(), MatchesRegex(std::string(kHandshake) + "\n"));
}

// Through the plugin executable: a revocation ends sessions on two instances whose killed rows
// linger, with the backend's keys given to Init; a creation whose second statement fails leaves
// no account behind.
TEST(EndToEndTest, RevocationEndsEverySessionAndFailedCreationLeavesNoAccount) {
  StandinDB db(kRootUser, kRootPassword);
  ASSERT_EQ(::setenv("ORACLE_STANDIN_STATE", db.state_file().c_str(), 1), 0);
  auto l = Launch(db, /*record_stdout=*/false);
  ASSERT_TRUE(l);
  auto& plugin = *l->plugin;
  callctx::CancelFunc cancel;
  nlohmann::json config = db.Config(kRootPassword);
  config["revocation_timeout"] = "20s";
  config["disconnect_sessions"] = true;
  ASSERT_TRUE(plugin.db()->Init(Timeout(&cancel), Map(config), true).ok());

  plugindb::Statements st;
  st.Creation = {kCreation};
  auto user = plugin.db()->CreateUser(Timeout(&cancel), st, {"rac", "app"}, {});
  ASSERT_TRUE(user.ok()) << user.error().Text();
  db.Set("kill_linger_ms", 300);
  db.Set("plsql", "run");  // the kills are one PL/SQL block
  std::vector<std::unique_ptr<host::HeldSession>> held;
  for (int instance : {2, 1}) {
    db.Set("instance", instance);
    auto session = host::HeldSession::Open(
        user->username, user->password, StandinDB::kConnect, std::chrono::milliseconds(0),
        [](const std::string&) {}, std::chrono::hours(1));
    ASSERT_TRUE(session.ok()) << session.error().Text();
    held.push_back(std::move(session).value());
  }
  std::set<int> instances;
  const nlohmann::json before = db.Read();
  for (const auto& s : before["sessions"]) {
    if (s["username"] == Upper(user->username)) instances.insert(s.value("inst_id", 1));
  }
  EXPECT_EQ(instances, (std::set<int>{1, 2}));

  ASSERT_FALSE(plugin.db()->RevokeUser(Timeout(&cancel), {}, user->username));
  auto state = db.Read();
  EXPECT_FALSE(state["users"].contains(Upper(user->username)));
  for (const auto& s : state["sessions"]) EXPECT_NE(s["username"], Upper(user->username));
  for (auto& h : held) h->Close();

  st.Creation = {"CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT NOPE TO {{name}}"};
  auto failed = plugin.db()->CreateUser(Timeout(&cancel), st, {"nope", "r"}, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::regex_replace(failed.error().Text(), std::regex("v_nope_r_[a-z0-9_]+"), "NAME"),
            "rpc error: code = Unknown desc = creation statement 2 of 2 (GRANT NOPE TO NAME): "
            "ORA-01919: role 'NOPE' does not exist; the partly created user was dropped");
  state = db.Read();
  const std::set<std::string> created = CreatedUsers(state);
  ASSERT_EQ(created.size(), 2u);
  for (const std::string& name : created) {
    EXPECT_FALSE(state["users"].contains(Upper(name))) << name;
  }
}

// ---- Flags and the memory-lock switch, on the raw process ----

// The environment of a plugin that can bootstrap against `server`, without the CA setting.
std::vector<std::string> BootstrapEnv(host::UnwrapServer& server, const StandinDB& db) {
  auto token = server.IssueToken();
  EXPECT_TRUE(token.ok());
  std::vector<std::string> env = db.PluginEnv();
  env.push_back(std::string("TARVO_DATABASE_PLUGIN=") + plugindb::kMagicCookieValue);
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=3,4");
  env.push_back("TARVO_UNWRAP_TOKEN=" + token.value_or(""));
  env.push_back("TMPDIR=" + db.SocketDir());
  return env;
}

struct Bootstrap {
  StandinDB db{kRootUser, kRootPassword};
  std::unique_ptr<host::UnwrapServer> server;
  std::string ca_file;
  Bootstrap() {
    auto https = host::MakeIdentity(host::Curve::kP256, "localhost");
    auto channel = host::MakeIdentity(host::Curve::kP521, "localhost");
    EXPECT_TRUE(https.ok() && channel.ok());
    auto s = host::UnwrapServer::Start(*https, *channel);
    EXPECT_TRUE(s.ok());
    server = std::move(s).value();
    ca_file = db.dir() + "/ca.pem";
    std::ofstream(ca_file) << server->TLSCertPEM();
  }
};

TEST(EntryFlagsTest, FlagsDecideWhetherTheCommandLineTLSSettingsApply) {
  // The endpoint is trusted through TARVO_CACERT. Flags that form a TLS configuration pointing
  // elsewhere break the bootstrap; flags that form none leave the environment's setting alone.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool serves;
    std::string stderr_has;
    int exit_status = 1;     // when it does not serve
    std::string stdout_has;  // when it does not serve; empty: nothing on standard output
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, true, ""},
      {"empty ca-cert", {"-ca-cert="}, true, ""},
      {"undefined flag stops before ca-cert",
       {"-bogus", "-ca-cert", "/nonexistent.pem"},
       true,
       "flag provided but not defined: -bogus"},
      {"plain argument stops before ca-cert", {"extra", "--ca-cert=/nonexistent.pem"}, true, ""},
      // Help answers and ends the program, on standard output; nothing is served.
      {"help", {"-h"}, false, "", 0, "Usage of tarvo plugin settings:"},
      {"ca-cert that cannot be read", {"-ca-cert", "/nonexistent.pem"}, false, "plugin tls init"},
      {"client cert without key",
       {"-client-cert=/c.pem"},
       false,
       "both client cert and client key must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bootstrap b;
    RawOptions o;
    o.args = c.args;
    o.env = BootstrapEnv(*b.server, b.db);
    o.env.push_back("TARVO_CACERT=" + b.ca_file);
    RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
    EXPECT_FALSE(r.timed_out);
    if (c.serves) {
      EXPECT_THAT(r.first_line, MatchesRegex(kHandshake));
      EXPECT_EQ(r.stdout_text, r.first_line + "\n");
    } else {
      if (c.stdout_has.empty()) {
        EXPECT_EQ(r.stdout_text, "");
      } else {
        EXPECT_THAT(r.stdout_text, HasSubstr(c.stdout_has));
      }
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.exit_status, c.exit_status);  // a start-up failure is no success
    }
    if (!c.stderr_has.empty()) {
      EXPECT_THAT(r.stderr_text, HasSubstr(c.stderr_has));
    }
  }
}

TEST(EntryFlagsTest, SkipVerifyAloneReachesAnUntrustedEndpoint) {
  Bootstrap b;
  RawOptions o;
  o.env = BootstrapEnv(*b.server, b.db);
  {
    RawResult r = RunRaw(E2E_PLUGIN_PATH, o);  // nothing trusts the endpoint
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, HasSubstr("plugin tls init"));
  }
  o.env = BootstrapEnv(*b.server, b.db);
  o.args = {"-tls-skip-verify"};
  RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
  EXPECT_THAT(r.first_line, MatchesRegex(kHandshake));
}

TEST(EntryFlagsTest, WithoutTheCookieTheProgramRefusesToRun) {
  Bootstrap b;
  RawOptions o;
  RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, HasSubstr("This binary is a plugin."));
}

TEST(EntryMlockTest, OnlyExactlyTrueLocksMemory) {
  for (const char* value : {"True", "1", "TRUE"}) {
    SCOPED_TRACE(value);
    Bootstrap b;
    RawOptions o;
    o.env = BootstrapEnv(*b.server, b.db);
    o.env.push_back("TARVO_CACERT=" + b.ca_file);
    o.env.push_back(std::string("TARVO_PLUGIN_MLOCK_ENABLED=") + value);
    o.memlock_limit_zero = true;
    o.drop_root = true;  // would make "true" fail: these values must not even try
    RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
    EXPECT_THAT(r.first_line, MatchesRegex(kHandshake)) << r.stderr_text;
  }
}

TEST(EntryMlockTest, TrueWithoutThePrivilegeRefusesOnStandardOutput) {
#ifdef ABSL_HAVE_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer turns mlockall into a call that always succeeds";
#endif
  Bootstrap b;
  RawOptions o;
  o.env = BootstrapEnv(*b.server, b.db);
  o.env.push_back("TARVO_CACERT=" + b.ca_file);
  o.env.push_back("TARVO_PLUGIN_MLOCK_ENABLED=true");
  o.memlock_limit_zero = true;
  o.drop_root = true;  // as root the lock-all call would succeed despite the limit
  RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
  if (r.exit_status == 122) GTEST_SKIP() << "cannot drop root to run as nobody here";
  if (::geteuid() != 0 && r.first_line.rfind("1|", 0) == 0) {
    GTEST_SKIP() << "this process may lock memory despite a zero limit";
  }
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);  // serving never started
  // One line: the system's text ("cannot allocate memory" or "operation not permitted").
  EXPECT_THAT(r.stdout_text, MatchesRegex("(cannot allocate memory|operation not permitted)\n"));
  EXPECT_EQ(b.server->Requests().size(), 0u) << "nothing may be served or unwrapped";
}

TEST(EntryMlockTest, TrueWithThePrivilegeLocksAndServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to lock all memory";
#ifdef ABSL_HAVE_ADDRESS_SANITIZER
  GTEST_SKIP() << "locking all of a sanitizer's shadow memory is not meaningful";
#endif
  Bootstrap b;
  RawOptions o;
  o.env = BootstrapEnv(*b.server, b.db);
  o.env.push_back("TARVO_CACERT=" + b.ca_file);
  o.env.push_back("TARVO_PLUGIN_MLOCK_ENABLED=true");
  RawResult r = RunRaw(E2E_PLUGIN_PATH, o);
  EXPECT_THAT(r.first_line, MatchesRegex(kHandshake)) << r.stdout_text << r.stderr_text;
}

}  // namespace
}  // namespace e2e
