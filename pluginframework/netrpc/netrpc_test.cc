// The net/rpc transport in one process: the plugin side (RPCServer) and the host side
// (RPCClient, MuxBroker) over socket pairs and a Unix listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/global.h"
#include "muxer/frame.h"
#include "muxer/mux.h"
#include "muxer/session.h"
#include "netrpc.pb.h"
#include "pluginframework/netrpc/mux_broker.h"
#include "pluginframework/netrpc/rpc_client.h"
#include "pluginframework/netrpc/rpc_server.h"
#include "pluginframework/netrpc/testdata/netrpc_echo_plugin.h"
#include "pluginframework/netrpc/tls_conn.h"
#include "pluginframework/testing/testing_env.h"

namespace plugin {
namespace {

using netrpc::wire::BoolValue;
using netrpc::wire::Empty;
using netrpc::wire::StringValue;
using netrpc::wire::Uint32Value;
using plugintest::WaitableWriter;

// Plain log lines of the process, collected while a test runs.
struct PlainLogCapture {
  std::shared_ptr<WaitableWriter> out = std::make_shared<WaitableWriter>();
  PlainLogCapture() { logging::SetPlainOutput(out); }
  ~PlainLogCapture() { logging::SetPlainOutput(nullptr); }
};

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Write(const std::string& s) {
    EXPECT_EQ(::write(w.get(), s.data(), s.size()), ssize_t(s.size()));
  }
};

PluginSet EchoSet() { return {{"echo", std::make_shared<plugintest::NetRPCEchoPlugin>()}}; }

// An RPCServer serving one end of a socket pair on a thread; the test holds the other end.
struct Served {
  Pipe out, err;
  callctx::Context done;
  callctx::CancelFunc fire;
  std::unique_ptr<RPCServer> server;
  std::shared_ptr<muxer::Conn> host_end;
  std::thread serving;

  explicit Served(PluginSet plugins = EchoSet()) {
    auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
    done = ctx;
    fire = cancel;
    server = std::make_unique<RPCServer>(std::move(plugins), out.r.get(), err.r.get(), done, fire);
    auto pair = muxer::SocketPair();
    EXPECT_TRUE(pair.ok());
    host_end = pair->second;
    serving = std::thread([this, plugin_end = pair->first] { server->ServeConn(plugin_end); });
  }
  ~Served() {
    (void)host_end->Close();
    serving.join();
    fire();
  }
};

TEST(NetRPCTest, DispenseCallRelayAndQuit) {
  PlainLogCapture log;
  Served s;
  auto client = RPCClient::NewRPCClient(s.host_end, EchoSet());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto out = std::make_shared<WaitableWriter>(), err = std::make_shared<WaitableWriter>();
  ASSERT_FALSE((*client)->SyncStreams(out, err));
  EXPECT_FALSE((*client)->Ping());

  auto obj = (*client)->Dispense("echo");
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  auto echo = std::any_cast<std::shared_ptr<plugintest::EchoRPC>>(*obj);
  auto reply = echo->Echo("over a brokered stream");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, "over a brokered stream");

  // What the plugin writes to its output pipes reaches the host's writers, each on its own.
  s.out.Write("to stdout\n");
  s.err.Write("to stderr\n");
  EXPECT_TRUE(out->WaitFor([](const std::string& c) { return c == "to stdout\n"; }))
      << out->Contents();
  EXPECT_TRUE(err->WaitFor([](const std::string& c) { return c == "to stderr\n"; }))
      << err->Contents();

