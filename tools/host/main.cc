// dbplugin-host: plays the Tarvo server for one database plugin and runs the steps given on its
// command line against it, in order, while the plugin stays up. See usage() below.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dbplugin/database.h"
#include "helper/configmap/config_map.h"
#include "helper/context/context.h"
#include "helper/flag/flag.h"
#include "helper/iox/writer.h"
#include "helper/parseutil/parseutil.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"
#include "tools/host/plugin_host.h"
#include "tools/host/session.h"

namespace {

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
  -call-timeout DUR    time limit of each call (default 60s)

Steps (each takes its own flags; texts given as @FILE are read from FILE):
  type
  init -config JSON|@FILE|last [-verify=false]
        configure; "last" reuses the map returned by the previous init or rotate-root
  create-user -creation STMTS|@FILE [-display-name N] [-role-name R] [-ttl DUR | -no-expiration]
  revoke-user [-username NAME] [-revocation STMTS|@FILE]
        NAME defaults to the user of the last create-user
  rotate-root [-statements STMTS|@FILE]
  hold-session -connect ID [-username U -password P] [-seconds N]
        log in through the project's oci8 driver and keep the session open for N seconds
        (0, the default: until the tool ends); defaults to the last created user
  expect-session-ended [-timeout DUR]
        wait until the last held session has been ended by the database
  sleep -seconds N
)";

// All output of the tool: one writer, one lock, so results and relayed log lines never mix
// within a line.
class Out {
 public:
  // Shared pointers, because main also hands the writer and the mutex to the plugin's logger.
  Out() : w_(std::make_shared<iox::FdWriter>(STDOUT_FILENO)), mu_(std::make_shared<std::mutex>()) {}
  // Text and line end go out in one write under the lock. A failed write is ignored, so lost
  // output does not stop a run.
  void Line(const std::string& s) {
    std::lock_guard<std::mutex> lock(*mu_);
    (void)w_->Write(s + "\n");
  }
  std::shared_ptr<iox::Writer> writer() const { return w_; }
  std::shared_ptr<std::mutex> mutex() const { return mu_; }

 private:
  std::shared_ptr<iox::Writer> w_;
  std::shared_ptr<std::mutex> mu_;
};

