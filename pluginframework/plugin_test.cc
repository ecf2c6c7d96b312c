// End-to-end tests: the test plugin program launched by the host client.
#include "pluginframework/netrpc/plugin.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "grpc_health.grpc.pb.h"
#include "logging/log.h"
#include "nlohmann/json.hpp"
#include "pluginframework/client.h"
#include "pluginframework/grpc_client.h"
#include "pluginframework/process.h"
#include "pluginframework/testdata/echo_plugin.h"
#include "pluginframework/testing/testing_env.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/temp_dir.h"

namespace plugin {
namespace {

using plugintest::WaitableWriter;

// The plugin program has to be given exactly this pair: StartedByHandIsRefused shows that one
// extra space after the value is enough to be turned away. Host and RunByHand callers both take
// the pair from here.
const char kCookieKey[] = "TEST_PLUGIN_COOKIE";
const char kCookieValue[] = "0f4ad1a5-7c2e-4b8e-9d51-3a6f0c2b9e77";

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// the call reads as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

using plugintest::SocketFiles;

// One launched plugin with the host's two records of it: `log` receives the host logger's JSON
// output, `raw` the plugin's stderr as it came. Constructing a Host starts nothing; the process
// comes up with `client->Start()` or with the first `GetClient()`, which `Echo` and `Grpc` go
// through.
struct Host {
  std::shared_ptr<WaitableWriter> log = std::make_shared<WaitableWriter>();
  std::shared_ptr<WaitableWriter> raw = std::make_shared<WaitableWriter>();
  std::unique_ptr<Client> client;

  // The grace default is read from a fresh ClientConfig, so tests that don't care about it follow
  // the framework's own value. Only the kill tests pass one.
  explicit Host(std::vector<std::string> env, std::optional<TLSConfig> tls = std::nullopt,
                std::string path = TEST_PLUGIN_PATH, std::vector<std::string> args = {},
                std::chrono::milliseconds kill_grace = ClientConfig().kill_grace) {
    ClientConfig cfg;
    cfg.ProtocolVersion = 4;
    cfg.MagicCookieKey = kCookieKey;
    cfg.MagicCookieValue = kCookieValue;
    // The optional must be engaged before it is indexed. Offering both 3 and 4 gives the
    // negotiation a real choice, and BadHandshakeLinesAreRejected expects exactly this list, "[3
    // 4]", in its message.
    cfg.VersionedPlugins.emplace();
    (*cfg.VersionedPlugins)[3]["echo"] = std::make_shared<plugintest::EchoPlugin>();
    (*cfg.VersionedPlugins)[4]["echo"] = std::make_shared<plugintest::EchoPlugin>();
    cfg.Cmd = Command{std::move(path), std::move(args), std::move(env)};
    // GRPCOnlyPluginRefusesNetRPC ends up on net/rpc and needs a client for it; the supported list
    // in BadHandshakeLinesAreRejected names it too.
    cfg.clients[kProtocolNetRPC] = NetRPCProtocolClient();
    cfg.TLSConfig = std::move(tls);
    cfg.Stderr = raw;
    cfg.StartTimeout = std::chrono::seconds(20);
    cfg.kill_grace = kill_grace;
    logging::LoggerOptions lo;
    // Several tests look for relayed entries at debug level, which a higher threshold would drop.
    // JSON output is what lets JSONLines take the entries apart.
    lo.Level = logging::Level::Trace;
    lo.Output = log;
    lo.JSONFormat = true;
    cfg.Logger = logging::New(lo);
    client = std::make_unique<Client>(std::move(cfg));
  }

  // Starts the plugin if needed and dispenses "echo". A failure is recorded and gives nullptr,
  // because the fatal ASSERT macros cannot be used in a function that returns a value; callers
  // assert on the result instead. The cast throws if the plugin put another type in the
  // `std::any`.
  std::shared_ptr<plugintest::EchoClient> Echo() {
    auto c = client->GetClient();
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto obj = (*c)->Dispense("echo");
    EXPECT_TRUE(obj.ok()) << obj.error().Text();
    if (!obj.ok()) return nullptr;
    return std::any_cast<std::shared_ptr<plugintest::EchoClient>>(*obj);
  }

