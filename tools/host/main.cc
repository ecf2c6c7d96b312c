// dbplugin-host: plays the Tarvo server for one database plugin and runs the steps given on its
// command line against it, in order, while the plugin stays up. See usage() below.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  Out() : w_(std::make_shared<iox::FdWriter>(STDOUT_FILENO)), mu_(std::make_shared<std::mutex>()) {}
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

struct StepError {
  std::string text;
};

errwrap::Result<std::string> TextArg(const std::string& value) {
  if (value.empty() || value[0] != '@') return value;
  std::ifstream in(value.substr(1), std::ios::binary);
  if (!in) return errwrap::Errorf("cannot read %s", value.substr(1));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of a configuration map fit for printing: passwords hidden unless asked for.
std::string ShowConfig(const configmap::ConfigMap& map, bool show_secrets) {
  if (!map) return "null";
  nlohmann::json copy = *map;
  if (!show_secrets && copy.is_object()) {
    for (auto& [k, v] : copy.items()) {
      if (k == "password" && v.is_string() && !v.get<std::string>().empty()) v = "[hidden]";
    }
  }
  return copy.dump();
}

class Runner {
 public:
  Runner(Out& out, host::PluginHost& plugin, bool show_secrets, std::chrono::milliseconds timeout)
      : out_(out), plugin_(plugin), show_secrets_(show_secrets), timeout_(timeout) {}
  ~Runner() {
    for (auto& s : sessions_) s->Close();
  }

  // Runs every step; returns false after the first failure (reported).
  bool Run(std::vector<std::string> args) {
    int n = 0;
    while (!args.empty()) {
      std::string step = args.front();
      args.erase(args.begin());
      ++n;
      std::string error;
      std::vector<std::string> rest;
      if (!RunStep(n, step, args, rest, error)) {
        std::cerr << "dbplugin-host: step " << n << " (" << step << ") failed: " << error
                  << std::endl;
        return false;
      }
      args = rest;
    }
    return true;
  }

 private:
  callctx::Context CallContext(callctx::CancelFunc* cancel) {
    auto [ctx, c] = callctx::WithTimeout(callctx::Context::Background(), timeout_);
    *cancel = c;
    return ctx;
  }

  bool Parse(flag::FlagSet& fs, const std::vector<std::string>& args,
             std::vector<std::string>& rest, std::string& error) {
    if (auto err = fs.Parse(args)) {
      error = err.Text();
      return false;
    }
    rest = fs.Args();
    return true;
  }

  bool RunStep(int n, const std::string& step, const std::vector<std::string>& args,
               std::vector<std::string>& rest, std::string& error) {
    std::string flag_messages;
    flag::FlagSet fs(step, [&](std::string_view s) { flag_messages += s; });
    auto parse = [&]() {
      if (Parse(fs, args, rest, error)) return true;
      if (!flag_messages.empty()) std::cerr << flag_messages;
      return false;
    };
    const std::string head = "== " + std::to_string(n) + ". " + step;
    callctx::CancelFunc cancel;

    if (step == "type") {
      if (!parse()) return false;
      out_.Line(head);
      auto t = plugin_.db()->Type();
      if (!t.ok()) return Fail(t.error(), error);
      out_.Line("   type: " + *t);
      return true;
    }
    if (step == "init") {
      std::string config_text;
      bool verify = true;
      fs.StringVar(&config_text, "config", "", "");
      fs.BoolVar(&verify, "verify", true, "");
      if (!parse()) return false;
      configmap::ConfigMap config;
      if (config_text == "last") {
        if (!last_config_) return Fail(errwrap::New("no configuration returned yet"), error);
        config = std::make_shared<nlohmann::json>(*last_config_);
      } else {
        auto text = TextArg(config_text);
        if (!text.ok()) return Fail(text.error(), error);
        auto decoded = configmap::Decode(*text);
        if (!decoded.ok()) {
          return Fail(
              errwrap::Wrapf("the configuration is not a JSON object: {{err}}", decoded.error()),
              error);
        }
        config = *decoded;
      }
      out_.Line(head + " (verify_connection=" + (verify ? "true" : "false") + ")");
      out_.Line("   sent:     " + ShowConfig(config, show_secrets_));
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->Init(ctx, config, verify);
      cancel();
      if (!got.ok()) return Fail(got.error(), error);
      last_config_ = *got;
      out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
      return true;
    }
    if (step == "create-user") {
      std::string creation, revocation, display = "demo", role = "role", ttl = "1h";
      bool no_expiration = false;
      fs.StringVar(&creation, "creation", "", "");
      fs.StringVar(&revocation, "revocation", "", "");
      fs.StringVar(&display, "display-name", "demo", "");
      fs.StringVar(&role, "role-name", "role", "");
      fs.StringVar(&ttl, "ttl", "1h", "");
      fs.BoolVar(&no_expiration, "no-expiration", false, "");
      if (!parse()) return false;
      dbplugin::Statements st;
      auto c = TextArg(creation);
      if (!c.ok()) return Fail(c.error(), error);
      if (!c->empty()) st.Creation.push_back(*c);
      timeutil::Time expiration;  // the zero time: no expiration
      std::string when = "no expiration";
      if (!no_expiration) {
        auto d = parseutil::ParseGoDuration(ttl);
        if (!d.ok()) return Fail(errwrap::Wrapf("bad -ttl: {{err}}", d.error()), error);
        expiration = timeutil::Time::Now();
        expiration.unix_seconds += std::chrono::duration_cast<std::chrono::seconds>(*d).count();
        when = "expires in " + ttl;
      }
      out_.Line(head + " (display_name=" + display + ", role_name=" + role + ", " + when + ")");
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->CreateUser(ctx, st, {display, role}, expiration);
      cancel();
      if (!got.ok()) return Fail(got.error(), error);
      last_user_ = *got;
      out_.Line("   created user " + got->username + " with password " +
                (show_secrets_ ? got->password : "[hidden]"));
      return true;
    }
    if (step == "revoke-user") {
      std::string username, revocation;
      fs.StringVar(&username, "username", "", "");
      fs.StringVar(&revocation, "revocation", "", "");
      if (!parse()) return false;
      if (username.empty()) username = last_user_.username;
      if (username.empty()) return Fail(errwrap::New("no user to revoke: give -username"), error);
      dbplugin::Statements st;
      auto r = TextArg(revocation);
      if (!r.ok()) return Fail(r.error(), error);
      if (!r->empty()) st.Revocation.push_back(*r);
      out_.Line(head + " (" + username + (st.Revocation.empty() ? ", default statements" : "") +
                ")");
      auto ctx = CallContext(&cancel);
      auto err = plugin_.db()->RevokeUser(ctx, st, username);
      cancel();
      if (err) return Fail(err, error);
      out_.Line("   revoked " + username);
      return true;
    }
    if (step == "rotate-root") {
      std::string statements;
      fs.StringVar(&statements, "statements", "", "");
      if (!parse()) return false;
      std::vector<std::string> list;
      auto s = TextArg(statements);
      if (!s.ok()) return Fail(s.error(), error);
      if (!s->empty()) list.push_back(*s);
      out_.Line(head + (list.empty() ? " (default statement)" : ""));
      auto ctx = CallContext(&cancel);
      auto got = plugin_.db()->RotateRootCredentials(ctx, list);
      cancel();
      if (!got.ok()) return Fail(got.error(), error);
      last_config_ = *got;
      out_.Line("   returned: " + ShowConfig(*got, show_secrets_));
      return true;
    }
    if (step == "hold-session") {
      std::string connect, username, password;
      int seconds = 0;
      std::string seconds_text = "0";
      fs.StringVar(&connect, "connect", "", "");
      fs.StringVar(&username, "username", "", "");
      fs.StringVar(&password, "password", "", "");
      fs.StringVar(&seconds_text, "seconds", "0", "");
      if (!parse()) return false;
      auto secs = parseutil::ParseInt64(seconds_text);
      if (!secs.ok() || *secs < 0) return Fail(errwrap::New("bad -seconds"), error);
      seconds = static_cast<int>(*secs);
      if (username.empty()) {
        username = last_user_.username;
        password = last_user_.password;
      }
      if (username.empty())
        return Fail(errwrap::New("no user: give -username and -password"), error);
      out_.Line(head + " (" + username + "@" + connect + ", " +
                (seconds > 0 ? std::to_string(seconds) + "s" : "until the end") + ")");
      auto s =
          host::HeldSession::Open(username, password, connect, std::chrono::seconds(seconds),
                                  [this](const std::string& line) { out_.Line("   " + line); });
      if (!s.ok()) return Fail(errwrap::Wrapf("login failed: {{err}}", s.error()), error);
      out_.Line("   logged in; the database says USER = " + (*s)->DatabaseUser());
      sessions_.push_back(std::move(s).value());
      return true;
    }
    if (step == "expect-session-ended") {
      std::string timeout = "10s";
      fs.StringVar(&timeout, "timeout", "10s", "");
      if (!parse()) return false;
      auto d = parseutil::ParseGoDuration(timeout);
      if (!d.ok()) return Fail(errwrap::Wrapf("bad -timeout: {{err}}", d.error()), error);
      if (sessions_.empty()) return Fail(errwrap::New("no session held"), error);
      out_.Line(head);
      auto why =
          sessions_.back()->WaitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(*d));
      if (sessions_.back()->Alive()) return Fail(errwrap::New("the session is still open"), error);
      out_.Line(std::string("   the session has ended") +
                (why ? ": " + why->Text() : " (its hold time passed)"));
      return true;
    }
    if (step == "sleep") {
      std::string seconds = "1";
      fs.StringVar(&seconds, "seconds", "1", "");
      if (!parse()) return false;
      auto s = parseutil::ParseInt64(seconds);
      if (!s.ok() || *s < 0) return Fail(errwrap::New("bad -seconds"), error);
      out_.Line(head + " (" + seconds + "s)");
      auto [ctx, c] = callctx::WithCancel(callctx::Context::Background());
      ctx.WaitFor(std::chrono::seconds(*s));
      c();
      return true;
    }
    error = "unknown step (try -h)";
    return false;
  }

  static bool Fail(const errwrap::Error& err, std::string& error) {
    error = err.Text();
    return false;
  }

  Out& out_;
  host::PluginHost& plugin_;
  const bool show_secrets_;
  const std::chrono::milliseconds timeout_;
  configmap::ConfigMap last_config_;
  dbplugin::UserCredentials last_user_;
  std::vector<std::unique_ptr<host::HeldSession>> sessions_;
};