// Resolves the @FILE form: "@a.sql" gives the bytes of a.sql, line ends included, while a text
// without the leading "@" comes back unchanged. An empty value stays empty, which callers read as
// "not given".
fault::Result<std::string> TextArg(const std::string& value) {
  if (value.empty() || value[0] != '@') return value;
  std::ifstream in(value.substr(1), std::ios::binary);
  if (!in) return fault::Errorf("cannot read %s", value.substr(1));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of a configuration map fit for printing: passwords hidden unless asked for.
std::string ShowConfig(const configmap::ConfigMap& map, bool show_secrets) {
  if (!map) return "null";
  // A deep copy, so hiding the password here leaves the map that is sent to the plugin unchanged.
  nlohmann::json copy = *map;
  if (!show_secrets && copy.is_object()) {
    for (auto& [k, v] : copy.items()) {
      // An empty password stays visible, which shows that none was set.
      if (k == "password" && v.is_string() && !v.get<std::string>().empty()) v = "[hidden]";
    }
  }
  return copy.dump();
}

// One step of the command line, with its flags parsed.
struct Step {
  std::string name;
  // After parsing, both maps have an entry for every flag in the step's StepSpec, given or not,
  // which is why RunStep can use at() without a check.
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
};

// Declares a step's name, its flags and their defaults; ParseSteps builds a flag set from it.
struct StepSpec {
  const char* name;
  std::vector<std::pair<const char*, const char*>> texts;  // flag, default
  std::vector<std::pair<const char*, bool>> bools;
};

// A new step needs an entry here and a branch with the same name in RunStep. The table is built on
// first use and then lives until exit, so pointers into it stay valid.
const std::vector<StepSpec>& Specs() {
  static const std::vector<StepSpec> specs = {
      {"type", {}, {}},
      {"init", {{"config", ""}}, {{"verify", true}}},
      {"create-user",
       {{"creation", ""}, {"display-name", "demo"}, {"role-name", "role"}, {"ttl", "1h"}},
       {{"no-expiration", false}}},
      {"revoke-user", {{"username", ""}, {"revocation", ""}}, {}},
      {"rotate-root", {{"statements", ""}}, {}},
      {"hold-session", {{"connect", ""}, {"username", ""}, {"password", ""}, {"seconds", "0"}}, {}},
      {"expect-session-ended", {{"timeout", "10s"}}, {}},
      {"sleep", {{"seconds", "1"}}, {}},
  };
  return specs;
}

// Parses every step before anything runs, so a mistake on the command line costs no plugin
// launch. Each step's flags end at the next argument that is not a flag: the next step's name.
bool ParseSteps(std::vector<std::string> args, std::vector<Step>& steps, std::string& error) {
  // Each round takes one step off the front. For "init -config @c.json type" the first round takes
  // "init", parses its flag and leaves "type" for the second.
  while (!args.empty()) {
    Step step;
    step.name = args.front();
    args.erase(args.begin());
    const StepSpec* spec = nullptr;
    for (const auto& s : Specs()) {
      if (step.name == s.name) spec = &s;
    }
    if (spec == nullptr) {
      error = "unknown step \"" + step.name + "\" (try -h)";
      return false;
    }
    // The flag set binds to map entries, which stay in place while it parses.
    std::string messages;
    flag::FlagSet fs(step.name, [&](std::string_view m) { messages += m; });
    for (const auto& [name, def] : spec->texts) fs.StringVar(&step.text[name], name, def, "");
    for (const auto& [name, def] : spec->bools) fs.BoolVar(&step.flag[name], name, def, "");
    if (auto err = fs.Parse(args)) {
      // Steps are numbered from 1, as in the headings that Run prints.
      error = "step " + std::to_string(steps.size() + 1) + " (" + step.name + "): " + err.Text();
      return false;
    }
    args = fs.Args();
    // Moved only after parsing, when the flag set no longer writes through its pointers into the
    // step.
    steps.push_back(std::move(step));
  }
  return true;
}

// Runs the parsed steps against one plugin and carries results from step to step: the last
// configuration, the last created user and the held sessions. It keeps references to the output
// and the plugin, so both must outlive it.
class Runner {
 public:
  Runner(Out& out, host::PluginHost& plugin, bool show_secrets, std::chrono::milliseconds timeout)
      : out_(out), plugin_(plugin), show_secrets_(show_secrets), timeout_(timeout) {}
  // The sessions report through a callback that captures this object, so they are closed while its
  // members still exist.
  ~Runner() {
    for (auto& s : sessions_) s->Close();
  }

  // Runs every step; returns false after the first failure (reported).
  bool Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string head = "== " + std::to_string(i + 1) + ". " + steps[i].name;
      // An empty error converts to false and means success. The first real one ends the run, since
      // later steps may build on this one's result.
      if (fault::Error err = RunStep(head, steps[i])) {
        std::cerr << "dbplugin-host: step " << i + 1 << " (" << steps[i].name
                  << ") failed: " << err.Text() << std::endl;
        return false;
      }
    }
    return true;
  }

 private:
  // A context that ends after the call time-out; `cancel` releases it.
  callctx::Context CallContext(callctx::CancelFunc* cancel) {
    auto [ctx, c] = callctx::WithTimeout(callctx::Context::Background(), timeout_);
    *cancel = c;
    return ctx;
  }

  // Picks the branch by name. Each branch checks its arguments before printing the heading, so a
  // bad argument is reported without one, and then makes its call and prints the result.
  fault::Error RunStep(const std::string& head, const Step& step) {
    const auto& t = step.text;
    const auto& b = step.flag;
    callctx::CancelFunc cancel;
    if (step.name == "type") {
      out_.Line(head);
      auto got = plugin_.db()->Type();
      if (!got.ok()) return got.error();
      out_.Line("   type: " + *got);
      return {};
    }
    if (step.name == "init") {
      const bool verify = b.at("verify");
      configmap::ConfigMap config;
      if (t.at("config") == "last") {
        // Null until an init or rotate-root has succeeded.
        if (!last_config_) return fault::New("no configuration returned yet");
        // The plugin call gets its own copy, so nothing done to that map can reach the stored one.
        config = std::make_shared<nlohmann::json>(*last_config_);
      } else {
        auto text = TextArg(t.at("config"));
        if (!text.ok()) return text.error();
        auto decoded = configmap::Decode(*text);
        if (!decoded.ok()) {
          return fault::Wrapf("the configuration is not a JSON object: {{err}}", decoded.error());
        }
        config = *decoded;
      }
      out_.Line(head + " (verify_connection=" + (verify ? "true" : "false") + ")");
      out_.Line("   sent:     " + ShowConfig(config, show_secrets_));
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->Init(ctx, config, verify);
      // Released as soon as the call returns and before the result is checked, so the error path
      // releases it too. The other plugin calls with a context follow the same order.
      cancel();
      if (!got.ok()) return got.error();
      // Keeps the returned map rather than the one sent, so "last" passes on whatever the plugin
      // changed in it.
      last_config_ = *got;
      out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
      return {};
    }
    if (step.name == "create-user") {
      plugindb::Statements st;
      auto c = TextArg(t.at("creation"));
      if (!c.ok()) return c.error();
      // The whole text becomes one list element, even when it holds several statements. An empty
      // text leaves the list empty.
      if (!c->empty()) st.Creation.push_back(*c);
      timeutil::Time expiration;  // the zero time: no expiration
      std::string when = "no expiration";
      // With -no-expiration the -ttl value is not even parsed, and the time stays zero.
      if (!b.at("no-expiration")) {
        auto d = parseutil::ParseGoDuration(t.at("ttl"));
        if (!d.ok()) return fault::Wrapf("bad -ttl: {{err}}", d.error());
        expiration = timeutil::Time::Now();
        // Counts whole seconds and drops the rest: "1h" adds 3600 and "1500ms" adds 1.
        expiration.unix_seconds += std::chrono::duration_cast<std::chrono::seconds>(*d).count();
        when = "expires in " + t.at("ttl");
      }
      const std::string display = t.at("display-name"), role = t.at("role-name");
      out_.Line(head + " (display_name=" + display + ", role_name=" + role + ", " + when + ")");
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->CreateUser(ctx, st, {display, role}, expiration);
      cancel();
      if (!got.ok()) return got.error();
      // revoke-user and hold-session fall back to this user when no name is given.
      last_user_ = *got;
      out_.Line("   created user " + got->username + " with password " +
                (show_secrets_ ? got->password : "[hidden]"));
      return {};
    }
    if (step.name == "revoke-user") {
      std::string username = t.at("username");
      // Still empty when no create-user has succeeded, which the next check reports.
      if (username.empty()) username = last_user_.username;
      if (username.empty()) return fault::New("no user to revoke: give -username");
      plugindb::Statements st;
      auto r = TextArg(t.at("revocation"));
      if (!r.ok()) return r.error();
      if (!r->empty()) st.Revocation.push_back(*r);
      out_.Line(head + " (" + username + (st.Revocation.empty() ? ", default statements" : "") +
                ")");
      auto ctx = CallContext(&cancel);
      auto err = plugin_.db()->RevokeUser(ctx, st, username);
      cancel();
      if (err) return err;
      // `last_user_` stays set, so a later hold-session without -username tries to log in as the
      // revoked user.
      out_.Line("   revoked " + username);
      return {};
    }
    if (step.name == "rotate-root") {
      std::vector<std::string> list;
      auto s = TextArg(t.at("statements"));
      if (!s.ok()) return s.error();
      if (!s->empty()) list.push_back(*s);
      out_.Line(head + (list.empty() ? " (default statement)" : ""));
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->RotateRootCredentials(ctx, list);
      cancel();
      if (!got.ok()) return got.error();
      // A following "init -config last" then uses the configuration that came back from the
      // rotation.
      last_config_ = *got;
      out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
      return {};
    }
    if (step.name == "hold-session") {
      auto secs = parseutil::ParseInt64(t.at("seconds"));
      if (!secs.ok() || *secs < 0) return fault::New("bad -seconds: a count of seconds");
      std::string username = t.at("username"), password = t.at("password");
      // Name and password are taken together from the last user, so the two belong to each other;
      // a -password without -username is not used.
      if (username.empty()) {
        username = last_user_.username;
        password = last_user_.password;
      }
      if (username.empty()) return fault::New("no user: give -username and -password");
      const std::string connect = t.at("connect");
      out_.Line(head + " (" + username + "@" + connect + ", " +
                (*secs > 0 ? std::to_string(*secs) + "s" : "until the end") + ")");
      auto s =
          host::HeldSession::Open(username, password, connect, std::chrono::seconds(*secs),
                                  [this](const std::string& line) { out_.Line("   " + line); });
      if (!s.ok()) return fault::Wrapf("login failed: {{err}}", s.error());
      out_.Line("   logged in; the database says USER = " + (*s)->DatabaseUser());
      // Added at the end, where expect-session-ended looks, so that step concerns the newest
      // session while older ones stay open.
      sessions_.push_back(std::move(s).value());
      return {};
    }
    if (step.name == "expect-session-ended") {
      auto d = parseutil::ParseGoDuration(t.at("timeout"));
      if (!d.ok()) return fault::Wrapf("bad -timeout: {{err}}", d.error());
      // back() needs a non-empty list.
      if (sessions_.empty()) return fault::New("no session held");
      out_.Line(head);
      auto why =
          sessions_.back()->WaitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(*d));
      // Tells a wait that ran out from a real end. Only after this check can an empty `why` be
      // reported as the hold time having passed.
      if (sessions_.back()->Alive()) return fault::New("the session is still open");
      out_.Line(std::string("   the session has ended") +
                (why ? ": " + why->Text() : " (its hold time passed)"));
      return {};
    }
    if (step.name == "sleep") {
      auto secs = parseutil::ParseInt64(t.at("seconds"));
      if (!secs.ok() || *secs < 0) return fault::New("bad -seconds: a count of seconds");
      out_.Line(head + " (" + t.at("seconds") + "s)");
      // Nothing cancels this context, so it merely serves as a timer for the full time.
      auto [ctx, c] = callctx::WithCancel(callctx::Context::Background());
      ctx.WaitFor(std::chrono::seconds(*secs));
      c();
      return {};
    }
    // Reached only when Specs() lists a step that has no branch above, as ParseSteps rejects other
    // names.
    return fault::New("unknown step");
  }

  Out& out_;
  host::PluginHost& plugin_;
  const bool show_secrets_;
  const std::chrono::milliseconds timeout_;
  // Set by init and rotate-root, read by "init -config last".
  configmap::ConfigMap last_config_;
  plugindb::UserCredentials last_user_;
  // In the order of opening; entries stay here after their session has ended, until the destructor
  // closes them.
  std::vector<std::unique_ptr<host::HeldSession>> sessions_;
};