  // Null means either that no client could be made or that the negotiated protocol is not gRPC.
  GRPCClient* Grpc() {
    auto c = client->GetClient();
    return c.ok() ? dynamic_cast<GRPCClient*>(*c) : nullptr;
  }
};

// Folds a failed call into the returned text, so a plain comparison with "echo: ..." also prints
// the RPC error when it fails. The deadline turns a hung server into a test failure instead of a
// blocked run.
std::string Say(plugintest::Echo::Stub& stub, const std::string& text, grpc::Status* st = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  plugintest::SayRequest req;
  req.set_text(text);
  plugintest::SayReply resp;
  grpc::Status status = stub.Say(&ctx, req, &resp);
  if (st) *st = status;
  return status.ok() ? resp.text() : "error: " + status.error_message();
}

// Every child of this test process has been reaped.
void ExpectNoChildren() {
  // waitpid gives 0 while a child still runs and a pid when one was left unreaped, so only -1 with
  // ECHILD proves there is none. errno is cleared first so that an old ECHILD cannot satisfy the
  // check.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Each row launches a plugin with its own version list. "3,4" and "4,3" both give 4, so the order
// does not matter; an empty list or "7" matches nothing and ends at 3. Entries are not trimmed: in
// " 4,3" the first is reported as invalid and 3 is what remains.
TEST(PluginTest, HandshakeNegotiatesVersionFromHostList) {
  struct Case {
    // An optional keeps two cases apart: the variable set to an empty string, and the variable not
    // overridden at all.
    std::optional<std::string> versions;  // nullopt: the host's own list
    int want;
    std::string invalid;  // expected complaint on stderr, if any
  } cases[] = {
      {"3,4", 4, ""},
      {"4,3", 4, ""},
      {"", 3, ""},
      {"7", 3, ""},
      {" 4,3", 3, "server sent invalid plugin version \" 4\""},
      {"3,4,", 4, "server sent invalid plugin version \"\""},
      {std::nullopt, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions.value_or("(host list)"));
    std::vector<std::string> env;
    if (c.versions) env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + *c.versions);
    Host host(env);
    auto addr = host.client->Start();
    ASSERT_TRUE(addr.ok()) << addr.error().Text();
    EXPECT_EQ(host.client->NegotiatedVersion(), c.want);
    EXPECT_EQ(host.client->Protocol(), "grpc");
    EXPECT_EQ(addr->network, "unix");
    EXPECT_TRUE(IsFrameworkSocketPath(addr->address)) << addr->address;
    if (!c.invalid.empty()) {
      // The plugin's stderr reaches `raw` asynchronously, so the complaint may arrive after Start
      // has returned and has to be waited for.
      EXPECT_TRUE(host.raw->WaitFor([&](const std::string& s) {
        return s.find(c.invalid) != std::string::npos;
      })) << host.raw->Contents();
    }
    auto echo = host.Echo();
    ASSERT_TRUE(echo);
    EXPECT_EQ(Say(*echo->stub, "hi"), "echo: hi");
    host.client->Kill();
    EXPECT_TRUE(host.client->Exited());
    // Checked only after Kill: while the plugin serves, its socket file is supposed to be there.
    EXPECT_FALSE(Exists(addr->address));
  }
  ExpectNoChildren();
}

// Reads the raw output of the plugin launched by hand.
struct RawRun {
  std::string out, err;
  // The undecoded wait status; take it apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
};

// Runs the plugin program without a Client and gathers what it writes. The parent's copies of the
// write ends are closed right after the spawn, since the reads would otherwise not see end of
// file. Stdout is read to its end, then stderr, and the process is reaped last.
RawRun RunByHand(const std::vector<std::string>& env, bool kill_after_line = false) {
  RawRun r;
  int out[2], err[2];
  // Close-on-exec keeps the pipe descriptors from leaking into the program under their original
  // numbers, where a stray write end could hold the pipe open.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> full = env;
  full.push_back("TMPDIR=" + plugintest::PrivateTempDir());
  auto pid = SpawnProcess(TEST_PLUGIN_PATH, {TEST_PLUGIN_PATH}, full, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_TRUE(pid.ok());
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    r.out.append(buf, n);
    // A plugin that starts properly goes on serving and keeps stdout open, so killing it is what
    // ends this loop. A second kill, should more output follow, still hits the same process,
    // because the pid is not reaped until waitpid below.
    if (kill_after_line && r.out.find('\n') != std::string::npos) {
      ::kill(*pid, SIGKILL);
    }
  }
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(*pid, &r.status, 0);
  return r;
}

// The first three rows carry no cookie, a cookie with a trailing space and a wrong cookie, and all
// get the message meant for a curious user. The last one has the right cookie but a plugin that
// configured none, which is reported as the plugin author's mistake.
TEST(PluginTest, StartedByHandIsRefused) {
  const std::string not_plugin =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  const std::string misconfigured =
      "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
      "key or value was set. Please notify the plugin author and report\n"
      "this as a bug.\n";
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, not_plugin},
      {{std::string(kCookieKey) + "=" + kCookieValue + " "}, not_plugin},
      {{std::string(kCookieKey) + "=x"}, not_plugin},
      {{std::string(kCookieKey) + "=" + kCookieValue, "TEST_PLUGIN_MODE=nocookie"}, misconfigured},
  };
  for (const auto& c : cases) {
    // Twenty characters suffice to tell the two messages apart: "This binary is a plu" and
    // "Misconfigured ServeC".
    SCOPED_TRACE(c.want.substr(0, 20));
    RawRun r = RunByHand(c.env);
    // Stdout is the handshake channel, so a refusal must leave it empty and speak on stderr only.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    // The exit code has a meaning only after a normal exit, hence the fatal check before it is
    // read.
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
  }
}

