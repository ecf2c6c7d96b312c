// dbplugin-host: plays the Tarvo server for one database plugin and runs the steps given on its
// command line against it, in order, while the plugin stays up. See usage() below.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "build_info.h"
#include "dbplugin/database.h"
#include "dbplugin/plugin.h"
#include "dbplugin/status.h"
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "helper/flag/flag.h"
#include "helper/iox/writer.h"
#include "helper/locks/locks.h"
#include "helper/parseutil/parseutil.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"
#include "pluginframework/process.h"
#include "tools/host/plugin_host.h"
#include "tools/host/session.h"
#include "tools/host/show.h"
#include "tools/host/sweep.h"

namespace {

using host::ShowConfig;

// The steps, flags and defaults are written out here by hand, so a change in Specs() or in main's
// options needs one here too.
const char kUsage[] =
    R"(Usage: dbplugin-host [options] STEP [STEP ...]

Launches the database plugin as the Tarvo server would (handshake cookie, protocol versions,
a wrapping token answered by a loopback HTTPS unwrap endpoint of this tool, mutual TLS on the
plugin channel) and runs the steps in order against the one plugin process.

Options:
  -plugin PATH         the plugin executable (default: oracle-database-plugin beside this tool)
  -log-level LEVEL     plugin log lines shown: trace, debug, info, warn, error, off (default debug)
  -metadata-mode       start the plugin in metadata mode (no TLS bootstrap, plain channel)
  -ca-via-env          tell the plugin to trust the unwrap endpoint through TARVO_CACERT
                       instead of its -ca-cert flag
  -show-secrets        print passwords in results (hidden by default)
  -show-shape          describe each hidden password: its length and how many characters of
                       each class it holds (to see a password policy at work)
  -call-timeout DUR    time limit of each call (default 60s)
  -version             print this tool's version and the protocol versions it offers, then exit

The whole command line is checked, and every @FILE read, before the plugin is launched; a
mistake exits with status 2. Exit status 0: every step succeeded and the plugin exited cleanly
(it is ended as the server ends it: Database.Close, SIGTERM, and SIGKILL only after a grace
period); 1 otherwise. After a failed step the tool names every account this run created and did
not revoke.

Steps (each takes its own flags; texts given as @FILE are read from FILE):
  type
  init -config JSON|@FILE|last [-verify=false]
        configure; "last" reuses the map returned by the previous init or rotate-root. The map
        may set the credential keys too (password_length, password_min_upper, ...,
        username_template, username_max_length; see the README)
  create-user -creation STMTS|@FILE [-display-name N] [-role-name R] [-ttl DUR | -no-expiration]
  renew-user [-username NAME] [-renewal STMTS|@FILE] [-ttl DUR]
        move the account's expiration; NAME defaults to the user of the last create-user
  revoke-user [-username NAME] [-revocation STMTS|@FILE]
        NAME defaults to the user of the last create-user
  rotate-root [-statements STMTS|@FILE]
        placeholders {{username}}, {{password}} (the new one) and {{old_password}}, e.g.
        ALTER USER {{username}} IDENTIFIED BY {{password}} REPLACE {{old_password}}
  hold-session -connect ID [-username U -password P] [-seconds N]
        log in through the project's oci8 driver and keep the session open for N seconds
        (0, the default: until the tool ends); defaults to the last created user
  expect-session-ended [-timeout DUR]
        wait until the last held session has been ended by the database
  sleep -seconds N
  sweep [-role R] [-revoke]
        list the accounts that hold the managed role (R, default the init configuration's
        managed_role) and are not among the user names on standard input (the leases the
        server still knows, one a line); a dry run unless -revoke, which revokes each through
        the plugin's RevokeUser with the default statements. The accounts are read over a
        connection of this tool, made from the last init configuration as the plugin makes its
        own; accounts without the role are never touched
  close
        Database.Close: the plugin releases its connections (it is also called on the way out)
)";

// All output of the tool: one writer, one lock, so results and relayed log lines never mix
// within a line.
class Out {
 public:
  Out()
      : w_(std::make_shared<iox::FdWriter>(STDOUT_FILENO)), mu_(std::make_shared<locks::Mutex>()) {}
  void Line(const std::string& s) {
    locks::MutexLock lock(*mu_);
    (void)w_->Write(s + "\n");
  }
  std::shared_ptr<iox::Writer> writer() const { return w_; }
  std::shared_ptr<locks::Mutex> mutex() const { return mu_; }

