// Two sessions of ours over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "helper/iox/writer.h"
#include "muxer/testing/testing_util.h"

namespace muxer {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

// Joins a client and a server session over a socket pair for each test. Both configurations are
// built from the same `log_`, so a check on the log covers both ends.
class SessionPairTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(testing::TestConfig(log_), testing::TestConfig(log_)); }
  void Start(Config client_config, Config server_config) {
    auto pair = SocketPair();
    ASSERT_TRUE(pair.ok());
    auto c = Client(pair->first, client_config);
    auto s = Server(pair->second, server_config);
    ASSERT_TRUE(c.ok() && s.ok());
    client_ = *c;
    server_ = *s;
  }
  // Works on a single thread because OpenStream returns without waiting for the acknowledgement
  // while the backlog has room. It uses EXPECT because ASSERT needs a void function. A failure
  // gives a pair of null handles, which callers must test before use.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Connect(Session& from, Session& to) {
    auto opened = from.OpenStream();
    EXPECT_TRUE(opened.ok());
    auto accepted = to.AcceptStream();
    EXPECT_TRUE(accepted.ok());
    if (!opened.ok() || !accepted.ok()) return {};
    return {*opened, *accepted};
  }

  // Declared before the sessions and so destroyed after them: their threads may still log while
  // the destructors shut them down.
  LogCapture log_;
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
};

// The two ends number their streams independently, so neither has to ask the other for a free id:
// the client takes 1, 3, 5 and the server starts at 2.
TEST_F(SessionPairTest, StreamIdsAreOddForClientAndEvenForServer) {
  for (uint32_t want : {1u, 3u, 5u}) {
    auto [a, b] = Connect(*client_, *server_);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->StreamID(), want);
    EXPECT_EQ(b->StreamID(), want);
  }
  auto [a, b] = Connect(*server_, *client_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->StreamID(), 2u);
  // Three streams opened by the client plus one by the server. The test's own handles from the
  // loop are gone by now, but the session still holds the streams, as none was closed.
  EXPECT_EQ(client_->NumStreams(), 4);
}