// Checks the handshake line byte for byte, then looks for the same address in the log. The plugin
// is killed once its line has been read, so the test relies on the address entry being on stderr
// by then.
TEST(PluginTest, HandshakeLineAndAddressLogLine) {
  RawRun r = RunByHand({std::string(kCookieKey) + "=" + kCookieValue, "PLUGIN_PROTOCOL_VERSIONS=4"},
                       /*kill_after_line=*/true);
  const std::string head = "1|4|unix|";
  // Compared literally, so a change to the line's last field has to be repeated here.
  const std::string tail = "|grpc|eyJzdGRvdXRfYWRkciI6IiIsInN0ZGVycl9hZGRyIjoiIn0K\n";
  // Guards the arithmetic below: with shorter output `r.out.size() - tail.size()` would wrap
  // around. Being strictly greater also leaves at least one character for the path.
  ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  // What lies between head and tail. The head is 9 characters long, so for a 20-character path the
  // substring starts at 9 and takes 20.
  std::string path = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_TRUE(IsFrameworkSocketPath(path)) << path;
  bool found = false;
  std::istringstream lines(r.err);
  for (std::string l; std::getline(lines, l);) {
    // With exceptions turned off, a line that does not parse yields a discarded value, which is
    // not an object and so fails the next check.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a JSON line: " << l;
    if (j.value("@message", "") == "plugin address") {
      found = true;
      EXPECT_EQ(j.value("@level", ""), "debug");
      EXPECT_EQ(j.value("network", ""), "unix");
      EXPECT_EQ(j.value("address", ""), path);
    }
  }
  EXPECT_TRUE(found) << r.err;
  ::unlink(path.c_str());  // killed by hand: nobody else removes it
}

TEST(PluginTest, HealthCheckAndWatch) {
  Host host({});
  GRPCClient* g = host.Grpc();
  ASSERT_NE(g, nullptr);
  // An error converts to true, so EXPECT_FALSE here means the ping succeeded. MutualTLS uses the
  // opposite sense to demand a failure.
  EXPECT_FALSE(g->Ping());
  auto stub = grpc::health::v1::Health::NewStub(g->Conn());
  using grpc::health::v1::HealthCheckResponse;
  // In the gRPC health protocol the empty name asks about the server as a whole.
  for (std::string name : {"", "plugin"}) {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    ASSERT_TRUE(stub->Check(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  }
  {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("other");
    HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "unknown service");
  }
  // Watch treats an unknown service differently from Check: instead of failing with NOT_FOUND it
  // opens the stream and sends SERVICE_UNKNOWN as a normal message.
  for (auto [name, want] : {std::pair{"plugin", HealthCheckResponse::SERVING},
                            std::pair{"other", HealthCheckResponse::SERVICE_UNKNOWN}}) {
    SCOPED_TRACE(name);
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    auto reader = stub->Watch(&ctx, req);
    HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp));
    EXPECT_EQ(resp.status(), want);
    // A watch stays open waiting for status changes, so the client has to end it. The remaining
    // messages are then read until Read fails, after which Finish can return the final CANCELLED
    // status.
    ctx.TryCancel();
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  host.client->Kill();
}