  // A name the host lacks fails before anything is asked of the plugin.
  auto missing = (*client)->Dispense("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "unknown plugin type: nope");

  EXPECT_FALSE(s.done.Done());
  EXPECT_FALSE((*client)->Close());
  EXPECT_TRUE(s.done.Done());
  client->reset();
  // (The multiplexer may report writes that raced with the host's close.)
  EXPECT_EQ(log.out->Contents().find("[ERR] plugin"), std::string::npos) << log.out->Contents();
  EXPECT_EQ(log.out->Contents().find("[ERR] nobrel"), std::string::npos) << log.out->Contents();
}

TEST(NetRPCTest, PluginWithoutNetRPCSideIsRefusedAtEitherEnd) {
  // A plugin object with no net/rpc side (a gRPC-only one, say) is refused by the plugin when it
  // is asked for it, and by the host when the host's own object has no such side.
  const auto bare = std::make_shared<Plugin>();
  struct Case {
    const char* name;
    PluginSet plugin_side, host_side;
  } cases[] = {
      {"plugin side", {{"echo", bare}}, EchoSet()},
      {"host side", EchoSet(), {{"echo", bare}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.plugin_side);
    auto client = RPCClient::NewRPCClient(s.host_end, c.host_side);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto obj = (*client)->Dispense("echo");
    ASSERT_FALSE(obj.ok());
    EXPECT_EQ(obj.error().Text(), "net/rpc plugin protocol not supported");
    EXPECT_FALSE((*client)->Ping());  // the connection goes on
    EXPECT_FALSE((*client)->Close());
  }
}

TEST(NetRPCTest, ControlServices) {
  // The host's side spoken by hand: sessions and streams in the fixed order.
  PlainLogCapture log;
  Served s;
  auto session = muxer::Client(s.host_end);
  ASSERT_TRUE(session.ok());
  std::shared_ptr<muxer::Stream> streams[3];
  for (auto& st : streams) {
    auto opened = (*session)->OpenStream();
    ASSERT_TRUE(opened.ok());
    st = *opened;
  }
  netrpc::Client control(streams[0]);
  BoolValue yes;
  yes.set_value(true);
  Empty empty;
  EXPECT_FALSE(control.Call("Control.Ping", yes, &empty));

  // An unknown name fails on the plugin side and takes no broker ID: the next one is 1.
  StringValue name;
  Uint32Value id;
  name.set_value("nope");
  fault::Error err = control.Call("Dispenser.Dispense", name, &id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unknown plugin type: nope");
  name.set_value("echo");
  ASSERT_FALSE(control.Call("Dispenser.Dispense", name, &id));
  EXPECT_EQ(id.value(), 1u);
  ASSERT_FALSE(control.Call("Dispenser.Dispense", name, &id));
  EXPECT_EQ(id.value(), 2u);

  // Two quits: both succeed, the done signal is raised once (a second raise would have no
  // signal left to fire; the server keeps serving).
  EXPECT_FALSE(control.Call("Control.Quit", yes, &empty));
  EXPECT_TRUE(s.done.Done());
  EXPECT_FALSE(control.Call("Control.Quit", yes, &empty));
  EXPECT_FALSE(control.Call("Control.Ping", yes, &empty));

  // The dispensed IDs that are never dialled time out on the plugin side (5 s) and say so.
  EXPECT_TRUE(log.out->WaitFor([](const std::string& c) {
    return c.find("[ERR] nobrel: plugin dispense error: echo: timeout waiting for accept") !=
               std::string::npos &&
           c.find('\n') != c.rfind('\n');  // both of them
  })) << log.out->Contents();
  (void)control.Close();
  (void)(*session)->Close();
}

TEST(NetRPCTest, QuitRaisesDoneOnce) {
  int fired = 0;
  auto [done, fire] = callctx::WithCancel(callctx::Context::Background());
  callctx::Registration reg = done.OnDone([&fired] { ++fired; });
  RPCServer server({}, -1, -1, done, fire);
  server.Quit();
  server.Quit();
  EXPECT_EQ(fired, 1);
}

TEST(NetRPCTest, ConnectionClosedBeforeItsFirstStreamLogsNothing) {
  PlainLogCapture log;
  { Served s; }  // the host end is closed at once; ServeConn has returned
  EXPECT_EQ(log.out->Contents(), "");
}

// Two brokers over one session pair.
struct BrokerPair {
  std::unique_ptr<MuxBroker> host, plugin;
  std::thread host_run, plugin_run;
  BrokerPair() {
    auto pair = muxer::SocketPair();
    EXPECT_TRUE(pair.ok());
    auto client = muxer::Client(pair->first);
    auto server = muxer::Server(pair->second);
    EXPECT_TRUE(client.ok() && server.ok());
    host = std::make_unique<MuxBroker>(*client);
    plugin = std::make_unique<MuxBroker>(*server);
    host_run = std::thread([this] { host->Run(); });
    plugin_run = std::thread([this] { plugin->Run(); });
  }
  ~BrokerPair() {
    (void)host->Close();
    (void)plugin->Close();
    host_run.join();
    plugin_run.join();
  }
};

TEST(MuxBrokerTest, IdsStartAtOneAndAdvance) {
  BrokerPair b;
  EXPECT_EQ(b.plugin->NextId(), 1u);
  EXPECT_EQ(b.plugin->NextId(), 2u);
}

TEST(MuxBrokerTest, DialAndAcceptMeetEitherWay) {
  BrokerPair b;
  for (bool accept_first : {true, false}) {
    SCOPED_TRACE(accept_first ? "accept first" : "dial first");
    // The one started first usually comes first; either way they must meet.
    const uint32_t id = accept_first ? 7 : 8;
    fault::Result<std::shared_ptr<muxer::Stream>> accepted = fault::New("not run");
    fault::Result<std::shared_ptr<muxer::Stream>> dialled = fault::New("not run");
    std::thread first([&] {
      if (accept_first) {
        accepted = b.plugin->Accept(id);
      } else {
        dialled = b.host->Dial(id);
      }
    });
    if (accept_first) {
      dialled = b.host->Dial(id);
    } else {
      accepted = b.plugin->Accept(id);
    }
    first.join();
    ASSERT_TRUE(dialled.ok()) << dialled.error().Text();
    ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
    // The two streams are the ends of one.
    ASSERT_FALSE((*dialled)->Write(std::string_view("ping")).err);
    char buf[4];
    ASSERT_FALSE(netrpc::ReadFull(**accepted, buf));
    EXPECT_EQ(std::string(buf, 4), "ping");
    (void)(*dialled)->Close();
    (void)(*accepted)->Close();
  }
}

TEST(MuxBrokerTest, AcceptWithoutStreamTimesOut) {
  BrokerPair b;
  auto accepted = b.plugin->Accept(3);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error(), ErrAcceptTimeout);
  EXPECT_EQ(accepted.error().Text(), "timeout waiting for accept");
}

TEST(MuxBrokerTest, UnclaimedStreamIsClosed) {
  // Nobody accepts ID 7 on the plugin side: after 5 s the stream is closed, so the dial sees
  // the end of input instead of an acknowledgement.
  BrokerPair b;
  auto dialled = b.host->Dial(7);
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), muxer::ErrEOF);
}

