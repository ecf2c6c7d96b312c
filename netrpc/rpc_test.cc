// The RPC layer over a socket pair: calls, concurrency, errors and the end of a connection.
#include "netrpc/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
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
    // An error tests true, so EXPECT_FALSE means success here. Registering has to come before the
    // serving thread starts, because Register may not be called while serving.
    EXPECT_FALSE(server.Register(name, std::move(svc)));
    auto pair = muxer::SocketPair();
    EXPECT_TRUE(pair.ok());
    server_end = pair->first;
    client_end = pair->second;
    // The thread uses this object through `this`, so the Pair has to stay where it was built until
    // the destructor has joined it.
    serving = std::thread([this] { server.ServeConn(server_end); });
    client = std::make_unique<Client>(client_end);
  }
  ~Pair() {
    // The order matters: destroying the client closes the connection, which lets ServeConn return.
    // Joining first would wait on a connection that nobody ends.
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
        // The argument is part of the text, so argument "x" has to come back to the caller as
        // "failed: x".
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
      {"Other.Echo", "rpc: no service for Other.Echo"},
      {"Svc.Nope", "rpc: no method Svc.Nope"},
      {"NoDot", "rpc: the call name NoDot is not of the form Service.Method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fault::Error err = p.client->Call(c.method, Str("x"), &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // The type shows that the error travelled back as a reply. This holds for failed lookups such
    // as "NoDot" as well as for errors returned by a handler.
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
  // Several "Block" handlers wait for the same event, which needs a shared_future. The promise
  // sits behind a shared_ptr because std::function requires a copyable lambda and a promise can
  // only be moved.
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
        // A promise can be set once, and a second set_value would throw, so exactly one caller may
        // use "Release".
        released->set_value();
        out->set_value("released " + in.value());
        return fault::Error();
      });
  Pair p(r);
  std::vector<std::thread> callers;
  // Sized up front so that the vector never reallocates; each caller writes only its own element
  // and needs no lock.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      StringValue out;
      // Call 5 frees the other seven. All eight fit within kMaxConcurrentRequests (32); with a
      // bound of seven or fewer, blocked handlers could take every slot and "Release" might never
      // be read.
      std::string method = i == 5 ? "Svc.Release" : "Svc.Block";
      fault::Error err = p.client->Call(method, Str(std::to_string(i)), &out);
      results[i] = err ? err.Text() : out.value();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 8; ++i) {
    // The number in the reply ties it to its call: results[3] must be "blocked 3" and results[5]
    // "released 5", whatever order the replies arrived in.
    EXPECT_EQ(results[i], (i == 5 ? "released " : "blocked ") + std::to_string(i));
  }
}

TEST(RPCTest, EndOfConnectionFailsPendingAndLaterCalls) {
  auto entered = std::make_shared<std::promise<void>>();
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Wait", [entered](const callctx::Context& ctx, const StringValue&, StringValue*) {
        // Tells the test that the request has reached its handler, so that closing the connection
        // hits a call that is really pending.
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
  // The first Close succeeds even though the other end has already gone; ErrShutdown is the answer
  // to the repeated Close.
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(p.client->Close(), ErrShutdown);
}

TEST(RPCTest, CallGivesUpWhenItsContextEnds) {
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Wait", [](const callctx::Context& ctx, const StringValue&, StringValue*) {
        // This context follows the connection, not the caller's context, so the handler keeps
        // running after the call was cancelled and ends when the Pair closes the connection.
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
  // Cancelling may happen before or during the call; the expected result is the same either way.
  std::thread canceller([cancel = cancel] { cancel(); });
  StringValue out;
  EXPECT_EQ(p.client->Call(ctx, "Svc.Wait", Str(""), &out), callctx::kCanceled);
  canceller.join();
  // The client stays usable.
  ASSERT_FALSE(p.client->Call("Svc.Echo", Str("still"), &out));
  EXPECT_EQ(out.value(), "still");
}

TEST(RPCTest, RegisterRefusesBadServices) {
  Server server;
  // Takes the name "Svc", which makes the last case below a duplicate.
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
      {"Svc", EchoReceiver(), "rpc: a service named Svc is already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Register(c.name, c.receiver).Text(), c.error);
  }
}