TEST(PluginTest, BrokerConnectsBothWays) {
  Host host({});
  auto echo = host.Echo();
  ASSERT_TRUE(echo);
  // The plugin accepts, the host dials.
  {
    grpc::ClientContext ctx;
    plugintest::BrokerRequest req;
    req.set_id(7);
    plugintest::Empty empty;
    // This call tells the plugin to accept on id 7, so it has to succeed before the host dials
    // that id.
    ASSERT_TRUE(echo->stub->ServeBroker(&ctx, req, &empty).ok());
    auto conn = echo->broker->Dial(7);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto stub = plugintest::Echo::NewStub(*conn);
    EXPECT_EQ(Say(*stub, "brokered"), "echo: brokered");
  }
  // The host accepts, the plugin dials.
  {
    uint32_t id = echo->broker->NextId();
    // The ids handed out by a fresh broker start at 1; dialling the explicit id 7 above did not
    // move the counter.
    EXPECT_EQ(id, 1u);
    // AcceptAndServe blocks until the broker closes, hence the thread. Nothing makes it run before
    // DialBroker is sent, so the plugin's dial must cope with the host accepting a little later.
    // The lambda captures `id` by reference, so the join has to come before this block ends.
    std::thread serving([&] {
      echo->broker->AcceptAndServe(id, [](const GRPCServerOptions& opts) {
        auto s = DefaultGRPCServer(opts);
        s->RegisterService(std::make_shared<plugintest::EchoService>());
        return s;
      });
    });
    grpc::ClientContext ctx;
    plugintest::BrokerRequest req;
    req.set_id(id);
    req.set_text("back");
    plugintest::SayReply resp;
    grpc::Status st = echo->stub->DialBroker(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.text(), "echo: back");
    // Killing closes the host's broker, which stops its AcceptAndServe server.
    host.client->Kill();
    serving.join();
  }
  // After close, Accept fails and leaves no socket behind.
  auto l = echo->broker->Accept(99);
  EXPECT_EQ(l.error(), ErrBrokerClosed);
  // Unlike Accept, dialling an id nobody announced reports a timeout even after the broker has
  // closed.
  EXPECT_EQ(echo->broker->Dial(12345).error(), ErrBrokerDialTimeout);
  EXPECT_EQ(SocketFiles(), "");
}