TEST(MuxBrokerTest, WrongAcknowledgementIsRefused) {
  auto pair = muxer::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto client = muxer::Client(pair->first);
  auto server = muxer::Server(pair->second);
  ASSERT_TRUE(client.ok() && server.ok());
  MuxBroker host(*client);
  std::thread peer([session = *server] {
    auto s = session->AcceptStream();
    if (!s.ok()) return;
    char id[4];
    if (netrpc::ReadFull(**s, id)) return;
    (void)(*s)->Write(std::string_view("\x09\x00\x00\x00", 4));  // 9, little-endian
  });
  auto dialled = host.Dial(5);
  peer.join();
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().Text(), "bad ack: 9 (expected 5)");
  (void)(*server)->Close();
}

TEST(MuxBrokerTest, AcceptAndServeServesThePluginObject) {
  BrokerPair b;
  auto object = plugintest::NetRPCEchoPlugin().Server(*b.plugin);
  ASSERT_TRUE(object.ok());
  uint32_t id = b.plugin->NextId();
  std::thread serving([&] { b.plugin->AcceptAndServe(id, *object); });
  auto stream = b.host->Dial(id);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  {
    plugintest::EchoRPC echo(std::make_shared<netrpc::Client>(*stream));
    auto reply = echo.Echo("served");
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(*reply, "served");
  }  // the client closes its stream; serving ends
  serving.join();

  PlainLogCapture log;
  b.plugin->AcceptAndServe(b.plugin->NextId(), std::any(42));
  EXPECT_NE(log.out->Contents().find("[ERR] plugin: plugin acceptAndServe error: timeout waiting "
                                     "for accept"),
            std::string::npos)
      << log.out->Contents();
}

