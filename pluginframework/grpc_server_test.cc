// The limits every gRPC server of the framework applies, seen from a client on a real channel.
#include "pluginframework/grpc_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "echo.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pluginframework/grpc_creds.h"
#include "pluginframework/testing/testing_env.h"
#include "tests/testutil/threads.h"

namespace plugin {
namespace {

using plugintest::SayReply;
using plugintest::SayRequest;

using testutil::ProcessThreads;

// Holds every Say until released, counting the calls it has seen and holds.
class Holder {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    ++seen_;
    ++holding_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --holding_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Releases the holder when a test leaves early, so that its held calls can end.
  struct ReleaseOnExit {
    Holder& holder;
    ~ReleaseOnExit() { holder.Release(); }
  };

  bool WaitHolding(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return holding_ == n; });
  }
  int Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int Holding() {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;           // guarded by mu_
  int holding_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Say on the synchronous API: the handler's thread waits.
class SyncHoldingEcho : public plugintest::Echo::Service {
 public:
  explicit SyncHoldingEcho(Holder& holder) : holder_(holder) {}
  grpc::Status Say(grpc::ServerContext*, const SayRequest* req, SayReply* resp) override {
    if (req->text() == "hold") holder_.Hold();
    resp->set_text(req->text());
    return grpc::Status::OK;
  }

 private:
  Holder& holder_;
};

// Say on the callback API: the call waits on a thread of the holder's own.
class CallbackHoldingEcho : public plugintest::Echo::CallbackService {
 public:
  explicit CallbackHoldingEcho(Holder& holder) : holder_(holder) {}
  ~CallbackHoldingEcho() override {
    for (auto& t : threads_) t.join();
  }
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const SayRequest* req,
                                SayReply* resp) override {
    auto* reactor = ctx->DefaultReactor();
    resp->set_text(req->text());
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, reactor] {
      holder_.Hold();
      reactor->Finish(grpc::Status::OK);
    });
    return reactor;
  }

 private:
  Holder& holder_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

class Server {
 public:
  explicit Server(std::shared_ptr<grpc::Service> service) {
    path_ = plugintest::PrivateTempDir() + "/grpc_server_test.sock";
    auto listener = ListenUnix(path_);
    EXPECT_TRUE(listener.ok()) << listener.error().Text();
    listener_ = std::move(listener).value();
    server_ = DefaultGRPCServer({});
    server_->RegisterService(std::move(service));
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
    auto ch = DialGRPC({"unix", path_}, std::nullopt);
    EXPECT_TRUE(ch.ok()) << ch.error().Text();
    channel_ = *ch;
    stub_ = plugintest::Echo::NewStub(channel_);
  }
  ~Server() {
    stub_.reset();
    channel_.reset();
    server_->Stop();
    thread_.join();
    listener_.reset();
    ::unlink(path_.c_str());
  }
  plugintest::Echo::Stub& stub() { return *stub_; }

 private:
  std::string path_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<GRPCServerHandle> server_;
  std::thread thread_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<plugintest::Echo::Stub> stub_;
};

// Say calls in flight; the answers counted by status code.
class Calls {
 public:
  Calls(plugintest::Echo::Stub& stub, int n, const std::string& text,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    for (int i = 0; i < n; ++i) {
      calls_.push_back(std::make_unique<Call>());
      auto* c = calls_.back().get();
      c->req.set_text(text);
      if (timeout) c->ctx.set_deadline(std::chrono::system_clock::now() + *timeout);
      stub.async()->Say(&c->ctx, &c->req, &c->resp, [this](const grpc::Status& s) {
        std::lock_guard<std::mutex> lock(mu_);
        ++codes_[s.error_code()];
        ++answered_;
        cv_.notify_all();
      });
    }
  }
  ~Calls() {
    for (auto& c : calls_) c->ctx.TryCancel();
    WaitAnswered(static_cast<int>(calls_.size()));
  }
  bool WaitAnswered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return answered_ >= n; });
  }
  bool WaitFor(grpc::StatusCode code, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return codes_[code] >= n; });
  }
  int Count(grpc::StatusCode code) {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_[code];
  }
  int Answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    SayRequest req;
    SayReply resp;
  };
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<grpc::StatusCode, int> codes_;  // guarded by mu_
  int answered_ = 0;                       // guarded by mu_
};

TEST(GRPCServerLimitsTest, AConnectionCarriesAtMostTheStreamLimit) {
  Holder holder;
  Server server(std::make_shared<CallbackHoldingEcho>(holder));
  Holder::ReleaseOnExit release{holder};
  Calls held(server.stub(), kGRPCMaxConcurrentStreams + 20, "hold");
  ASSERT_TRUE(holder.WaitHolding(kGRPCMaxConcurrentStreams));
  // One more call waits in the client's transport until its deadline, never reaching the server.
  {
    Calls extra(server.stub(), 1, "extra", std::chrono::milliseconds(300));
    ASSERT_TRUE(extra.WaitAnswered(1));
    EXPECT_EQ(extra.Count(grpc::StatusCode::DEADLINE_EXCEEDED), 1);
  }
  EXPECT_EQ(holder.Seen(), kGRPCMaxConcurrentStreams);
  EXPECT_EQ(held.Answered(), 0);
  holder.Release();
  ASSERT_TRUE(held.WaitAnswered(kGRPCMaxConcurrentStreams + 20));
  EXPECT_EQ(held.Count(grpc::StatusCode::OK), kGRPCMaxConcurrentStreams + 20);
}

TEST(GRPCServerLimitsTest, SynchronousServicesUseBoundedThreads) {
  Holder holder;
  Server server(std::make_shared<SyncHoldingEcho>(holder));
  Holder::ReleaseOnExit release{holder};
  const int before = ProcessThreads();
  constexpr int kCalls = 90;
  Calls calls(server.stub(), kCalls, "hold");
  // Each call is held on a thread of gRPC's or answered at once.
  ASSERT_TRUE(calls.WaitFor(grpc::StatusCode::RESOURCE_EXHAUSTED, kCalls - kGRPCMaxSyncThreads));
  EXPECT_LT(holder.Holding(), kGRPCMaxSyncThreads);
  EXPECT_LE(ProcessThreads(), before + kGRPCMaxSyncThreads + 8);
  holder.Release();
  ASSERT_TRUE(calls.WaitAnswered(kCalls));
  EXPECT_EQ(calls.Count(grpc::StatusCode::OK) + calls.Count(grpc::StatusCode::RESOURCE_EXHAUSTED),
            kCalls);

  // The server serves again once its threads are free.
  Calls after(server.stub(), 1, "after");
  ASSERT_TRUE(after.WaitAnswered(1));
  EXPECT_EQ(after.Count(grpc::StatusCode::OK), 1);
}

TEST(GRPCServerLimitsTest, AMessageAboveTheLimitIsRefused) {
  Holder holder;
  Server server(std::make_shared<SyncHoldingEcho>(holder));
  struct Case {
    size_t size;
    grpc::StatusCode code;
  } cases[] = {{1000, grpc::StatusCode::OK},
               {size_t{kGRPCMaxMessageBytes} + 1, grpc::StatusCode::RESOURCE_EXHAUSTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    grpc::ClientContext ctx;
    SayRequest req;
    req.set_text(std::string(c.size, 'x'));
    SayReply resp;
    auto status = server.stub().Say(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
  }
}

}  // namespace
}  // namespace plugin