// Lines that are not JSON objects are skipped silently, since relayed output may mix in plain
// text. Callers therefore need a check of their own that the entry they want was found.
std::vector<nlohmann::json> JSONLines(const std::string& s) {
  std::vector<nlohmann::json> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// Covers three kinds of stderr line. A JSON entry keeps its level, fields, timestamp and module;
// plain text is logged at debug; a JSON object without a level does not become an entry with its
// own message, though it still shows up in `raw`.
TEST(PluginTest, StderrRelayKeepsLevels) {
  Host host({"TEST_PLUGIN_MODE=stderr"});
  ASSERT_TRUE(host.client->Start().ok());
  // "careful" serves as the end marker: the other lines are expected to have been relayed before
  // it, so one pass over the log can check them all.
  ASSERT_TRUE(host.log->WaitFor(
      [](const std::string& s) { return s.find("careful") != std::string::npos; }));
  // The checks in the loop run only for entries that exist; these flags make the test fail when
  // one is missing.
  bool hello = false, plain = false, careful = false;
  for (const auto& j : JSONLines(host.log->Contents())) {
    std::string msg = j.value("@message", "");
    if (msg == "hello from plugin") {
      hello = true;
      EXPECT_EQ(j.value("@level", ""), "info");
      EXPECT_EQ(j.value("k", ""), "v");
      EXPECT_EQ(j.value("n", 0), 3);
      EXPECT_EQ(j.value("timestamp", ""), "2024-05-06T07:08:09.123+0200");
      EXPECT_EQ(j.value("@module", ""), "pluginframework_test_plugin");
    } else if (msg == "a plain line") {
      plain = true;
      EXPECT_EQ(j.value("@level", ""), "debug");
    } else if (msg == "careful") {
      careful = true;
      EXPECT_EQ(j.value("@level", ""), "warn");
    }
    EXPECT_NE(msg, "no level");
  }
  EXPECT_TRUE(hello && plain && careful) << host.log->Contents();
  EXPECT_NE(host.raw->Contents().find("\"no level\""), std::string::npos);
  host.client->Kill();
}

TEST(PluginTest, StderrRelayBoundsDeepAndEndlessLines) {
  Host host({"TEST_PLUGIN_MODE=flood"});
  ASSERT_TRUE(host.client->Start().ok());
  ASSERT_TRUE(host.log->WaitFor(
      [](const std::string& s) { return s.find("after the flood") != std::string::npos; }));
  const std::string raw = host.raw->Contents();
  // The endless line went on cut to its first 64 KiB and marked; nothing more of it was kept.
  EXPECT_NE(raw.find(std::string(65536, 'z') + " [line cut: longer than 65536 bytes]\n"),
            std::string::npos);
  // One more than the 65536 kept, so finding this run would mean the cut came too late.
  EXPECT_EQ(raw.find(std::string(65537, 'z')), std::string::npos);
  EXPECT_LT(raw.size(), 256u * 1024);
  // The deep line was not read as JSON (no pair was built from it) but passed on as text.
  bool deep_as_text = false;
  for (const auto& j : JSONLines(host.log->Contents())) {
    const std::string msg = j.value("@message", "");
    // A prefix match: the logged message is the JSON source text itself. Had the line been parsed,
    // the message would be just "deep", which the check below rules out.
    if (msg.rfind("{\"@level\":\"info\",\"@message\":\"deep\"", 0) == 0) {
      deep_as_text = true;
      EXPECT_EQ(j.value("@level", ""), "debug");
    }
    EXPECT_NE(msg, "deep");
  }
  EXPECT_TRUE(deep_as_text);
  host.client->Kill();
}

TEST(PluginTest, KillOfPluginThatIgnoresClosing) {
  // The plugin keeps SIGTERM blocked, so asking it to stop does nothing; after the grace period
  // it is killed.
  Host host({"TEST_PLUGIN_MODE=ignore_term"}, std::nullopt, TEST_PLUGIN_PATH, {},
            std::chrono::milliseconds(200));
  auto addr = host.client->Start();
  ASSERT_TRUE(addr.ok());
  ASSERT_TRUE(host.Echo());
  host.client->Kill();
  EXPECT_TRUE(host.client->Exited());
  EXPECT_NE(host.log->Contents().find("plugin failed to exit gracefully"), std::string::npos);
  ASSERT_TRUE(host.client->ExitStatus().has_value());
  EXPECT_EQ(WaitStatusError(*host.client->ExitStatus()).Text(), "signal: KILL");
  // A process ended by SIGKILL cannot clean up after itself, so the host side has to remove the
  // socket file.
  EXPECT_FALSE(Exists(addr->address));
  host.client->Kill();  // nothing left to do
  ExpectNoChildren();
}

// Kill has two ways in: with a protocol client, which is closed first, and without one. Both must
// end in a voluntary exit with status 0.
TEST(PluginTest, KillAsksThePluginToStopAndItExitsCleanly) {
  struct Case {
    std::string name;
    bool dispense;  // a protocol client exists (and is closed first)
  } cases[] = {{"with a protocol client", true}, {"before any client", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A grace far beyond what a loaded machine needs: the plugin stops on SIGTERM by itself.
    Host host({}, std::nullopt, TEST_PLUGIN_PATH, {}, std::chrono::minutes(2));
    auto addr = host.client->Start();
    ASSERT_TRUE(addr.ok()) << addr.error().Text();
    if (c.dispense) {
      ASSERT_TRUE(host.Echo());
    }
    host.client->Kill();
    EXPECT_TRUE(host.client->Exited());
    ASSERT_TRUE(host.client->ExitStatus().has_value());
    // Exit status 0 converts to an empty error, so a false value here means a clean exit.
    const fault::Error status = WaitStatusError(*host.client->ExitStatus());
    EXPECT_FALSE(status) << status.Text();
    EXPECT_EQ(host.log->Contents().find("failed to exit gracefully"), std::string::npos)
        << host.log->Contents();
    // The plugin removed its own socket on the way out.
    EXPECT_FALSE(Exists(addr->address));
    ExpectNoChildren();
  }
}

TEST(PluginTest, FailingTLSProviderLeavesNothingBehind) {
  Host host({"TEST_PLUGIN_MODE=tls_fail"});
  auto addr = host.client->Start();
  ASSERT_FALSE(addr.ok());
  // Which text appears depends on what the host notices first, the process exiting or the end of
  // its stdout without a usable line; both are acceptable.
  EXPECT_TRUE(addr.error().Text() == "plugin exited before we could connect" ||
              addr.error().Text().rfind("Unrecognized remote plugin message", 0) == 0)
      << addr.error().Text();
  bool logged = false;
  for (const auto& j : JSONLines(host.raw->Contents())) {
    if (j.value("@message", "") == "plugin tls init") {
      logged = true;
      EXPECT_EQ(j.value("@level", ""), "error");
      EXPECT_EQ(j.value("error", ""), "test tls provider failure");
    }
  }
  EXPECT_TRUE(logged) << host.raw->Contents();
  // A start-up failure is no success: the process ends with a non-zero status.
  ASSERT_TRUE(host.log->WaitFor(
      [](const std::string& s) { return s.find("plugin process exited") != std::string::npos; }));
  // Set from the entry's error text, so a missing entry, a signal or another exit code all fail
  // the test.
  bool failed = false;
  for (const auto& j : JSONLines(host.log->Contents())) {
    if (j.value("@message", "") == "plugin process exited") {
      failed = j.value("error", "") == "exit status 1";
    }
  }
  EXPECT_TRUE(failed) << host.log->Contents();
  EXPECT_EQ(SocketFiles(), "");
  ExpectNoChildren();
}

// gRPC is started before the TLS provider runs and stays up from there on: it is started once,
// not started and stopped around the credentials made before the handshake and started again to
// serve.
TEST(PluginTest, TLSProviderRunsWithGRPCInitialised) {
  // The provider in this mode reports what it observed as its error. Start is therefore expected
  // to fail, and the answer is read from the "plugin tls init" entry.
  Host host({"TEST_PLUGIN_MODE=tls_grpc"});
  ASSERT_FALSE(host.client->Start().ok());
  std::string error;
  for (const auto& j : JSONLines(host.raw->Contents())) {
    if (j.value("@message", "") == "plugin tls init") error = j.value("error", "");
  }
  EXPECT_EQ(error, "gRPC initialised") << host.raw->Contents();
  EXPECT_EQ(SocketFiles(), "");
  ExpectNoChildren();
}

// The hook runs once the host has the handshake line, and serving goes on after it.
TEST(PluginTest, AfterHandshakeRunsOnceTheLineIsWritten) {
  Host host({"TEST_PLUGIN_MODE=after_handshake"});
  ASSERT_TRUE(host.client->Start().ok()) << host.raw->Contents();
  ASSERT_TRUE(host.raw->WaitFor([](const std::string& s) {
    return s.find("after the handshake line") != std::string::npos;
  })) << host.raw->Contents();
  const std::string raw = host.raw->Contents();
  // First and last occurrence coincide, so the hook ran once so far. The wait above ensures there
  // is one; without it two `npos` results would compare equal as well.
  EXPECT_EQ(raw.find("after the handshake line"), raw.rfind("after the handshake line"));
  auto echo = host.Echo();
  ASSERT_TRUE(echo);
  EXPECT_EQ(Say(*echo->stub, "still serving"), "echo: still serving");
  host.client->Kill();
  ExpectNoChildren();
}

TEST(PluginTest, TerminateSignalStopsServingCleanly) {
  Host host({});
  ASSERT_TRUE(host.client->Start().ok());
  // The pid is taken from the reattach data, so the signal goes straight to the plugin and not
  // through Kill.
  const pid_t pid = host.client->ReattachConfig()->Pid;
  // Shows that a socket file exists beforehand, which gives the empty listing at the end its
  // meaning.
  ASSERT_NE(SocketFiles(), "");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(host.log->WaitFor([](const std::string& s) {
    return s.find("plugin process exited") != std::string::npos;
  })) << host.log->Contents();
  bool clean = false;
  for (const auto& j : JSONLines(host.log->Contents())) {
    // The exit entry carries an "error" field only when the process ended badly, as
    // FailingTLSProviderLeavesNothingBehind shows with "exit status 1".
    if (j.value("@message", "") == "plugin process exited") clean = !j.contains("error");
  }
  EXPECT_TRUE(clean) << host.log->Contents();  // exit status 0, not killed by the signal
  EXPECT_NE(host.raw->Contents().find("plugin received terminate signal, stopping"),
            std::string::npos);
  EXPECT_EQ(SocketFiles(), "");  // the socket file went with the listener
  host.client->Kill();
  ExpectNoChildren();
}

TEST(PluginTest, GRPCOnlyPluginRefusesNetRPC) {
  // A set without gRPC support is served over net/rpc; a plugin that speaks only gRPC refuses
  // to be dispensed there.
  Host host({"TEST_PLUGIN_MODE=netrpc"});
  auto c = host.client->GetClient();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(host.client->Protocol(), kProtocolNetRPC);
  auto obj = (*c)->Dispense("echo");
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().Text(), "net/rpc plugin protocol not supported");
  host.client->Kill();
  EXPECT_EQ(SocketFiles(), "");
}

TEST(PluginTest, InterruptsAreLoggedAndIgnored) {
  Host host({});
  ASSERT_TRUE(host.client->Start().ok());
  pid_t pid = host.client->ReattachConfig()->Pid;
  // The signals go one at a time, each awaited through its count. Two SIGINTs pending together
  // would merge into one, and the second count would not appear.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    std::string want = "\"count\":" + std::to_string(i);
    ASSERT_TRUE(host.raw->WaitFor([&](const std::string& s) {
      return s.find("plugin received interrupt signal, ignoring") != std::string::npos &&
             s.find(want) != std::string::npos;
    })) << host.raw->Contents();
  }
  auto echo = host.Echo();
  ASSERT_TRUE(echo);
  EXPECT_EQ(Say(*echo->stub, "still here"), "echo: still here");
  EXPECT_FALSE(host.client->Exited());
  int lines = 0;
  for (const auto& j : JSONLines(host.raw->Contents())) {
    if (j.value("@message", "") == "plugin received interrupt signal, ignoring") {
      ++lines;
      EXPECT_EQ(j.value("@level", ""), "debug");
    }
  }
  EXPECT_EQ(lines, 2);
  host.client->Kill();
}

