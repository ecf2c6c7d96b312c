// The dbplugin-host executable as an operator runs it: its command line, what it prints, and how
// it ends the real plugin, against the Oracle stand-in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "nlohmann/json.hpp"
#include "tests/e2e/e2e_support.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRootUser[] = "SYSTEM";
constexpr char kRootPassword[] = "Root-Secret-77q";
constexpr char kCreation[] =
    "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"; GRANT CONNECT, CREATE SESSION TO "
    "{{name}}";

struct ToolRun {
  int status = -1;  // the exit status, -1 when it did not exit by itself
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// Runs `path` with `args` (after the program name) and `env` (before this process's own
// environment), its outputs in files of `dir`; waits for it to end.
ToolRun RunProgram(const std::string& dir, const std::string& path,
                   const std::vector<std::string>& args, std::vector<std::string> env,
                   const std::string& input = "/dev/null") {
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = std::move(env);
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir + "/tool.out", err = dir + "/tool.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ToolRun run;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// Runs dbplugin-host on the plugin with `args` and the stand-in's environment, standard input
// read from the file `input`.
ToolRun RunTool(const e2e::StandinDB& db, const std::vector<std::string>& args,
                const std::string& input = "/dev/null") {
  std::vector<std::string> all = {"-plugin", PLUGIN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> env = db.PluginEnv();
  env.push_back("TMPDIR=" + db.SocketDir());
  return RunProgram(db.dir(), HOST_TOOL_PATH, all, env, input);
}

std::string WriteFile(const e2e::StandinDB& db, const std::string& name, const std::string& text) {
  std::string path = db.dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Every "created user NAME" line of the tool's output, in order.
std::vector<std::string> CreatedUsers(const std::string& out) {
  std::vector<std::string> names;
  const std::regex line("created user (\\S+) with password");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(HostToolTest, BadCommandLinesExitTwoBeforeLaunchingAnything) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  const std::string config = WriteFile(db, "config.json", db.Config(kRootPassword).dump());
  const std::string missing = db.dir() + "/no-such-file";
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // part of the one line on standard error
  } cases[] = {
      {{}, "no step given"},
      {{"bogus"}, "unknown step \"bogus\""},
      {{"type", "-x"}, "step 1 (type): flag provided but not defined: -x"},
      {{"-call-timeout", "3", "type"}, "bad -call-timeout"},
      {{"-call-timeout", "0s", "type"}, "bad -call-timeout: 0s is not positive"},
      {{"-log-level", "loud", "type"}, "bad -log-level loud"},
      {{"init"}, "step 1 (init): -config is required"},
      {{"init", "-config", "@" + missing}, "step 1 (init): -config: cannot read " + missing},
      {{"init", "-config", "@" + db.dir()}, "-config: cannot read " + db.dir() + ": a directory"},
      {{"init", "-config", "[1, 2]"}, "step 1 (init): -config: the configuration is not a JSON"},
      {{"init", "-config", "last"}, "\"last\" needs an init or rotate-root step before it"},
      {{"create-user", "-ttl", "soon"}, "step 1 (create-user): bad -ttl"},
      {{"create-user", "-creation", "@" + missing}, "-creation: cannot read " + missing},
      {{"renew-user", "-username", "u", "-ttl", "-1h"}, "bad -ttl: -1h is negative"},
      {{"renew-user"}, "no user to renew: give -username"},
      {{"revoke-user"}, "step 1 (revoke-user): no user to revoke: give -username"},
      {{"rotate-root", "-statements", "@" + missing}, "-statements: cannot read " + missing},
      {{"hold-session"}, "step 1 (hold-session): -connect is required"},
      {{"hold-session", "-connect", "db", "-username", "u"}, "give -username and -password"},
      {{"expect-session-ended"}, "no session held: give a hold-session step first"},
      {{"sleep", "-seconds", "-1"}, "bad -seconds"},
      // The mistake is in a later step: nothing of the earlier ones runs either.
      {{"init", "-config", "@" + config, "create-user", "-creation", kCreation, "revoke-user",
        "-revocation", "@" + missing},
       "step 3 (revoke-user): -revocation: cannot read " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = RunTool(db, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.complaint));
    EXPECT_THAT(run.out, Not(HasSubstr("== launching")));
  }
  // No plugin reached the database.
  EXPECT_EQ(db.Read()["log"], nlohmann::json::array());
}

TEST(HostToolTest, ACallPastTheTimeOutReadsTheSameEveryTime) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  const std::string config = WriteFile(db, "config.json", db.Config(kRootPassword).dump());
  // The network dies under the grant: only the time-outs end the call.
  db.Set("faults", {{{"match", "GRANT"}, {"hang", true}}});
  ToolRun run = RunTool(db, {"-call-timeout", "2s", "init", "-config", "@" + config, "create-user",
                             "-creation", kCreation});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("dbplugin-host: step 2 (create-user) failed: no answer within "
                                 "-call-timeout 2s\n"));
}

TEST(HostToolTest, AFailedStepNamesTheAccountsLeftBehind) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  const std::string config = WriteFile(db, "config.json", db.Config(kRootPassword).dump());
  ToolRun run =
      RunTool(db, {"init", "-config", "@" + config, "create-user", "-creation", kCreation,
                   "-role-name", "kept", "create-user", "-creation", kCreation, "-role-name",
                   "gone", "revoke-user", "hold-session", "-connect", "nowhere:1521/XE"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> created = CreatedUsers(run.out);
  ASSERT_EQ(created.size(), 2u) << run.out;
  EXPECT_THAT(run.err, HasSubstr("step 5 (hold-session) failed: login failed"));
  EXPECT_THAT(run.err, HasSubstr("dbplugin-host: accounts this run created and did not revoke: " +
                                 created[0] + "\n"));
  EXPECT_THAT(run.err, Not(HasSubstr(created[1])));
}

// The sweep lists exactly the accounts that hold the managed role and that no lease on standard
// input names; -revoke revokes those and nothing else. An account without the role, a role
// that holds it and an account holding it WITH ADMIN OPTION are never listed.
TEST(HostToolTest, SweepFindsAndRevokesOnlyMarkedAccountsWithoutALease) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  nlohmann::json users = db.Read()["users"];
  auto account = [](std::vector<std::string> privileges, std::vector<std::string> admin = {}) {
    return nlohmann::json{{"password", "pw"}, {"privileges", privileges}, {"admin", admin}};
  };
  users["V_KEPT"] = account({"CONNECT", "TARVO_MANAGED"});
  users["V_ORPHAN"] = account({"CONNECT", "TARVO_MANAGED"});
  users["V_LATE"] = account({"TARVO_MANAGED"});
  users["APP_OWNER"] = account({"CONNECT"});
  users["SEC_ADMIN"] = account({"TARVO_MANAGED"}, {"TARVO_MANAGED"});
  db.Set("users", users);
  db.Set("roles", {{"TARVO_MANAGED",
                    {{"privileges", nlohmann::json::array()},
                     {"admin", nlohmann::json::array()},
                     {"created_by", kRootUser}}},
                   {"APP_ROLE",
                    {{"privileges", {"TARVO_MANAGED"}},
                     {"admin", nlohmann::json::array()},
                     {"created_by", kRootUser}}}});
  nlohmann::json cfg = db.Config(kRootPassword);
  cfg["managed_role"] = "tarvo_managed";
  const std::string config = WriteFile(db, "config.json", cfg.dump());
  // The server's leases: names as it holds them, in any case, with blank lines.
  const std::string leases = WriteFile(db, "leases.txt", "v_kept\n\n  app_owner  \nv_gone\n");

  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> lines;  // in the output
    std::set<std::string> left;      // of the accounts above, after the run
  };
  const std::set<std::string> all = {"V_KEPT", "V_ORPHAN", "V_LATE", "APP_OWNER", "SEC_ADMIN"};
  const Case cases[] = {
      {{},
       {"   orphan V_ORPHAN (holds tarvo_managed, no lease names it)\n",
        "   orphan V_LATE (holds tarvo_managed, no lease names it)\n",
        "   sweep: 3 account(s) hold role tarvo_managed, 2 of them without a lease: dry run, "
        "nothing changed (-revoke revokes them)\n"},
       all},
      {{"-revoke"},
       {"   revoked orphan V_ORPHAN\n", "   revoked orphan V_LATE\n",
        "   sweep: 3 account(s) hold role tarvo_managed, 2 of them without a lease: 2 revoked, 0 "
        "failed\n"},
       {"V_KEPT", "APP_OWNER", "SEC_ADMIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "dry run" : "revoke");
    std::vector<std::string> args = {"init", "-config", "@" + config, "sweep"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun run = RunTool(db, args, leases);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& line : c.lines) EXPECT_THAT(run.out, HasSubstr(line));
    EXPECT_THAT(run.out, Not(HasSubstr("APP_OWNER")));
    EXPECT_THAT(run.out, Not(HasSubstr("SEC_ADMIN")));
    EXPECT_THAT(run.out, Not(HasSubstr("orphan APP_ROLE")));
    const nlohmann::json state = db.Read();
    std::set<std::string> left;
    for (const std::string& name : all) {
      if (state["users"].contains(name)) left.insert(name);
    }
    EXPECT_EQ(left, c.left);
  }
}

// How many sessions the stand-in's call log shows begun and ended.
std::pair<int, int> SessionsBegunAndEnded(const std::string& log_file) {
  int begun = 0, ended = 0;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("call")) continue;
    if (j["call"] == "OCISessionBegin") ++begun;
    if (j["call"] == "OCISessionEnd") ++ended;
  }
  return {begun, ended};
}