TEST(RPCTest, MalformedFramesEndTheConnection) {
  struct Case {
    const char* name;
    // The explicit length at each string below is needed because the bytes may contain zeros:
    // built from the bare literal, the second string would stop at its first byte and be empty.
    std::string bytes;
  } cases[] = {
      {"oversized length", std::string("\xff\xff\xff\xff", 4)},
      {"undecodable request", std::string("\x00\x00\x00\x02\xff\xff", 6)},
  };
  // The first prefix announces 4294967295 bytes, above the limit of 67108864. The second announces
  // 2 bytes, which then arrive but form an unfinished protobuf tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_FALSE(server.Register("Svc", EchoReceiver()));
    auto pair = muxer::SocketPair();
    ASSERT_TRUE(pair.ok());
    std::thread serving([&] { server.ServeConn(pair->first); });
    ASSERT_FALSE(pair->second->Write(c.bytes).err);
    char b;
    // Blocks until the server hangs up, so a server that kept the connection open would stall the
    // test here.
    EXPECT_EQ(pair->second->Read({&b, 1}).err, muxer::ErrEOF);  // the server closed its end
    serving.join();
  }
}

// Forwards to a connection and remembers the largest buffer a read was given.
class ReadSizeRecorder : public muxer::Conn {
 public:
  explicit ReadSizeRecorder(std::shared_ptr<muxer::Conn> inner) : inner_(std::move(inner)) {}
  muxer::IoResult Read(std::span<char> buf) override {
    size_t seen = largest_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop tries again
    // or stops once another reader has stored a value at least as large.
    while (buf.size() > seen && !largest_.compare_exchange_weak(seen, buf.size())) {
    }
    return inner_->Read(buf);
  }
  muxer::IoResult Write(std::span<const char> buf) override { return inner_->Write(buf); }
  fault::Error Close() override { return inner_->Close(); }
  size_t Largest() const { return largest_.load(); }

 private:
  std::shared_ptr<muxer::Conn> inner_;
  std::atomic<size_t> largest_{0};
};

TEST(RPCTest, ALargeLengthPrefixAloneReservesNoLargeBuffer) {
  Server server;
  ASSERT_FALSE(server.Register("Svc", EchoReceiver()));
  auto pair = muxer::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto recorder = std::make_shared<ReadSizeRecorder>(pair->first);
  std::thread serving([&] { server.ServeConn(recorder); });
  // A frame announced at just under the limit, of which only a few bytes ever arrive.
  const uint32_t n = kMaxFrameSize - 1;
  // The prefix is big-endian: 67108863 is 0x03ffffff and goes out as 03 ff ff ff.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  ASSERT_FALSE(pair->second->Write(std::span<const char>(prefix, 4)).err);
  ASSERT_FALSE(pair->second->Write(std::string(100, 'x')).err);
  (void)pair->second->Close();
  // Joining first makes sure that every read has been recorded before the maximum is checked.
  serving.join();
  // The bound applies to a single read: a buffer sized from the prefix would show up as nearly 64
  // MiB, while reading in pieces stays within 65536 bytes.
  EXPECT_LE(recorder->Largest(), 64u * 1024);
}

TEST(RPCTest, AConnectionRunsABoundedNumberOfHandlersAtOnce) {
  struct Gate {
    // Guards the counters and the flag below, which the handler threads and the test share.
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto r = std::make_shared<Receiver>();
  r->HandleMessage<StringValue, StringValue>(
      "Block", [gate](const callctx::Context&, const StringValue& in, StringValue* out) {
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->most = std::max(gate->most, ++gate->running);
        gate->cv.notify_all();
        // Waiting releases the mutex, so further handlers can enter and be counted while this one
        // is held.
        gate->cv.wait(lock, [&] { return gate->open; });
        --gate->running;
        out->set_value(in.value());
        return fault::Error();
      });
  Pair p(r);
  // 96 calls against a bound of 32 leave 64 waiting when the first handlers block.
  constexpr int kCalls = 3 * static_cast<int>(kMaxConcurrentRequests);
  std::vector<std::thread> callers;
  std::vector<std::string> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      StringValue out;
      fault::Error err = p.client->Call("Svc.Block", Str(std::to_string(i)), &out);
      results[i] = err ? err.Text() : out.value();
    });
  }
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    // wait_for returns the value of its predicate, so true means that 32 handlers were running at
    // once within ten seconds.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return gate->running == static_cast<int>(kMaxConcurrentRequests);
    }));
    // The other calls have been sent; none of them may start while the first ones run.
    EXPECT_FALSE(gate->cv.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return gate->running > static_cast<int>(kMaxConcurrentRequests);
    }));
    // The flag stays set, so handlers that start later pass their wait at once and need no further
    // notification.
    gate->open = true;
    gate->cv.notify_all();
  }
  for (auto& t : callers) t.join();
  // Checked after all calls are done, so it also covers the time when waiting requests take over
  // freed slots.
  EXPECT_EQ(gate->most, static_cast<int>(kMaxConcurrentRequests));
  // Requests held back by the bound are delayed, not dropped: all 96 get their own reply.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

}  // namespace
}  // namespace netrpc