// Self-signed certificates for "localhost", written as <name>.crt and <name>.key (PKCS #8).
struct Certs {
  testutil::TempDir tmp;
  // Initialised from `tmp`, so it has to stay declared after it.
  const std::string dir = tmp.path();
  std::map<std::string, testutil::KeyPair> pairs;
  Certs() {
    // Being self-signed and marked as CA, each certificate can serve as its own trust root, so no
    // separate authority is needed.
    for (std::string name : {"server", "client", "other"}) {
      auto made = testutil::MakeCert(
          {.common_name = "localhost", .dns_names = {"localhost"}, .is_ca = true});
      EXPECT_TRUE(made.ok()) << made.error().Text();
      if (!made.ok()) continue;
      tmp.Write(name + ".crt", made->cert_pem);
      tmp.Write(name + ".key", made->key_pem);
      pairs[name] = *made;
    }
  }
};

// The plugin accepts only the "client" certificate. The test goes through the right one, none, a
// valid but unknown one ("other"), and a client that does not use TLS at all.
TEST(PluginTest, MutualTLS) {
  Certs certs;
  std::vector<std::string> env = {"TEST_PLUGIN_MODE=tls",
                                  "TEST_TLS_CERT=" + certs.dir + "/server.crt",
                                  "TEST_TLS_KEY=" + certs.dir + "/server.key",
                                  "TEST_TLS_CLIENT_CA=" + certs.dir + "/client.crt"};
  auto client_tls = [&](const std::string& name) {
    TLSConfig tls;
    if (!name.empty()) {
      tls.cert_chain_pem = certs.pairs[name].cert_pem;
      tls.private_key_pem = certs.pairs[name].key_pem;
    }
    // The server's certificate is its own root, and the name below has to match the DNS name it
    // was made with.
    tls.root_ca_pem = certs.pairs["server"].cert_pem;
    tls.server_name = "localhost";
    return tls;
  };
  {
    Host host(env, client_tls("client"));
    auto echo = host.Echo();
    ASSERT_TRUE(echo);
    EXPECT_EQ(Say(*echo->stub, "secure"), "echo: secure");
    EXPECT_FALSE(host.Grpc()->Ping());
    host.client->Kill();
  }
  for (std::string who : {"", "other"}) {
    SCOPED_TRACE(who.empty() ? "no certificate" : who);
    Host host(env, client_tls(who));
    auto addr = host.client->Start();
    // Start succeeds even for a client that will be refused, because the handshake line travels
    // over stdout and involves no TLS.
    ASSERT_TRUE(addr.ok()) << addr.error().Text();
    auto c = host.client->GetClient();
    // The refusal may surface while the client is made or only at its first call, since gRPC
    // channels connect lazily. Both are accepted, but a ping must not succeed.
    if (c.ok()) {
      EXPECT_TRUE((*c)->Ping());
    }
    host.client->Kill();
  }
  // A client without TLS cannot complete a call either.
  {
    Host host(env);
    ASSERT_TRUE(host.client->Start().ok());
    auto c = host.client->GetClient();
    if (c.ok()) {
      EXPECT_TRUE((*c)->Ping());
    }
    host.client->Kill();
  }
}

