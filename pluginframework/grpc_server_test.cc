// The limits every gRPC server of the framework applies, seen from a client on a real channel.
#include "pluginframework/grpc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "echo.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pluginframework/grpc_creds.h"
#include "pluginframework/h2_guard.h"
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
  // Counts the call before it blocks, so WaitHolding can see it, and gives up mu_ while it waits,
  // so further calls can enter. Once released, it still counts the call but returns at once.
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

  // Waits for exactly n held calls, not for at least n, and returns false after a minute, so a
  // test fails rather than hangs.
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
    // Only the text "hold" blocks; other text is echoed at once, which the tests of message size
    // and of recovery need.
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
  // Joins every call's thread, since destroying a joinable std::thread ends the process. The
  // holder must be released by then, or the join waits forever.
  ~CallbackHoldingEcho() override {
    for (auto& t : threads_) t.join();
  }
  // Fills in the reply before the thread starts, as req and resp may be gone once the call
  // finishes. The wait has its own thread so that held calls do not use up gRPC's threads.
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
  const std::string& path() const { return path_; }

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
      // gRPC keeps pointers to the context, request and reply until the callback runs, so each
      // Call has its own heap block and does not move when calls_ grows.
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
  // The callbacks use this object and the Call blocks, so each call is cancelled and its answer
  // awaited before they go. Cancelling an answered call does nothing.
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

// The limit is per connection, and all calls here share one channel, so starting 20 calls more
// than the limit leaves 20 outside the server until streams end.
TEST(GRPCServerLimitsTest, AConnectionCarriesAtMostTheStreamLimit) {
  Holder holder;
  Server server(std::make_shared<CallbackHoldingEcho>(holder));
  // Locals die in reverse order: the calls are cancelled first, then the holder is released, then
  // the server stops. With a later release, the service's join of its held threads would never
  // end.
  Holder::ReleaseOnExit release{holder};
  Calls held(server.stub(), kGRPCMaxConcurrentStreams + 20, "hold");
  ASSERT_TRUE(holder.WaitHolding(kGRPCMaxConcurrentStreams));
  // One more call waits in the client's transport until its deadline, never reaching the server.
  {
    Calls extra(server.stub(), 1, "extra", std::chrono::milliseconds(300));
    ASSERT_TRUE(extra.WaitAnswered(1));
    EXPECT_EQ(extra.Count(grpc::StatusCode::DEADLINE_EXCEEDED), 1);
  }
  // Neither the 20 surplus calls nor the extra one reached the service.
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
  // Must be above kGRPCMaxSyncThreads: otherwise the refusals waited for below would be zero or
  // fewer, and WaitFor would return true at once.
  constexpr int kCalls = 90;
  Calls calls(server.stub(), kCalls, "hold");
  // Each call is held on a thread of gRPC's or answered at once.
  ASSERT_TRUE(calls.WaitFor(grpc::StatusCode::RESOURCE_EXHAUSTED, kCalls - kGRPCMaxSyncThreads));
  // Strictly below the limit: at least one thread is not stuck in a handler.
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
    // In the second case the text alone is one byte over the limit, and the encoded message is
    // longer still by its field header.
    req.set_text(std::string(c.size, 'x'));
    SayReply resp;
    auto status = server.stub().Say(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
  }
}