TEST(HostToolTest, APlainRunEndsThePluginCleanlyAndShowsNoPassword) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  db.Set("log_file", "calls.log");
  // The password sits in the connection string too, as some operators write it.
  nlohmann::json cfg = db.Config(kRootPassword);
  cfg["connection_url"] =
      std::string(kRootUser) + "/" + kRootPassword + "@" + e2e::StandinDB::kConnect;
  const std::string config = WriteFile(db, "config.json", cfg.dump());
  ToolRun run = RunTool(db, {"-log-level", "debug", "init", "-config", "@" + config, "create-user",
                             "-creation", kCreation, "revoke-user"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("the plugin exited with status 0"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("failed to exit gracefully")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(kRootPassword)));
  EXPECT_THAT(run.out, HasSubstr(std::string("\"connection_url\":\"") + kRootUser + "/[hidden]@" +
                                 e2e::StandinDB::kConnect + "\""));
  // The plugin closed its pool: every session it began (it is the only client here) has ended,
  // none leaked.
  const auto [begun, ended] = SessionsBegunAndEnded(db.dir() + "/calls.log");
  EXPECT_GT(begun, 0);
  EXPECT_EQ(ended, begun);
  const nlohmann::json state = db.Read();
  EXPECT_FALSE(state.contains("leaks")) << state["leaks"].dump();
  EXPECT_EQ(state["sessions"], nlohmann::json::array());
}

}  // namespace