// A shell script stands in for the plugin and prints one faulty line per row. The rows go through
// the fields in turn: core version, API version, address type, protocol, too few fields and
// versions that are not numbers.
TEST(PluginTest, BadHandshakeLinesAreRejected) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"echo '2|4|unix|/tmp/x|grpc'",
       "Incompatible core API version with plugin. Plugin version: 2, Core version: 1"},
      {"echo '1|9|unix|/tmp/x|grpc'",
       "Incompatible API version with plugin. Plugin version: 9, Client versions: [3 4]"},
      {"echo '1|4|udp|/tmp/x|grpc'", "Unknown address type: udp"},
      {"echo '1|4|unix|/tmp/x|carrier-pigeon'",
       "Unsupported plugin protocol \"carrier-pigeon\". Supported: [netrpc grpc]"},
      {"echo '1|4'", "Unrecognized remote plugin message: 1|4\n"},
      {"echo 'x|4|unix|/tmp/x'", "Error parsing core protocol version: \"x\" is not an integer"},
      {"echo '1|4x|unix|/tmp/x'", "Error parsing protocol version \"4x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The sleep keeps the script alive after its line, so the error must come from the line and
    // not from an early exit, and the host has to end the process itself.
    Host host({}, std::nullopt, "/bin/sh", {"sh", "-c", c.script + "; sleep 30"});
    auto addr = host.client->Start();
    ASSERT_FALSE(addr.ok());
    // Compares only the start of the text, because the "4x" row leaves the parser's own detail
    // after the colon open.
    EXPECT_EQ(addr.error().Text().rfind(c.want, 0), 0u) << addr.error().Text();
    EXPECT_TRUE(host.client->Exited());
  }
  ExpectNoChildren();
}

