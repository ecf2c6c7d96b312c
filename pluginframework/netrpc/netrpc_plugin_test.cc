// End to end over net/rpc: the host client launching netrpc-test-plugin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbplugin/handshake.h"
#include "logging/log.h"
#include "pluginframework/client.h"
#include "pluginframework/netrpc/plugin.h"
#include "pluginframework/netrpc/testdata/netrpc_echo_plugin.h"
#include "pluginframework/process.h"
#include "pluginframework/testing/testing_env.h"

namespace plugin {
namespace {

using plugintest::WaitableWriter;

using plugintest::SocketFiles;

// Host side of a test, with a separate writer for the client's own log, the plugin's raw standard
// error and each relayed output stream, so that a check can tell where a text came from.
struct Host {
  std::shared_ptr<WaitableWriter> log = std::make_shared<WaitableWriter>();
  std::shared_ptr<WaitableWriter> raw = std::make_shared<WaitableWriter>();
  std::shared_ptr<WaitableWriter> out = std::make_shared<WaitableWriter>();
  std::shared_ptr<WaitableWriter> err = std::make_shared<WaitableWriter>();
  std::unique_ptr<Client> client;

  // Only configures the client; the tests start the exchange with GetClient. The env entries are
  // passed on to the plugin's command.
  explicit Host(std::vector<std::string> env = {}) {
    ClientConfig cfg;
    cfg.ProtocolVersion = 1;
    cfg.MagicCookieKey = plugindb::kMagicCookieKey;
    cfg.MagicCookieValue = plugindb::kMagicCookieValue;
    cfg.Plugins = PluginSet{{"echo", std::make_shared<plugintest::NetRPCEchoPlugin>()}};
    cfg.Cmd = Command{NETRPC_TEST_PLUGIN_PATH, {}, std::move(env)};
    cfg.clients[kProtocolNetRPC] = NetRPCProtocolClient();
    cfg.Stderr = raw;
    cfg.SyncStdout = out;
    cfg.SyncStderr = err;
    cfg.StartTimeout = std::chrono::seconds(20);
    logging::LoggerOptions lo;
    // The tests look for messages that must be absent, so the log has to record every level for
    // such a check to mean anything.
    lo.Level = logging::Level::Trace;
    lo.Output = log;
    // In JSON form a field's key appears in quotes, which is what the search for "error" with its
    // quotes relies on.
    lo.JSONFormat = true;
    cfg.Logger = logging::New(lo);
    client = std::make_unique<Client>(std::move(cfg));
  }
};

// Starts the plugin without Client, so the raw handshake line can be read and split by hand.
TEST(NetRPCPluginTest, HandshakeLineHasFiveFields) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // Supplies by hand the cookie and the protocol version offered to the plugin. The private TMPDIR
  // keeps its temporary files apart.
  std::vector<std::string> env = {
      std::string(plugindb::kMagicCookieKey) + "=" + plugindb::kMagicCookieValue,
      "PLUGIN_PROTOCOL_VERSIONS=1", "TMPDIR=" + plugintest::PrivateTempDir()};
  auto pid =
      SpawnProcess(NETRPC_TEST_PLUGIN_PATH, {NETRPC_TEST_PLUGIN_PATH}, env, w.get(), w.get());
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // The parent's copy of the write end must go, or the reads below would never see end of file if
  // the plugin exits early.
  w.Reset();
  std::string line;
  char c;
  while (::read(r.get(), &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  // Standard error carries JSON log lines first; the handshake line is the one starting "1|".
  while (line.rfind("1|", 0) != 0) {
    line.clear();
    // Tells an empty line from end of input: a lone newline sets got and the search goes on, while
    // a read that yields nothing ends it.
    bool got = false;
    while (::read(r.get(), &c, 1) == 1) {
      got = true;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!got) break;
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  std::vector<std::string> fields;
  size_t start = 0;
  // Each bar closes one field: "1|1|unix|/p|netrpc" has four bars, giving four fields here, and
  // the text after the last bar is added below as the fifth.
  for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
    fields.push_back(line.substr(start, bar - start));
  }
  fields.push_back(line.substr(start));
  // Fatal on a mismatch, because the checks below index up to fields[4].
  ASSERT_EQ(fields.size(), 5u) << line;
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "1");
  EXPECT_EQ(fields[2], "unix");
  EXPECT_TRUE(IsFrameworkSocketPath(fields[3])) << fields[3];
  EXPECT_EQ(fields[4], "netrpc");
  ::unlink(fields[3].c_str());  // killed: it could not remove its socket
}

// Takes one plugin through its whole life: launch, calls, relayed output and a voluntary exit. The
// environment variable gives the plugin a text to print, which is expected back on both streams.
TEST(NetRPCPluginTest, DispenseCallRelayAndQuit) {
  Host host({"NETRPC_TEST_PLUGIN_PRINT=hello host"});
  auto c = host.client->GetClient();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(host.client->Protocol(), kProtocolNetRPC);
  EXPECT_EQ(host.client->NegotiatedVersion(), 1);
  // Ping returns an error value, so false means success.
  EXPECT_FALSE((*c)->Ping());

  auto obj = (*c)->Dispense("echo");
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  auto echo = std::any_cast<std::shared_ptr<plugintest::EchoRPC>>(*obj);
  // Covers an ordinary text, an empty one and a large one of 100000 bytes; the trace shows the
  // size rather than the text.
  for (const std::string& text : std::vector<std::string>{"one", "", std::string(100000, 'x')}) {
    SCOPED_TRACE(text.size());
    auto reply = echo->Echo(text);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(*reply, text);
  }

  // The program's own output travels over the two output streams, each to its writer.
  EXPECT_TRUE(host.out->WaitFor([](const std::string& s) { return s == "hello host\n"; }))
      << host.out->Contents();
  // The match is on the whole contents, so output that strayed in from the other stream would fail
  // it as well.
  EXPECT_TRUE(host.err->WaitFor([](const std::string& s) { return s == "stderr: hello host\n"; }))
      << host.err->Contents();

  // Quitting ends the plugin by itself: no forced kill, nothing left behind.
  host.client->Kill();
  EXPECT_TRUE(host.client->Exited());
  // Read after Kill, so that messages logged during the shutdown are included.
  std::string log = host.log->Contents();
  EXPECT_EQ(log.find("plugin failed to exit gracefully"), std::string::npos) << log;
  EXPECT_EQ(log.find("error closing client"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"error\""), std::string::npos) << log;  // a clean exit status
  // Here the plugin exits by itself and must have removed its own socket, unlike in the handshake
  // test, where it is killed and the test unlinks the file.
  EXPECT_EQ(SocketFiles(), "");
  EXPECT_EQ(host.raw->Contents().find("[ERR]"), std::string::npos) << host.raw->Contents();
}

TEST(NetRPCPluginTest, UnknownPluginName) {
  Host host;
  auto c = host.client->GetClient();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Host registers only "echo", so this name has no entry in its plugin set. GetClient has already
  // succeeded, so the failure belongs to the lookup and not to the launch.
  auto obj = (*c)->Dispense("database");
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().Text(), "unknown plugin type: database");
  host.client->Kill();
}

}  // namespace
}  // namespace plugin