TEST_F(SessionPairTest, ManyStreamsBothWaysKeepTheirBytes) {
  constexpr int kStreams = 8;
  constexpr size_t kBytes = 1 << 20;  // several windows per stream
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    Session& opener = i % 2 ? *client_ : *server_;
    Session& acceptor = i % 2 ? *server_ : *client_;
    auto [a, b] = Connect(opener, acceptor);
    ASSERT_TRUE(a && b);
    std::string data(kBytes, '\0');
    for (size_t j = 0; j < kBytes; ++j) data[j] = static_cast<char>((j * 7 + i) & 0xff);
    threads.emplace_back([a = a, data] {
      EXPECT_FALSE(testing::WriteString(*a, data));
      EXPECT_FALSE(a->Close());
    });
    threads.emplace_back([b = b, data, &good] {
      if (testing::ReadAll(*b) == data) ++good;
      EXPECT_FALSE(b->Close());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
  // Closed from both ends: removed, once each side has read the other's last FIN (a ping
  // answer comes after it).
  ASSERT_TRUE(client_->Ping().ok());
  ASSERT_TRUE(server_->Ping().ok());
  EXPECT_EQ(client_->NumStreams(), 0);
  EXPECT_EQ(server_->NumStreams(), 0);
  EXPECT_FALSE(log_.Has("[ERR]"));
}

// Readers take their own frames off the connection straight into their buffers, and leave the
// rest of a frame their buffer cannot hold to whoever receives next. Writes and reads of every
// size, small and larger than a frame, on several streams at once: each stream's bytes arrive
// whole and in order.
TEST_F(SessionPairTest, MixedFrameAndReadSizesKeepEveryStreamsBytes) {
  constexpr int kStreams = 6;
  constexpr size_t kBytes = 3 << 19;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    auto [a, b] = Connect(*client_, *server_);
    ASSERT_TRUE(a && b);
    std::string data(kBytes, '\0');
    for (size_t j = 0; j < kBytes; ++j) data[j] = static_cast<char>((j * 13 + i) & 0xff);
    threads.emplace_back([a = a, data, i] {
      std::mt19937 rng(100 + i);
      size_t sent = 0;
      while (sent < data.size()) {
        // Mostly small writes, some larger than the read buffer of the receiving session.
        const size_t n = std::min(data.size() - sent, rng() % 4 == 0 ? size_t{1} + rng() % 300000
                                                                     : size_t{1} + rng() % 3000);
        IoResult r = a->Write(std::span<const char>(data.data() + sent, n));
        ASSERT_FALSE(r.err);
        sent += r.n;
      }
      EXPECT_FALSE(a->Close());
    });
    threads.emplace_back([b = b, data, i, &good] {
      std::mt19937 rng(200 + i);
      std::string got;
      std::vector<char> buf(200000);
      for (;;) {
        const size_t n = rng() % 3 == 0 ? 1 + rng() % buf.size() : 1 + rng() % 5000;
        IoResult r = b->Read(std::span<char>(buf.data(), n));
        got.append(buf.data(), r.n);
        if (r.err) {
          EXPECT_EQ(r.err, ErrEOF);
          break;
        }
      }
      if (got == data) ++good;
      EXPECT_FALSE(b->Close());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_FALSE(log_.Has("[ERR]"));
}

TEST_F(SessionPairTest, HalfClose) {
  auto [a, b] = Connect(*client_, *server_);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(testing::WriteString(*a, "hello"));
  ASSERT_FALSE(a->Close());
  // The peer reads what was sent, then end of input; it may still write.
  EXPECT_EQ(testing::ReadAll(*b), "hello");
  EXPECT_EQ(b->State(), StreamState::kRemoteClose);
  ASSERT_FALSE(testing::WriteString(*b, "world"));
  // The closer can no longer write; closing again succeeds.
  EXPECT_EQ(testing::WriteString(*a, "more").Text(), "stream closed");
  EXPECT_FALSE(a->Close());
  ASSERT_FALSE(b->Close());
  // A locally closed stream reads only what has arrived; a ping answered after the peer's
  // data and FIN makes sure they have.
  ASSERT_TRUE(client_->Ping().ok());
  EXPECT_EQ(testing::ReadAll(*a), "world");
  // The two ends finish by different routes: `a` was in kLocalClose and the peer's FIN completed
  // it, while `b` was in kRemoteClose and its own Close did.
  EXPECT_EQ(a->State(), StreamState::kClosed);
  EXPECT_EQ(b->State(), StreamState::kClosed);
}

TEST_F(SessionPairTest, GoAwayFromPeerRefusesNewStreamsOnly) {
  auto [a, b] = Connect(*client_, *server_);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(server_->GoAway());
  ASSERT_TRUE(client_->Ping().ok());  // answered after the go-away was read
  auto refused = client_->OpenStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrRemoteGoAway);
  // The stream was opened before the go-away, so it must still carry data.
  ASSERT_FALSE(testing::WriteString(*a, "ok"));
  char buf[2];
  IoResult r = b->Read(std::span<char>(buf, 2));
  EXPECT_EQ(std::string(buf, r.n), "ok");
}

TEST_F(SessionPairTest, CloseTwiceAndEverythingAfter) {
  auto [a, b] = Connect(*client_, *server_);
  ASSERT_TRUE(a && b);
  // A blocked reader and an accept in progress are woken by the shutdown.
  IoResult read;
  fault::Error accept_err;
  std::thread reader([&, a = a] {
    char buf[4];
    read = a->Read(std::span<char>(buf, sizeof(buf)));
  });
  std::thread acceptor([&] {
    auto s = client_->AcceptStream();
    accept_err = s.ok() ? fault::Error() : s.error();
  });
  EXPECT_FALSE(client_->Close());
  EXPECT_FALSE(client_->Close());
  reader.join();
  acceptor.join();
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_TRUE(client_->CloseChan().Done());
  EXPECT_EQ(read.err, ErrEOF);
  EXPECT_EQ(accept_err, ErrSessionShutdown);
  EXPECT_EQ(client_->AcceptStream().error().Text(), "session shutdown");
  EXPECT_EQ(client_->OpenStream().error().Text(), "session shutdown");
  EXPECT_EQ(client_->Ping().error().Text(), "session shutdown");
  EXPECT_EQ(client_->GoAway().Text(), "session shutdown");
  EXPECT_EQ(testing::WriteString(*a, "x").Text(), "stream closed");
  EXPECT_EQ(client_->NumStreams(), 0);
  // The peer sees the connection end.
  EXPECT_TRUE(server_->CloseChan().WaitFor(10s));
  // End of input, or a reset when the closer still had unread bytes queued.
  const std::string end = server_->AcceptStream().error().Text();
  EXPECT_TRUE(end == "end of input" || end == "read: connection reset by peer") << end;
  EXPECT_EQ(testing::ReadAll(*b), "");
}

TEST_F(SessionPairTest, AcceptWithContextEndsWithIt) {
  auto [ctx, cancel] = callctx::WithTimeout(callctx::Context::Background(), 10ms);
  auto s = server_->AcceptStream(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), callctx::kDeadlineExceeded);
  cancel();
  auto [ctx2, cancel2] = callctx::WithCancel(callctx::Context::Background());
  cancel2();
  EXPECT_EQ(server_->AcceptStream(ctx2).error(), callctx::kCanceled);
  // A queued stream is still there for a later accept.
  ASSERT_TRUE(client_->OpenStream().ok());
  auto [ctx3, cancel3] = callctx::WithTimeout(callctx::Context::Background(), 10s);
  EXPECT_TRUE(server_->AcceptStream(ctx3).ok());
  cancel3();
}

TEST_F(SessionPairTest, PingRoundTrip) {
  auto rtt = client_->Ping();
  ASSERT_TRUE(rtt.ok());
  // Zero is allowed, as a coarse clock may show no time passing.
  EXPECT_GE(rtt->count(), 0);
  EXPECT_TRUE(server_->Ping().ok());
}

// Sockets made by a socket pair have no name, so the addresses fall back to the placeholders, and
// the streams report those of their session.
TEST_F(SessionPairTest, PlaceholderAddressesOverUnnamedSockets) {
  EXPECT_EQ(client_->LocalAddr().String(), "trelk:local");
  EXPECT_EQ(client_->RemoteAddr().String(), "trelk:remote");
  EXPECT_EQ(client_->Addr().Network(), "trelk");
  auto [a, b] = Connect(*client_, *server_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->LocalAddr()->String(), "trelk:local");
  EXPECT_EQ(b->RemoteAddr()->String(), "trelk:remote");
  EXPECT_EQ(a->Session(), client_);
}

TEST(SessionAddrTest, NamedUnixSocketReportsItsPath) {
  // A writable array, because mkdtemp replaces the X characters in place. The fresh directory
  // ensures that the path is unused, without which bind would fail.
  char dir_template[] = "/tmp/muxer-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  int cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On a Unix socket connect returns once the connection sits in the listen backlog, so accept4
  // can follow on the same thread.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  // Removing the path does not disturb the connected sockets: the accepted one keeps reporting the
  // name the listener was bound to.
  std::filesystem::remove_all(dir_template);

  LogCapture log;
  auto server = Server(std::make_shared<FdConn>(afd), testing::TestConfig(log));
  auto client = std::make_shared<FdConn>(cfd);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ((*server)->LocalAddr(), (Addr{"unix", path}));
  EXPECT_EQ((*server)->RemoteAddr().String(), "trelk:remote");  // the client end is unnamed
}

TEST(SessionLogTest, LogOutputLinesStartWithDateAndTime) {
  auto out = std::make_shared<iox::StringWriter>();
  Config c = DefaultConfig();
  // Keep-alive pings would reach the raw peer as extra frames, and Recv below could then return
  // before the ping was answered.
  c.EnableKeepAlive = false;
  c.LogOutput = out;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  testing::RawPeer peer(fds[1]);
  auto s = Server(std::make_shared<FdConn>(fds[0]), c);
  ASSERT_TRUE(s.ok());
  // Stream 42 was never opened, so this frame triggers the warning the test looks for.
  ASSERT_TRUE(peer.Send(MakeHeader(FrameType::kWindowUpdate, 0, 42, 0)));
  ASSERT_TRUE(peer.Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 1)));
  peer.Recv();  // the ping answer: the warning was logged before it
  const std::string line = out->Contents();
  // Each `d` stands for any digit and the other characters for themselves. The shape is 20
  // characters long, so the message proper begins at index 20.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(line.size(), shape.size());
  for (size_t k = 0; k < shape.size(); ++k) {
    SCOPED_TRACE(line);
    if (shape[k] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[k])));
    } else {
      EXPECT_EQ(line[k], shape[k]);
    }
  }
  // Compares the whole remainder, newline included, so a second log line would fail the test too.
  EXPECT_EQ(line.substr(shape.size()),
            "[WARN] trelk: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:42 Length:0\n");
}

// The configuration is checked before the connection is used, so the caller keeps a working
// connection after the error.
TEST(SessionStartTest, BadConfigGivesNoSession) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Config c = DefaultConfig();
  c.AcceptBacklog = 0;
  auto s = Client(pair->first, c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "backlog must be positive");
  // The connection is untouched and still usable.
  EXPECT_FALSE(pair->first->Write(std::span<const char>("x", 1)).err);
}

}  // namespace
}  // namespace muxer