// Self-signed certificates made with the openssl tool, in a directory removed afterwards.
struct Certs {
  std::string dir;
  Certs() {
    dir = plugintest::PrivateTempDir() + "/netrpc-certs";
    std::filesystem::create_directories(dir);
    for (std::string name : {"server", "client", "other"}) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
          "-nodes -days 1 -subj /CN=localhost -addext "
          "subjectAltName=DNS:localhost -keyout " +
          dir + "/" + name + ".key -out " + dir + "/" + name + ".crt 2>/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  ~Certs() { std::filesystem::remove_all(dir); }
  std::string Read(const std::string& file) {
    std::ifstream in(dir + "/" + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(NetRPCTest, ServeOverMutualTLS) {
  Certs certs;
  TLSConfig server_tls;
  server_tls.cert_chain_pem = certs.Read("server.crt");
  server_tls.private_key_pem = certs.Read("server.key");
  server_tls.client_ca_pem = certs.Read("client.crt");
  server_tls.require_and_verify_client_cert = true;

  auto listener = ServerListener();
  ASSERT_TRUE(listener.ok());
  auto [done, fire] = callctx::WithCancel(callctx::Context::Background());
  RPCServer server(EchoSet(), -1, -1, done, fire, server_tls);
  std::thread serving([&] { server.Serve(**listener); });

  auto client_tls = [&](const std::string& who) {
    TLSConfig tls;
    if (!who.empty()) {
      tls.cert_chain_pem = certs.Read(who + ".crt");
      tls.private_key_pem = certs.Read(who + ".key");
    }
    tls.root_ca_pem = certs.Read("server.crt");
    tls.server_name = "localhost";
    return tls;
  };
  {
    PlainLogCapture log;
    for (std::string who : {"", "other"}) {
      SCOPED_TRACE(who.empty() ? "no client certificate" : "untrusted client certificate");
      // TLS 1.3 finishes the client's handshake before the server has checked the client, so
      // the refusal may come at the handshake or at the first exchange.
      auto conn = DialRPC((*listener)->Addr(), client_tls(who));
      if (!conn.ok()) continue;
      auto c = RPCClient::NewRPCClient(*conn, EchoSet());
      if (c.ok()) {
        EXPECT_TRUE((*c)->Ping());
      }
    }
  }
  {
    TLSConfig wrong = client_tls("client");
    wrong.root_ca_pem = certs.Read("other.crt");  // does not trust the server
    EXPECT_FALSE(DialRPC((*listener)->Addr(), wrong).ok());
  }

  auto conn = DialRPC((*listener)->Addr(), client_tls("client"));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto c = RPCClient::NewRPCClient(*conn, EchoSet());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto obj = (*c)->Dispense("echo");
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  auto reply = std::any_cast<std::shared_ptr<plugintest::EchoRPC>>(*obj)->Echo("secret");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, "secret");
  EXPECT_FALSE((*c)->Close());  // quits: Serve returns
  serving.join();
  EXPECT_TRUE(done.Done());
}

}  // namespace
}  // namespace plugin