// A plain HTTP/2 peer written frame by frame: it sends the client preface and an empty SETTINGS
// frame, never acknowledges the server's SETTINGS, and reads what the server sends.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected_ =
        fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const timeval poll_every{0, 200000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &poll_every, sizeof poll_every);
    std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(&hello, 4, 0, 0, "");
    Send(hello);
  }
  bool connected() const { return connected_; }

  static void Frame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream,
                    std::string_view payload) {
    const size_t n = payload.size();
    const char h[9] = {char(n >> 16),      char(n >> 8),      char(n),
                       char(type),         char(flags),       char(stream >> 24),
                       char(stream >> 16), char(stream >> 8), char(stream)};
    out->append(h, sizeof h);
    out->append(payload);
  }
  // A request's header block: literal fields without indexing, new names (HPACK).
  static std::string RequestHeaders() {
    std::string block;
    for (auto [name, value] : {std::pair{":method", "POST"},
                               {":scheme", "http"},
                               {":path", "/plugintest.Echo/Say"},
                               {":authority", "localhost"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"}}) {
      block += '\0';
      block += char(std::strlen(name));
      block += name;
      block += char(std::strlen(value));
      block += value;
    }
    return block;
  }

  // Writes what it can: a server that closes the connection may leave the rest unwritten.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }

  struct Seen {
    std::map<uint8_t, int> frames;  // by type
    std::optional<uint32_t> goaway_error;
    bool closed = false;  // the server ended the connection
  };
  // Reads frames until the server ends the connection, or until `until` holds of what was seen,
  // for at most a minute.
  Seen ReadUntil(const std::function<bool(const Seen&)>& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!until(seen_) && std::chrono::steady_clock::now() < deadline) {
      char buf[16384];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        seen_.closed = true;
        break;
      }
      if (n < 0) continue;  // nothing within the poll interval
      in_.append(buf, size_t(n));
      while (in_.size() >= 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
        const size_t len = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
        if (in_.size() < 9 + len) break;
        ++seen_.frames[h[3]];
        if (h[3] == 7 && len >= 8) {
          seen_.goaway_error =
              uint32_t(h[13]) << 24 | uint32_t(h[14]) << 16 | uint32_t(h[15]) << 8 | h[16];
        }
        in_.erase(0, 9 + len);
      }
    }
    return seen_;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string in_;
  Seen seen_;
};

constexpr uint8_t kHeadersFrame = 1, kSettingsFrame = 4, kContinuationFrame = 9;
constexpr uint8_t kEndHeadersFlag = 4;
constexpr uint32_t kEnhanceYourCalm = 0xb;

// Whatever a peer sends before (or without) acknowledging the server's SETTINGS, it is held to
// the guard's limits: told GOAWAY and disconnected, while the server goes on serving.
TEST(GRPCServerLimitsTest, APeerBeyondTheLimitsIsToldGoAwayAndDisconnected) {
  const std::string block = RawPeer::RequestHeaders();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[2] = {{"half-open streams past the limit, SETTINGS unacknowledged", ""},
                {"a header block continued past the limit", ""}};
  for (uint32_t id = 1; id <= 2 * kH2GuardMaxStreams + 1; id += 2) {
    RawPeer::Frame(&cases[0].bytes, kHeadersFrame, kEndHeadersFlag, id, block);
  }
  RawPeer::Frame(&cases[1].bytes, kHeadersFrame, 0, 1, block);
  std::string fields;  // whole header fields of about 1 KiB
  while (fields.size() < 1000)
    fields += std::string("\0\x08x-filler\x30", 11) + std::string(48, 'f');
  for (size_t sent = 0; sent <= kH2GuardMaxHeaderBlock; sent += fields.size()) {
    RawPeer::Frame(&cases[1].bytes, kContinuationFrame, 0, 1, fields);
  }

  Holder holder;
  Server server(std::make_shared<SyncHoldingEcho>(holder));
  Holder::ReleaseOnExit release{holder};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(server.path());
    ASSERT_TRUE(peer.connected());
    peer.Send(c.bytes);
    const RawPeer::Seen seen = peer.ReadUntil([](const RawPeer::Seen&) { return false; });
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.goaway_error, kEnhanceYourCalm);
    EXPECT_EQ(seen.frames.count(kHeadersFrame), 0u);  // no call was answered
  }
  // The host's own connection is served as before.
  grpc::ClientContext ctx;
  SayRequest req;
  req.set_text("after");
  SayReply resp;
  const grpc::Status status = server.stub().Say(&ctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.text(), "after");
}

TEST(GRPCServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Holder holder;
  Server server(std::make_shared<SyncHoldingEcho>(holder));
  auto served = [](RawPeer& peer) {
    return peer.ReadUntil([](const RawPeer::Seen& s) { return s.frames.count(kSettingsFrame) > 0; })
               .frames.count(kSettingsFrame) > 0;
  };
  // The fixture's channel holds one connection.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 1; i < kH2GuardMaxConnections; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server.path()));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(served(*peers.back())) << i;
  }
  RawPeer extra(server.path());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.ReadUntil([](const RawPeer::Seen&) { return false; }).closed);
  EXPECT_TRUE(extra.ReadUntil([](const RawPeer::Seen&) { return false; }).frames.empty());

  // A place freed is taken again (once the guard has seen the connection go).
  peers.pop_back();
  bool again = false;
  for (int attempt = 0; attempt < 300 && !again; ++attempt) {
    RawPeer next(server.path());
    again = served(next);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace plugin