 private:
  std::shared_ptr<iox::Writer> w_;
  std::shared_ptr<locks::Mutex> mu_;
};

fault::Result<std::string> TextArg(const std::string& value) {
  if (value.empty() || value[0] != '@') return value;
  const std::string path = value.substr(1);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return fault::Errorf("cannot read %s: a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fault::Errorf("cannot read %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fault::Errorf("cannot read %s", path);
  return ss.str();
}

// "24 characters: 3 upper-case, 9 lower-case, 7 digits, 5 other", never the password itself.
std::string Shape(const std::string& password) {
  int upper = 0, lower = 0, digits = 0, other = 0;
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (c >= 'a' && c <= 'z') {
      ++lower;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      ++other;
    }
  }
  return std::to_string(password.size()) + " characters: " + std::to_string(upper) +
         " upper-case, " + std::to_string(lower) + " lower-case, " + std::to_string(digits) +
         " digits, " + std::to_string(other) + " other";
}

class Runner;
struct Step;

// What a step is called, which flags it takes (with their defaults) and what runs it.
struct StepKind {
  const char* name;
  std::vector<std::pair<const char*, const char*>> texts;  // flag, default
  std::vector<std::pair<const char*, bool>> bools;
  // Runs the step: prints `head` ("== 3. init"), what it sends, then what came back.
  fault::Error (Runner::*run)(const std::string& head, const Step& step);
};

// Every step the tool knows, in the order of the usage text.
const std::vector<StepKind>& StepKinds();

// One step of the command line, with its flags parsed and checked, its @FILE texts read.
struct Step {
  std::string name;
  const StepKind* kind = nullptr;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
  // Filled by `CheckSteps`.
  configmap::ConfigMap config;          // init: the map to send (null with "last")
  std::optional<std::string> duration;  // -ttl / -timeout as given, when it applies
  parseutil::Duration parsed{};         // its value
  int64_t seconds = 0;                  // -seconds
  std::set<std::string> leases;         // sweep: the names on standard input
};

// Standard input, read once, when the first step that needs it is checked.
const std::string& StandardInput() {
  static const std::string kText = [] {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    return ss.str();
  }();
  return kText;
}

// Parses every step before anything runs, so a mistake on the command line costs no plugin
// launch. Each step's flags end at the next argument that is not a flag: the next step's name.
bool ParseSteps(std::vector<std::string> args, std::vector<Step>& steps, std::string& error) {
  while (!args.empty()) {
    Step step;
    step.name = args.front();
    args.erase(args.begin());
    for (const auto& k : StepKinds()) {
      if (step.name == k.name) step.kind = &k;
    }
    if (step.kind == nullptr) {
      error = "unknown step \"" + step.name + "\" (try -h)";
      return false;
    }
    // The flag set binds to map entries, which stay in place while it parses.
    std::string messages;
    flag::FlagSet fs(step.name, [&](std::string_view m) { messages += m; });
    for (const auto& [name, def] : step.kind->texts) fs.StringVar(&step.text[name], name, def, "");
    for (const auto& [name, def] : step.kind->bools) fs.BoolVar(&step.flag[name], name, def, "");
    if (auto err = fs.Parse(args)) {
      error = "step " + std::to_string(steps.size() + 1) + " (" + step.name + "): " + err.Text();
      return false;
    }
    args = fs.Args();
    steps.push_back(std::move(step));
  }
  return true;
}