std::string DefaultPluginPath(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::path(argv0).parent_path() : self.parent_path();
  return (dir / "oracle-database-plugin").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin_path = DefaultPluginPath(argv[0]);
  std::string log_level = "debug", call_timeout = "60s";
  bool metadata = false, ca_via_env = false, show_secrets = false;

  std::string flag_messages;
  flag::FlagSet fs("dbplugin-host", [&](std::string_view s) { flag_messages += s; });
  fs.StringVar(&plugin_path, "plugin", plugin_path, "");
  fs.StringVar(&log_level, "log-level", "debug", "");
  fs.StringVar(&call_timeout, "call-timeout", "60s", "");
  fs.BoolVar(&metadata, "metadata-mode", false, "");
  fs.BoolVar(&ca_via_env, "ca-via-env", false, "");
  fs.BoolVar(&show_secrets, "show-secrets", false, "");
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
  auto timeout = parseutil::ParseGoDuration(call_timeout);
  if (!timeout.ok()) {
    std::cerr << "dbplugin-host: bad -call-timeout: " << timeout.error().Text() << "\n";
    return 2;
  }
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
  if (log_level != "off") {
    logging::LoggerOptions lo;
    lo.Level = logging::LevelFromString(log_level);
    if (lo.Level == logging::NoLevel) {
      std::cerr << "dbplugin-host: bad -log-level " << log_level << "\n";
      return 2;
    }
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
    Runner runner(out, **plugin, show_secrets,
                  std::chrono::duration_cast<std::chrono::milliseconds>(*timeout));
    ok = runner.Run(fs.Args());
  }
  out.Line("== stopping the plugin (a gRPC plugin serves until its host ends it)");
  (*plugin)->Stop();
  plugin->reset();
  return ok ? 0 : 1;
}