// Looks beside the running executable: /opt/bin/dbplugin-host gives
// /opt/bin/oracle-database-plugin. If the link cannot be read, the directory part of argv[0] is
// used; without one, the path is relative to the working directory.
std::string DefaultPluginPath(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::path(argv0).parent_path() : self.parent_path();
  return (dir / "oracle-database-plugin").string();
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader is gone then fails with an error instead of ending
  // the tool.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin_path = DefaultPluginPath(argv[0]);
  std::string log_level = "debug", call_timeout = "60s";
  bool metadata = false, ca_via_env = false, show_secrets = false;

  // Collects the flag set's own messages instead of printing them, since main prints the error and
  // the usage text itself.
  std::string flag_messages;
  flag::FlagSet fs("dbplugin-host", [&](std::string_view s) { flag_messages += s; });
  fs.StringVar(&plugin_path, "plugin", plugin_path, "");
  fs.StringVar(&log_level, "log-level", "debug", "");
  fs.StringVar(&call_timeout, "call-timeout", "60s", "");
  fs.BoolVar(&metadata, "metadata-mode", false, "");
  fs.BoolVar(&ca_via_env, "ca-via-env", false, "");
  fs.BoolVar(&show_secrets, "show-secrets", false, "");
  // Exit codes: 2 for a mistake on the command line, 1 for a failed launch or step, 0 for success
  // or a request for help.
  if (auto err = fs.Parse(args)) {
    if (err == flag::ErrHelp) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "dbplugin-host: " << err.Text() << "\n\n" << kUsage;
    return 2;
  }
  if (fs.Args().empty()) {
    std::cerr << "dbplugin-host: no step given\n\n" << kUsage;
    return 2;
  }
  std::vector<Step> steps;
  std::string step_error;
  if (!ParseSteps(fs.Args(), steps, step_error)) {
    std::cerr << "dbplugin-host: " << step_error << "\n";
    return 2;
  }
  auto timeout = parseutil::ParseGoDuration(call_timeout);
  if (!timeout.ok()) {
    std::cerr << "dbplugin-host: bad -call-timeout: " << timeout.error().Text() << "\n";
    return 2;
  }
  // Checked before the launch, so a wrong path gets a message that names the option to use.
  if (::access(plugin_path.c_str(), X_OK) != 0) {
    std::cerr << "dbplugin-host: the plugin " << plugin_path
              << " is not an executable file (give -plugin PATH)\n";
    return 2;
  }

  Out out;
  host::PluginOptions options;
  options.path = plugin_path;
  options.metadata_mode = metadata;
  options.ca_via_env = ca_via_env;
  // With "off" no logger is set in the options.
  if (log_level != "off") {
    logging::LoggerOptions lo;
    lo.Level = logging::LevelFromString(log_level);
    if (lo.Level == logging::NoLevel) {
      std::cerr << "dbplugin-host: bad -log-level " << log_level << "\n";
      return 2;
    }
    lo.Output = out.writer();
    // Sharing the lock as well as the writer is what lets log lines and results take turns.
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

  // Declared outside the block because the exit code needs it after the Runner is gone.
  bool ok;
  {
    // The inner scope ends the Runner, and with it the held sessions, before the plugin is
    // stopped.
    Runner runner(out, **plugin, show_secrets,
                  std::chrono::duration_cast<std::chrono::milliseconds>(*timeout));
    ok = runner.Run(steps);
  }
  // Reached after a failed step too, so the plugin is stopped whatever the outcome.
  out.Line("== stopping the plugin (a gRPC plugin serves until its host ends it)");
  (*plugin)->Stop();
  plugin->reset();
  return ok ? 0 : 1;
}