// Checks every step's values and reads its @FILE texts (replacing them by what they hold),
// in order, so that a step that relies on an earlier one ("last", a default user name, the last
// held session) finds that step on the command line.
fault::Error CheckStep(Step& step, const std::set<std::string>& before) {
  auto& t = step.text;
  for (const char* name : {"creation", "revocation", "renewal", "statements"}) {
    auto it = t.find(name);
    if (it == t.end()) continue;
    auto text = TextArg(it->second);
    if (!text.ok()) return fault::Wrapf(std::string("-") + name + ": {{err}}", text.error());
    it->second = *text;
  }
  auto duration = [&](const char* name) -> fault::Error {
    step.duration = t.at(name);
    auto d = parseutil::ParseGoDuration(*step.duration);
    if (!d.ok()) return fault::Wrapf(std::string("bad -") + name + ": {{err}}", d.error());
    if (d->count() < 0) return fault::Errorf("bad -%s: %s is negative", name, *step.duration);
    step.parsed = *d;
    return {};
  };
  auto seconds = [&]() -> fault::Error {
    auto n = parseutil::ParseInt64(t.at("seconds"));
    if (!n.ok() || *n < 0) return fault::New("bad -seconds: a count of seconds");
    step.seconds = *n;
    return {};
  };
  auto needs = [&](const char* what, std::initializer_list<const char*> steps) -> fault::Error {
    for (const char* s : steps) {
      if (before.contains(s)) return {};
    }
    return fault::New(what);
  };
  const std::string& name = step.name;
  if (name == "init") {
    const std::string& source = t.at("config");
    if (source.empty()) return fault::New("-config is required (JSON, @FILE or last)");
    if (source == "last") {
      return needs("\"last\" needs an init or rotate-root step before it", {"init", "rotate-root"});
    }
    auto text = TextArg(source);
    if (!text.ok()) return fault::Wrapf("-config: {{err}}", text.error());
    auto decoded = configmap::Decode(*text);
    if (!decoded.ok() || !*decoded || !(*decoded)->is_object()) {
      return fault::New("-config: the configuration is not a JSON object");
    }
    step.config = *decoded;
  } else if (name == "create-user") {
    if (!step.flag.at("no-expiration")) return duration("ttl");
  } else if (name == "renew-user") {
    if (t.at("username").empty()) {
      if (fault::Error e = needs("no user to renew: give -username", {"create-user"})) return e;
    }
    return duration("ttl");
  } else if (name == "revoke-user") {
    if (t.at("username").empty()) {
      return needs("no user to revoke: give -username", {"create-user"});
    }
  } else if (name == "hold-session") {
    if (t.at("connect").empty()) return fault::New("-connect is required");
    if (t.at("username").empty() != t.at("password").empty()) {
      return fault::New("give -username and -password together");
    }
    if (t.at("username").empty()) {
      if (fault::Error e = needs("no user: give -username and -password", {"create-user"})) {
        return e;
      }
    }
    return seconds();
  } else if (name == "expect-session-ended") {
    if (fault::Error e =
            needs("no session held: give a hold-session step first", {"hold-session"})) {
      return e;
    }
    return duration("timeout");
  } else if (name == "sleep") {
    return seconds();
  } else if (name == "sweep") {
    if (fault::Error e = needs("a sweep connects with the configuration of an init step before it",
                               {"init", "rotate-root"})) {
      return e;
    }
    step.leases = host::LeaseList(StandardInput());
  }
  return {};
}

bool CheckSteps(std::vector<Step>& steps, std::string& error) {
  std::set<std::string> before;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (fault::Error err = CheckStep(steps[i], before)) {
      error = "step " + std::to_string(i + 1) + " (" + steps[i].name + "): " + err.Text();
      return false;
    }
    before.insert(steps[i].name);
  }
  return true;
}

class Runner {
 public:
  Runner(Out& out, host::PluginHost& plugin, bool show_secrets, bool show_shape,
         std::chrono::milliseconds timeout, std::string timeout_text)
      : out_(out),
        plugin_(plugin),
        show_secrets_(show_secrets),
        show_shape_(show_shape),
        timeout_(timeout),
        timeout_text_(std::move(timeout_text)) {}
  ~Runner() {
    for (auto& s : sessions_) s->Close();
  }