namespace {

TEST(HostToolTest, BothProgramsAnswerVersionAndHelpWithoutServing) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  const std::string version = std::string(" ") + TDP_VERSION + " (commit " + TDP_COMMIT + ")\n";
  const std::string protocols = "plugin protocol versions: 3, 4 (handshake core version 1)\n";
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output, or a part of it (with `part`)
    bool part;
  } cases[] = {
      {PLUGIN_PATH, {"-version"}, 0, "oracle-database-plugin" + version + protocols, false},
      {HOST_TOOL_PATH, {"-version"}, 0, "dbplugin-host" + version + protocols, false},
      {PLUGIN_PATH, {"-h"}, 0, "Usage of tarvo plugin settings:\n", true},
      {HOST_TOOL_PATH, {"-h"}, 0, "Usage: dbplugin-host [options] STEP [STEP ...]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args[0]);
    // No handshake cookie: serving would refuse with status 1.
    ToolRun run = RunProgram(db.dir(), c.path, c.args, {});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.part) {
      EXPECT_THAT(run.out, HasSubstr(c.out));
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("This binary is a plugin")));
  }
  // Every flag of the plugin says what it does.
  ToolRun help = RunProgram(db.dir(), PLUGIN_PATH, {"-h"}, {});
  for (const char* flag : {"-ca-cert", "-ca-path", "-client-cert", "-client-key",
                           "-tls-skip-verify", "-version", "-probe-client"}) {
    EXPECT_THAT(help.out, HasSubstr(std::string("  ") + flag)) << help.out;
  }
  EXPECT_THAT(help.out, Not(HasSubstr("\t\n"))) << "a flag without a description";
}

TEST(HostToolTest, ProbeClientNamesTheLibraryItLoadsOrWhyNone) {
  e2e::StandinDB db(kRootUser, kRootPassword);
  ToolRun found = RunProgram(db.dir(), PLUGIN_PATH, {"-probe-client"}, db.PluginEnv());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, ::testing::MatchesRegex("client library: libclntsh\\.so\\.12\\.1 "
                                                 "\\(/.*/libclntsh\\.so\\.12\\.1\\)\n"
                                                 "OCIClientVersion: [0-9]+(\\.[0-9]+){4}\n"));
  // Without the stand-in's directory the loader finds no client on this machine.
  ToolRun missing =
      RunProgram(db.dir(), PLUGIN_PATH, {"-probe-client"}, {"LD_LIBRARY_PATH=/nonexistent"});
  if (missing.status == 0) GTEST_SKIP() << "an Oracle client is installed here: " << missing.out;
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no usable Oracle client library: "));
  EXPECT_THAT(missing.err, HasSubstr("libclntsh.so.12.1"));
}

}  // namespace
