// The RPC layer over a socket pair: calls, concurrency, errors and the end of a connection.
#include "netrpc/rpc.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "muxer/frame.h"
#include "netrpc.pb.h"

namespace netrpc {
namespace {

using wire::StringValue;

// A served connection pair: `client` calls the server's services over a socket pair.
struct Pair {
  Server server;
  std::shared_ptr<muxer::Conn> server_end, client_end;
  std::thread serving;
  std::unique_ptr<Client> client;

  explicit Pair(std::shared_ptr<Receiver> svc, const std::string& name = "Svc") {
    EXPECT_FALSE(server.Register(name, std::move(svc)));
    auto pair = muxer::SocketPair();
    EXPECT_TRUE(pair.ok());
    server_end = pair->first;
    client_end = pair->second;
    serving = std::thread([this] { server.ServeConn(server_end); });
    client = std::make_unique<Client>(client_end);
  }
  ~Pair() {
    client.reset();
    serving.join();
  }
};

std::shared_ptr<Receiver> EchoReceiver() {
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Echo", [](const callctx::Context&, const StringValue& in, StringValue* out) {
        out->set_value(in.value());
        return fault::Error();
      });
  r->HandleMessage<StringValue, StringValue>(
      "Fail", [](const callctx::Context&, const StringValue& in, StringValue*) {
        return fault::Errorf("failed: %s", in.value());
      });
  return r;
}

StringValue Str(const std::string& s) {
  StringValue v;
  v.set_value(s);
  return v;
}

TEST(RPCTest, CallsReturnTheirReplyOrTheMethodError) {
  Pair p(EchoReceiver());
  StringValue out;
  ASSERT_FALSE(p.client->Call("Svc.Echo", Str("hello"), &out));
  EXPECT_EQ(out.value(), "hello");

  struct Case {
    std::string method;
    std::string error;
  } cases[] = {
      {"Svc.Fail", "failed: x"},
      {"Other.Echo", "rpc: can't find service Other.Echo"},
      {"Svc.Nope", "rpc: can't find method Svc.Nope"},
      {"NoDot", "rpc: service/method request ill-formed: NoDot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fault::Error err = p.client->Call(c.method, Str("x"), &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_NE(fault::As<ServerError>(err), nullptr);
  }
  // The connection is still usable after failed calls.
  ASSERT_FALSE(p.client->Call("Svc.Echo", Str("again"), &out));
  EXPECT_EQ(out.value(), "again");
}

TEST(RPCTest, HandlersRunConcurrentlyAndRepliesMatchTheirCalls) {
  // "Block" waits until "Release" has run: only possible with concurrent handlers, and the
  // later call's reply arrives first.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> released_f = released->get_future().share();
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Block", [released_f](const callctx::Context&, const StringValue& in, StringValue* out) {
        released_f.wait();
        out->set_value("blocked " + in.value());
        return fault::Error();
      });
  r->HandleMessage<StringValue, StringValue>(
      "Release", [released](const callctx::Context&, const StringValue& in, StringValue* out) {
        released->set_value();
        out->set_value("released " + in.value());
        return fault::Error();
      });
  Pair p(r);
  std::vector<std::thread> callers;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      StringValue out;
      std::string method = i == 5 ? "Svc.Release" : "Svc.Block";
      fault::Error err = p.client->Call(method, Str(std::to_string(i)), &out);
      results[i] = err ? err.Text() : out.value();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], (i == 5 ? "released " : "blocked ") + std::to_string(i));
  }
}

TEST(RPCTest, EndOfConnectionFailsPendingAndLaterCalls) {
  auto entered = std::make_shared<std::promise<void>>();
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Wait", [entered](const callctx::Context& ctx, const StringValue&, StringValue*) {
        entered->set_value();
        ctx.Wait();  // ends with the connection
        return ctx.Err();
      });
  Pair p(r);
  auto entered_f = entered->get_future();
  std::promise<fault::Error> result;
  std::thread caller([&] {
    StringValue out;
    result.set_value(p.client->Call("Svc.Wait", Str(""), &out));
  });
  entered_f.wait();
  // The server's end goes away: the pending call fails, later ones fail at once.
  (void)p.server_end->Close();
  EXPECT_EQ(result.get_future().get(), ErrShutdown);
  caller.join();
  StringValue out;
  EXPECT_EQ(p.client->Call("Svc.Wait", Str(""), &out), ErrShutdown);
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(p.client->Close(), ErrShutdown);
}

TEST(RPCTest, CallGivesUpWhenItsContextEnds) {
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Wait", [](const callctx::Context& ctx, const StringValue&, StringValue*) {
        ctx.Wait();
        return fault::Error();
      });
  r->HandleMessage<StringValue, StringValue>(
      "Echo", [](const callctx::Context&, const StringValue& in, StringValue* out) {
        out->set_value(in.value());
        return fault::Error();
      });
  Pair p(r);
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  StringValue out;
  EXPECT_EQ(p.client->Call(ctx, "Svc.Wait", Str(""), &out), callctx::Canceled);
  canceller.join();
  // The client stays usable.
  ASSERT_FALSE(p.client->Call("Svc.Echo", Str("still"), &out));
  EXPECT_EQ(out.value(), "still");
}

TEST(RPCTest, RegisterRefusesBadServices) {
  Server server;
  ASSERT_FALSE(server.Register("Svc", EchoReceiver()));
  struct Case {
    std::string name;
    std::shared_ptr<Receiver> receiver;
    std::string error;
  } cases[] = {
      {"", EchoReceiver(), "rpc.Register: invalid service name "},
      {"A.B", EchoReceiver(), "rpc.Register: invalid service name A.B"},
      {"Empty", std::make_shared<Receiver>(), "rpc.Register: service Empty has no methods"},
      {"Null", nullptr, "rpc.Register: service Null has no methods"},
      {"Svc", EchoReceiver(), "rpc: service already defined: Svc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Register(c.name, c.receiver).Text(), c.error);
  }
}

TEST(RPCTest, MalformedFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized length", std::string("\xff\xff\xff\xff", 4)},
      {"undecodable request", std::string("\x00\x00\x00\x02\xff\xff", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_FALSE(server.Register("Svc", EchoReceiver()));
    auto pair = muxer::SocketPair();
    ASSERT_TRUE(pair.ok());
    std::thread serving([&] { server.ServeConn(pair->first); });
    ASSERT_FALSE(pair->second->Write(c.bytes).err);
    char b;
    EXPECT_EQ(pair->second->Read({&b, 1}).err, muxer::ErrEOF);  // the server closed its end
    serving.join();
  }
}

}  // namespace
}  // namespace netrpc