  // Runs every step; returns false after the first failure (reported, with the accounts this
  // run created and did not revoke).
  bool Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string head = "== " + std::to_string(i + 1) + ". " + steps[i].name;
      if (fault::Error err = (this->*steps[i].kind->run)(head, steps[i])) {
        std::cerr << "dbplugin-host: step " << i + 1 << " (" << steps[i].name
                  << ") failed: " << err.Text() << std::endl;
        if (!created_.empty()) {
          std::cerr << "dbplugin-host: accounts this run created and did not revoke: "
                    << absl::StrJoin(created_, ", ") << std::endl;
        }
        return false;
      }
    }
    return true;
  }

 private:
  friend const std::vector<StepKind>& StepKinds();

  // A password as results show it.
  std::string ShowPassword(const std::string& password) const {
    if (show_secrets_) return password;
    return show_shape_ ? "[hidden; " + Shape(password) + "]" : "[hidden]";
  }

  // One call to the plugin under the call time-out. A call that the time-out ended reads the
  // same whichever way the transport reports it (a cancel or a deadline, depending on which
  // side noticed first).
  template <typename F>
  auto Call(F&& f) {
    auto [ctx, cancel] = callctx::WithTimeout(callctx::Context::Background(), timeout_);
    auto got = f(ctx);
    const bool timed_out = ctx.Err() == callctx::kDeadlineExceeded;
    cancel();
    if (timed_out && Failed(got) && IsCallEnd(ErrorOf(got))) {
      using Got = decltype(got);
      return Got(fault::Errorf("no answer within -call-timeout %s", timeout_text_));
    }
    return got;
  }
  static bool Failed(const fault::Error& e) { return static_cast<bool>(e); }
  template <typename T>
  static bool Failed(const fault::Result<T>& r) {
    return !r.ok();
  }
  static fault::Error ErrorOf(const fault::Error& e) { return e; }
  template <typename T>
  static fault::Error ErrorOf(const fault::Result<T>& r) {
    return r.error();
  }
  // The transport's own report of a call given up: cancelled or past its deadline.
  static bool IsCallEnd(const fault::Error& err) {
    for (const fault::Error& e : fault::GetAllType<plugindb::GRPCStatusError>(err)) {
      const auto* s = fault::As<plugindb::GRPCStatusError>(e);
      if (s->Code() == grpc::StatusCode::CANCELLED ||
          s->Code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        return true;
      }
    }
    return fault::Is(err, callctx::kDeadlineExceeded) || fault::Is(err, callctx::kCanceled);
  }

  std::string DefaultUser(const Step& step) const {
    std::string username = step.text.at("username");
    return username.empty() ? last_user_.username : username;
  }

  fault::Error Type(const std::string& head, const Step&) {
    out_.Line(head);
    auto got = plugin_.db()->Type();
    if (!got.ok()) return got.error();
    out_.Line("   type: " + *got);
    return {};
  }

  fault::Error Init(const std::string& head, const Step& step) {
    const bool verify = step.flag.at("verify");
    configmap::ConfigMap config;
    if (step.config) {
      config = std::make_shared<nlohmann::json>(*step.config);
    } else {
      if (!last_config_) return fault::New("no configuration returned yet");
      config = std::make_shared<nlohmann::json>(*last_config_);
    }
    out_.Line(head + " (verify_connection=" + (verify ? "true" : "false") + ")");
    out_.Line("   sent:     " + ShowConfig(config, show_secrets_));
    auto got =
        Call([&](const callctx::Context& ctx) { return plugin_.db()->Init(ctx, config, verify); });
    if (!got.ok()) return got.error();
    last_config_ = *got;
    out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
    return {};
  }

  // The expiration a -ttl or -no-expiration asks for, and how it reads.
  std::pair<timeutil::Time, std::string> Expiration(const Step& step) const {
    timeutil::Time expiration;  // the zero time: no expiration
    if (!step.duration) return {expiration, "no expiration"};
    expiration = timeutil::Time::Now();
    expiration.unix_seconds +=
        std::chrono::duration_cast<std::chrono::seconds>(step.parsed).count();
    return {expiration, "expires in " + *step.duration};
  }

  fault::Error CreateUser(const std::string& head, const Step& step) {
    const auto& t = step.text;
    plugindb::Statements st;
    if (!t.at("creation").empty()) st.Creation.push_back(t.at("creation"));
    const auto expiry = Expiration(step);
    const timeutil::Time expiration = expiry.first;
    const std::string& when = expiry.second;
    const std::string display = t.at("display-name"), role = t.at("role-name");
    out_.Line(head + " (display_name=" + display + ", role_name=" + role + ", " + when + ")");
    auto got = Call([&](const callctx::Context& ctx) {
      return plugin_.db()->CreateUser(ctx, st, {display, role}, expiration);
    });
    if (!got.ok()) return got.error();
    last_user_ = *got;
    created_.push_back(got->username);
    out_.Line("   created user " + got->username + " with password " + ShowPassword(got->password));
    return {};
  }

  fault::Error RenewUser(const std::string& head, const Step& step) {
    const std::string username = DefaultUser(step);
    plugindb::Statements st;
    if (!step.text.at("renewal").empty()) st.Renewal.push_back(step.text.at("renewal"));
    const auto expiry = Expiration(step);
    const timeutil::Time expiration = expiry.first;
    const std::string& when = expiry.second;
    out_.Line(head + " (" + username + ", " + when + ")");
    auto err = Call([&](const callctx::Context& ctx) {
      return plugin_.db()->RenewUser(ctx, st, username, expiration);
    });
    if (err) return err;
    out_.Line("   renewed " + username);
    return {};
  }

  fault::Error RevokeUser(const std::string& head, const Step& step) {
    const std::string username = DefaultUser(step);
    plugindb::Statements st;
    if (!step.text.at("revocation").empty()) st.Revocation.push_back(step.text.at("revocation"));
    out_.Line(head + " (" + username + (st.Revocation.empty() ? ", default statements" : "") + ")");
    auto err = Call(
        [&](const callctx::Context& ctx) { return plugin_.db()->RevokeUser(ctx, st, username); });
    if (err) return err;
    std::erase(created_, username);
    out_.Line("   revoked " + username);
    return {};
  }

  fault::Error RotateRoot(const std::string& head, const Step& step) {
    std::vector<std::string> list;
    if (!step.text.at("statements").empty()) list.push_back(step.text.at("statements"));
    out_.Line(head + (list.empty() ? " (default statement)" : ""));
    auto got = Call([&](const callctx::Context& ctx) {
      return plugin_.db()->RotateRootCredentials(ctx, list);
    });
    if (!got.ok()) return got.error();
    last_config_ = *got;
    out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
    if (show_shape_ && *got && (*got)->is_object() && (*got)->contains("password") &&
        (**got)["password"].is_string()) {
      out_.Line("   new root password " + ShowPassword((**got)["password"].get<std::string>()));
    }
    return {};
  }

  fault::Error HoldSession(const std::string& head, const Step& step) {
    const auto& t = step.text;
    std::string username = t.at("username"), password = t.at("password");
    if (username.empty()) {
      username = last_user_.username;
      password = last_user_.password;
    }
    if (username.empty()) return fault::New("no user: give -username and -password");
    const std::string connect = t.at("connect");
    out_.Line(head + " (" + username + "@" + connect + ", " +
              (step.seconds > 0 ? std::to_string(step.seconds) + "s" : "until the end") + ")");
    auto s =
        host::HeldSession::Open(username, password, connect, std::chrono::seconds(step.seconds),
                                [this](const std::string& line) { out_.Line("   " + line); });
    if (!s.ok()) return fault::Wrapf("login failed: {{err}}", s.error());
    out_.Line("   logged in; the database says USER = " + (*s)->DatabaseUser());
    sessions_.push_back(std::move(s).value());
    return {};
  }

  fault::Error ExpectSessionEnded(const std::string& head, const Step& step) {
    if (sessions_.empty()) return fault::New("no session held");
    out_.Line(head);
    auto why = sessions_.back()->WaitEnded(
        std::chrono::duration_cast<std::chrono::milliseconds>(step.parsed));
    if (sessions_.back()->Alive()) return fault::New("the session is still open");
    out_.Line(std::string("   the session has ended") +
              (why ? ": " + why->Text() : " (its hold time passed)"));
    return {};
  }

  fault::Error Sleep(const std::string& head, const Step& step) {
    out_.Line(head + " (" + std::to_string(step.seconds) + "s)");
    auto [ctx, c] = callctx::WithCancel(callctx::Context::Background());
    ctx.WaitFor(std::chrono::seconds(step.seconds));
    c();
    return {};
  }

  fault::Error Sweep(const std::string& head, const Step& step) {
    std::string role = step.text.at("role");
    if (role.empty() && last_config_ && last_config_->is_object()) {
      auto it = last_config_->find("managed_role");
      if (it != last_config_->end() && it->is_string()) role = it->get<std::string>();
    }
    if (role.empty()) {
      return fault::New(
          "no managed role: give -role or set managed_role in the init configuration");
    }
    const bool revoke = step.flag.at("revoke");
    out_.Line(absl::StrFormat("%s (role %s, %d lease(s) on standard input, %s)", head, role,
                              step.leases.size(), revoke ? "revoking" : "dry run"));
    auto marked = Call(
        [&](const callctx::Context& ctx) { return host::MarkedAccounts(ctx, last_config_, role); });
    if (!marked.ok()) return marked.error();
    const std::vector<std::string> orphans = host::Orphans(*marked, step.leases);
    int revoked = 0, failed = 0;
    for (const std::string& name : orphans) {
      if (!revoke) {
        out_.Line("   orphan " + name + " (holds " + role + ", no lease names it)");
        continue;
      }
      auto err = Call(
          [&](const callctx::Context& ctx) { return plugin_.db()->RevokeUser(ctx, {}, name); });
      if (err) {
        ++failed;
        out_.Line("   revoking orphan " + name + " failed: " + err.Text());
        continue;
      }
      ++revoked;
      std::erase(created_, name);
      out_.Line("   revoked orphan " + name);
    }
    std::string summary =
        absl::StrFormat("   sweep: %d account(s) hold role %s, %d of them without a lease",
                        marked->size(), role, orphans.size());
    if (revoke) {
      absl::StrAppendFormat(&summary, ": %d revoked, %d failed", revoked, failed);
    } else {
      summary += ": dry run, nothing changed (-revoke revokes them)";
    }
    out_.Line(summary);
    if (failed > 0) return fault::Errorf("%d orphan(s) could not be revoked", failed);
    return {};
  }

  fault::Error Close(const std::string& head, const Step&) {
    out_.Line(head);
    if (fault::Error err = plugin_.CloseDatabase()) return err;
    out_.Line("   the plugin has released its connections");
    return {};
  }

  Out& out_;
  host::PluginHost& plugin_;
  const bool show_secrets_;
  const bool show_shape_;
  const std::chrono::milliseconds timeout_;
  const std::string timeout_text_;
  configmap::ConfigMap last_config_;
  plugindb::UserCredentials last_user_;
  std::vector<std::string> created_;  // created by this run and not revoked, in order
  // In the order of opening; entries stay here after their session has ended, until the destructor
  // closes them.
  std::vector<std::unique_ptr<host::HeldSession>> sessions_;
};