TEST(PluginTest, StartTimeoutKillsSilentPlugin) {
  ClientConfig cfg;
  cfg.ProtocolVersion = 4;
  cfg.MagicCookieKey = kCookieKey;
  cfg.MagicCookieValue = kCookieValue;
  cfg.Plugins = PluginSet{{"echo", std::make_shared<plugintest::EchoPlugin>()}};
  // `exec` replaces the shell with sleep, so killing the launched pid ends the sleeper itself and
  // leaves no grandchild behind.
  cfg.Cmd = Command{"/bin/sh", {"sh", "-c", "exec sleep 30"}, {}};
  cfg.StartTimeout = std::chrono::milliseconds(100);
  logging::LoggerOptions lo;
  lo.Output = std::make_shared<iox::DiscardWriter>();
  cfg.Logger = logging::New(lo);
  Client client(std::move(cfg));
  auto addr = client.Start();
  ASSERT_FALSE(addr.ok());
  EXPECT_EQ(addr.error().Text(), "timeout while waiting for plugin to start");
  EXPECT_TRUE(client.Exited());
  ExpectNoChildren();
}

TEST(PluginTest, ConfigurationErrors) {
  ClientConfig cfg;
  // The client gets a copy, so `cfg` can be extended for the second case. With neither Cmd nor
  // Reattach set, the message is the same "Only one of" text.
  Client none(cfg);
  EXPECT_EQ(none.Start().error().Text(), "Only one of Cmd or Reattach must be set");
  // The address and pid are placeholders; the clash with SecureConfig is reported before either
  // matters.
  cfg.Reattach = ReattachConfig{"grpc", {"unix", "/nonexistent"}, 1};
  cfg.SecureConfig = SecureConfig{};
  Client both(cfg);
  EXPECT_EQ(both.Start().error().Text(), "only one of Reattach or SecureConfig can be set");
}

// The checks have an order: a missing checksum is reported before a missing hash. After that a
// wrong digest is an ordinary false, while a file that cannot be read is an error.
TEST(SecureConfigTest, ChecksumOfExecutable) {
  SecureConfig sc;
  EXPECT_EQ(sc.Check(TEST_PLUGIN_PATH).error(), ErrSecureConfigNoChecksum);
  sc.Checksum = "x";
  EXPECT_EQ(sc.Check(TEST_PLUGIN_PATH).error(), ErrSecureConfigNoHash);
  sc.Hash = NewSHA256;
  auto h = NewSHA256();
  std::ifstream in(TEST_PLUGIN_PATH, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  h->Update(ss.str());
  sc.Checksum = h->Digest();
  // The fallback is the opposite of the expected value, here and in the mismatch check below, so
  // an error cannot pass for the right answer.
  EXPECT_EQ(sc.Check(TEST_PLUGIN_PATH).value_or(false), true);
  // Flips a single bit of the digest. `sc` keeps this wrong value, which the launch below relies
  // on.
  sc.Checksum[0] ^= 1;
  EXPECT_EQ(sc.Check(TEST_PLUGIN_PATH).value_or(true), false);
  EXPECT_FALSE(sc.Check("/nonexistent/file").ok());

  // A mismatch stops the launch before anything runs.
  ClientConfig cfg;
  cfg.MagicCookieKey = kCookieKey;
  cfg.MagicCookieValue = kCookieValue;
  cfg.Cmd = Command{TEST_PLUGIN_PATH, {}, {}};
  cfg.SecureConfig = sc;
  logging::LoggerOptions lo;
  lo.Output = std::make_shared<iox::DiscardWriter>();
  cfg.Logger = logging::New(lo);
  Client client(std::move(cfg));
  EXPECT_EQ(client.Start().error().Text(), "checksums did not match");
}

}  // namespace
}  // namespace plugin