const std::vector<StepKind>& StepKinds() {
  static const std::vector<StepKind> kKinds = {
      {"type", {}, {}, &Runner::Type},
      {"init", {{"config", ""}}, {{"verify", true}}, &Runner::Init},
      {"create-user",
       {{"creation", ""}, {"display-name", "demo"}, {"role-name", "role"}, {"ttl", "1h"}},
       {{"no-expiration", false}},
       &Runner::CreateUser},
      {"renew-user", {{"username", ""}, {"renewal", ""}, {"ttl", "1h"}}, {}, &Runner::RenewUser},
      {"revoke-user", {{"username", ""}, {"revocation", ""}}, {}, &Runner::RevokeUser},
      {"rotate-root", {{"statements", ""}}, {}, &Runner::RotateRoot},
      {"hold-session",
       {{"connect", ""}, {"username", ""}, {"password", ""}, {"seconds", "0"}},
       {},
       &Runner::HoldSession},
      {"expect-session-ended", {{"timeout", "10s"}}, {}, &Runner::ExpectSessionEnded},
      {"sleep", {{"seconds", "1"}}, {}, &Runner::Sleep},
      {"sweep", {{"role", ""}}, {{"revoke", false}}, &Runner::Sweep},
      {"close", {}, {}, &Runner::Close},
  };
  return kKinds;
}

// Looks beside the running executable: /opt/bin/dbplugin-host gives
// /opt/bin/oracle-database-plugin. If the link cannot be read, the directory part of argv[0] is
// used; without one, the path is relative to the working directory.
std::string DefaultPluginPath(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::path(argv0).parent_path() : self.parent_path();
  return (dir / "oracle-database-plugin").string();
}

// "dbplugin-host 0.1.0 (commit 1a2b3c4d5e6f)" and the protocol versions it offers.
std::string VersionText() {
  std::vector<int> versions;
  for (const auto& [v, set] : plugindb::VersionedPlugins(nullptr)) versions.push_back(v);
  return absl::StrFormat(
      "dbplugin-host %s (commit %s)\nplugin protocol versions: %s (handshake core version %d)\n",
      TDP_VERSION, TDP_COMMIT, absl::StrJoin(versions, ", "), plugin::kCoreProtocolVersion);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin_path = DefaultPluginPath(argv[0]);
  std::string log_level = "debug", call_timeout = "60s";
  bool metadata = false, ca_via_env = false, show_secrets = false, show_shape = false,
       version = false;

  std::string flag_messages;
  flag::FlagSet fs("dbplugin-host", [&](std::string_view s) { flag_messages += s; });
  fs.StringVar(&plugin_path, "plugin", plugin_path, "the plugin executable");
  fs.StringVar(&log_level, "log-level", "debug", "plugin log lines shown");
  fs.StringVar(&call_timeout, "call-timeout", "60s", "time limit of each call");
  fs.BoolVar(&metadata, "metadata-mode", false, "start the plugin in metadata mode");
  fs.BoolVar(&ca_via_env, "ca-via-env", false, "trust the unwrap endpoint through TARVO_CACERT");
  fs.BoolVar(&show_secrets, "show-secrets", false, "print passwords in results");
  fs.BoolVar(&show_shape, "show-shape", false, "describe each hidden password");
  fs.BoolVar(&version, "version", false, "print the version and exit");
  if (auto err = fs.Parse(args)) {
    if (err == flag::ErrHelp) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "dbplugin-host: " << err.Text() << "\n\n" << kUsage;
    return 2;
  }
  if (version) {
    std::cout << VersionText();
    return 0;
  }
  if (fs.Args().empty()) {
    std::cerr << "dbplugin-host: no step given\n\n" << kUsage;
    return 2;
  }
  auto timeout = parseutil::ParseGoDuration(call_timeout);
  if (!timeout.ok()) {
    std::cerr << "dbplugin-host: bad -call-timeout: " << timeout.error().Text() << "\n";
    return 2;
  }
  if (timeout->count() <= 0) {
    std::cerr << "dbplugin-host: bad -call-timeout: " << call_timeout << " is not positive\n";
    return 2;
  }
  std::optional<logging::Level> level;
  if (log_level != "off") {
    level = logging::LevelFromString(log_level);
    if (*level == logging::Level::NoLevel) {
      std::cerr << "dbplugin-host: bad -log-level " << log_level
                << " (trace, debug, info, warn, error or off)\n";
      return 2;
    }
  }
  std::vector<Step> steps;
  std::string step_error;
  if (!ParseSteps(fs.Args(), steps, step_error) || !CheckSteps(steps, step_error)) {
    std::cerr << "dbplugin-host: " << step_error << "\n";
    return 2;
  }
  if (::access(plugin_path.c_str(), X_OK) != 0 || std::filesystem::is_directory(plugin_path)) {
    std::cerr << "dbplugin-host: the plugin " << plugin_path
              << " is not an executable file (give -plugin PATH)\n";
    return 2;
  }

  Out out;
  host::PluginOptions options;
  options.path = plugin_path;
  options.metadata_mode = metadata;
  options.ca_via_env = ca_via_env;
  if (level) {
    logging::LoggerOptions lo;
    lo.Level = *level;
    lo.Output = out.writer();
    lo.Mutex = out.mutex();
    lo.TimeFormat = "15:04:05.000";
    options.logger = logging::New(lo);
  }

  out.Line("== launching " + plugin_path +
           (metadata ? " in metadata mode" : " with the TLS bootstrap"));
  auto plugin = host::PluginHost::Launch(options);
  if (!plugin.ok()) {
    std::cerr << "dbplugin-host: " << plugin.error().Text() << "\n";
    return 1;
  }
  for (const auto& r : (*plugin)->UnwrapRequests()) out.Line("   unwrap endpoint: " + r);
  out.Line("   connected: protocol version " + std::to_string((*plugin)->NegotiatedVersion()) +
           (metadata ? ", plain channel" : ", mutual TLS"));

  bool ok;
  {
    Runner runner(out, **plugin, show_secrets, show_shape,
                  std::chrono::duration_cast<std::chrono::milliseconds>(*timeout), call_timeout);
    ok = runner.Run(steps);
  }
  out.Line("== stopping the plugin (Database.Close, then SIGTERM)");
  const host::PluginHost::Ending& ending = (*plugin)->Stop();
  if (!ending.close_error.empty()) {
    std::cerr << "dbplugin-host: closing the database failed: " << ending.close_error << "\n";
    ok = false;
  }
  if (!ending.wait_status) {
    out.Line("   the plugin has ended");
  } else if (fault::Error status = plugin::WaitStatusError(*ending.wait_status)) {
    std::cerr << "dbplugin-host: the plugin did not exit cleanly: " << status.Text() << "\n";
    ok = false;
  } else {
    out.Line("   the plugin exited with status 0");
  }
  plugin->reset();
  return ok ? 0 : 1;
}
