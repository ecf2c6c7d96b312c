// The session against a peer that writes and reads raw frames, so that the wire format is
// checked byte for byte rather than only against our own other end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "muxer/testing/testing_util.h"

namespace muxer {
namespace {

using testing::LogCapture;
using testing::RawPeer;
using testing::Wire;
using namespace std::chrono_literals;

constexpr auto kData = FrameType::kData;
constexpr auto kWU = FrameType::kWindowUpdate;
constexpr auto kPing = FrameType::kPing;
constexpr auto kGoAway = FrameType::kGoAway;

class RawFrameTest : public ::testing::Test {
 protected:
  // Starts our session as `client` (or server) over one end; the other end is the raw peer.
  void Start(bool client, Config config) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::make_unique<RawPeer>(fds[1]);
    auto conn = std::make_shared<FdConn>(fds[0]);
    auto s = client ? Client(conn, config) : Server(conn, config);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    session_ = *s;
  }
  void Start(bool client) { Start(client, testing::TestConfig(log_)); }

  // Waits until the session has shut down and returns the error it reports.
  std::string EndError() {
    EXPECT_TRUE(session_->CloseChan().WaitFor(10s));
    auto accepted = session_->AcceptStream();
    EXPECT_FALSE(accepted.ok());
    return accepted.ok() ? "" : accepted.error().Text();
  }

  // A ping round trip from the peer: once answered, every earlier frame has been processed.
  void Sync(uint32_t value = 0x5157) {
    ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagSYN, 0, value)));
    for (;;) {
      std::string raw = peer_->RecvHeaderBytes();
      ASSERT_EQ(raw.size(), kHeaderSize) << "no ping answer";
      if (raw == Wire(kPing, kFlagACK, 0, value)) return;
    }
  }

  LogCapture log_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<Session> session_;
};

TEST_F(RawFrameTest, OpenSendsSynAndAckEstablishes) {
  Start(true);
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->StreamID(), 1u);
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));
  EXPECT_EQ((*s)->State(), StreamState::kSYNSent);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagACK, 1, 0)));
  Sync();
  EXPECT_EQ((*s)->State(), StreamState::kEstablished);

  ASSERT_FALSE(testing::WriteString(**s, "abc"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kData, 0, 1, 3));
  EXPECT_EQ(peer_->RecvBytes(3), "abc");

  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagFIN, 1, 0));
  EXPECT_FALSE(log_.Has("[ERR]"));
}

TEST_F(RawFrameTest, AcceptAnswersAckAndDataOnSynFrameIsKept) {
  Start(false);
  // The opening frame may itself carry data.
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, kFlagSYN, 1, 5), "hello"));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  char buf[16];
  IoResult r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "hello");
}

TEST_F(RawFrameTest, WindowEdge) {
  Start(true);
  auto opened = session_->OpenStream();
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Stream> s = *opened;
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagACK, 1, 0)));

  // Sending: 300000 bytes to a peer that grants nothing more go out as 262144, then wait.
  std::string payload(300000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::atomic<bool> done{false};
  IoResult wrote;
  std::thread writer([&] {
    wrote = s->Write(std::span<const char>(payload.data(), payload.size()));
    done = true;
  });
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kData, 0, 1, 262144));
  std::string got = peer_->RecvBytes(262144);
  EXPECT_TRUE(peer_->QuietFor(50));
  EXPECT_FALSE(done.load());
  // Granting the rest lets the writer finish with exactly the remainder.
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, 0, 1, 100000)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kData, 0, 1, 300000 - 262144));
  got += peer_->RecvBytes(300000 - 262144);
  writer.join();
  EXPECT_FALSE(wrote.err);
  EXPECT_EQ(wrote.n, 300000u);
  EXPECT_EQ(got, payload);

  // Receiving: the peer fills our window; reading less than half of it grants nothing, and
  // reaching half grants exactly what was consumed.
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, 0, 1, 262144), std::string(262144, 'y')));
  std::vector<char> buf(100000);
  IoResult r = s->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 100000u);
  r = s->Read(std::span<char>(buf.data(), 131072 - 100000));
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 131072u - 100000u);
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, 0, 1, 131072));
}

TEST_F(RawFrameTest, FrameBeyondWindowEndsSessionWithProtocolGoAway) {
  Start(true);
  std::thread writer([&] {
    // A new stream's first data frame, one byte over the window; the session stops reading it.
    peer_->Send(MakeHeader(kData, kFlagSYN, 2, 262145), std::string(262145, 'z'));
  });
  EXPECT_EQ(EndError(), "recv window exceeded");
  EXPECT_TRUE(
      log_.Has("[ERR] trelk: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kGoAway, 0, 0, 1));
  EXPECT_TRUE(peer_->AtEOF());
  writer.join();
}

TEST_F(RawFrameTest, BadVersionAndTypeEndSession) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    const char* log;
  };
  std::string bad_version = Wire(kPing, kFlagSYN, 0, 1);
  bad_version[0] = 1;
  std::string bad_type = Wire(kPing, kFlagSYN, 0, 1);
  bad_type[1] = 4;
  const Case cases[] = {
      {"version 1", bad_version, "invalid protocol version",
       "[ERR] trelk: Invalid protocol version: 1"},
      {"type 4", bad_type, "invalid msg type", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start(false);
    ASSERT_TRUE(peer_->SendRaw(tc.bytes.data(), tc.bytes.size()));
    EXPECT_EQ(EndError(), tc.error);
    if (tc.log) {
      EXPECT_TRUE(log_.Has(tc.log));
    }
    EXPECT_TRUE(peer_->AtEOF());  // no answer to the bad frame, just the end
    EXPECT_TRUE(session_->IsClosed());
    session_.reset();
  }
}

TEST_F(RawFrameTest, DataForUnknownStreamIsSkippedWhole) {
  Start(false);
  // 100 payload bytes that look like frames must not be parsed as such.
  std::string junk;
  while (junk.size() < 100) junk += Wire(kGoAway, 0, 0, 2);
  junk.resize(100);
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, 0, 99, 100), junk));
  Sync(7);
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_TRUE(log_.Has("[WARN] trelk: Discarding data for stream: 99"));
}

TEST_F(RawFrameTest, WindowUpdateForUnknownStreamIsLogged) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, 0, 77, 5)));
  Sync(7);
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_TRUE(log_.Has(
      "[WARN] trelk: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:77 Length:5"));
}

TEST_F(RawFrameTest, FloodOfFramesForUnknownStreamsIsLoggedOnce) {
  Start(false);
  for (uint32_t id = 1; id <= 2000; ++id) {
    ASSERT_TRUE(peer_->Send(MakeHeader(id % 2 ? kWU : kData, 0, 1000 + 2 * id, id % 2 ? 1 : 0)));
  }
  Sync();
  EXPECT_FALSE(session_->IsClosed());
  int missing = 0;
  for (const auto& line : log_.Lines()) {
    if (line.find("missing stream") != std::string::npos ||
        line.find("Discarding data") != std::string::npos) {
      ++missing;
    }
  }
  // One line for the first frame; the rest within the same second are only counted (a slow
  // machine may cross one second boundary, which adds a line and its count).
  EXPECT_GE(missing, 1);
  EXPECT_LE(missing, 4);
}

TEST_F(RawFrameTest, StreamsBeyondTheLimitAreRefusedWithRst) {
  Config c = testing::TestConfig(log_);
  c.max_streams = 2;
  Start(false, c);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 3, 0)));
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, kFlagSYN, 5, 4), "lost"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagRST, 5, 0));
  Sync();
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(session_->NumStreams(), 2);
  EXPECT_TRUE(log_.Has("stream limit of 2 reached, refusing stream 5"));

  // A place freed by a closed stream can be taken again.
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagRST, 1, 0)));
  Sync();
  EXPECT_EQ(session_->NumStreams(), 1);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 7, 0)));
  Sync();
  EXPECT_EQ(session_->NumStreams(), 2);
}

TEST_F(RawFrameTest, PingFloodFromAPeerThatNeverReadsEndsTheSession) {
  Config c = testing::TestConfig(log_);
  c.ConnectionWriteTimeout = 500ms;  // the go-away cannot be written either
  Start(false, c);
  // Small socket buffers, so that the answers back up soon.
  int small = 4096;
  ASSERT_EQ(::setsockopt(peer_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint32_t i = 0; !stop.load() && i < 1000000; ++i) {
      if (!peer_->Send(MakeHeader(kPing, kFlagSYN, 0, i))) return;
    }
  });
  EXPECT_EQ(EndError(), ErrTooManyPings.Text());
  stop.store(true);
  ::shutdown(peer_->fd(), SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(log_.Has("unanswered pings, ending the session"));
}

TEST_F(RawFrameTest, FullBacklogAnswersRstAndSessionStaysUp) {
  Config c = testing::TestConfig(log_);
  c.AcceptBacklog = 1;
  Start(false, c);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  // The second stream also carries data, which is skipped with it.
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, kFlagSYN, 3, 4), "lost"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagRST, 3, 0));
  EXPECT_TRUE(log_.WaitFor("[WARN] trelk: backlog exceeded, forcing connection reset"));
  Sync();
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(session_->NumStreams(), 1);

  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->StreamID(), 1u);
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
}

TEST_F(RawFrameTest, BacklogOneOpenWaitsForAck) {
  Config c = testing::TestConfig(log_);
  c.AcceptBacklog = 1;
  Start(true, c);
  auto first = session_->OpenStream();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));

  std::atomic<bool> opened{false};
  std::shared_ptr<Stream> second;
  std::thread opener([&] {
    auto s = session_->OpenStream();
    if (s.ok()) second = *s;
    opened = true;
  });
  EXPECT_TRUE(peer_->QuietFor(50));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagACK, 1, 0)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 3, 0));
  opener.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->StreamID(), 3u);
  EXPECT_FALSE(log_.Has("[ERR]"));
}

TEST_F(RawFrameTest, RemoteGoAwayNormalRefusesOpenButKeepsStreams) {
  Start(true);
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));
  ASSERT_TRUE(peer_->Send(MakeHeader(kGoAway, 0, 0, 0)));
  Sync();
  auto refused = session_->OpenStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");
  EXPECT_FALSE(session_->IsClosed());
  ASSERT_FALSE(testing::WriteString(**s, "still"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kData, 0, 1, 5));
  EXPECT_EQ(peer_->RecvBytes(5), "still");
}

TEST_F(RawFrameTest, LocalGoAwayRefusesInboundWithRst) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));

  ASSERT_FALSE(session_->GoAway());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kGoAway, 0, 0, 0));
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, kFlagSYN, 3, 3), "abc"));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagRST, 3, 0));
  // The existing stream still works.
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, 0, 1, 2), "ok"));
  char buf[4];
  IoResult r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "ok");
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawFrameTest, GoAwayErrorReasonsEndSession) {
  struct Case {
    uint32_t reason;
    const char* error;
    const char* log;
  };
  const Case cases[] = {
      {1, "trelk protocol error", "[ERR] trelk: received protocol error go away"},
      {2, "remote trelk internal error", "[ERR] trelk: received internal error go away"},
      {3, "unexpected go away received", "[ERR] trelk: received unexpected go away"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    Start(true);
    ASSERT_TRUE(peer_->Send(MakeHeader(kGoAway, 0, 0, tc.reason)));
    EXPECT_EQ(EndError(), tc.error);
    EXPECT_TRUE(log_.Has(tc.log));
    session_.reset();
  }
}

TEST_F(RawFrameTest, DuplicateStreamEndsSessionWithProtocolGoAway) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 5, 0)));
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 5, 0)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kGoAway, 0, 0, 1));
  EXPECT_TRUE(session_->CloseChan().WaitFor(10s));
  EXPECT_TRUE(log_.Has("[ERR] trelk: duplicate stream declared"));
  auto s = session_->AcceptStream();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "duplicate stream initiated");
}

TEST_F(RawFrameTest, SecondFinEndsSessionWithUnexpectedFlag) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagFIN, 1, 0)));
  Sync();
  EXPECT_EQ((*s)->State(), StreamState::kRemoteClose);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagFIN, 1, 0)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kGoAway, 0, 0, 1));
  EXPECT_TRUE(session_->CloseChan().WaitFor(10s));
  EXPECT_TRUE(log_.Has("[ERR] trelk: unexpected FIN flag in state 5"));
  auto end = session_->AcceptStream();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "unexpected flag");
}

TEST_F(RawFrameTest, RstWakesBlockedReadAndFailsWrite) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  IoResult r;
  std::thread reader([&] {
    char buf[8];
    r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
  });
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagRST, 1, 0)));
  reader.join();
  EXPECT_EQ(r.err.Text(), "connection reset");
  EXPECT_EQ(testing::WriteString(**s, "x").Text(), "connection reset");
  EXPECT_EQ(session_->NumStreams(), 0);
  EXPECT_EQ((*s)->Close(), fault::Error());
  // A reset stream sends nothing more, not even on Close: the next frame is a ping answer.
  ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagSYN, 0, 9)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagACK, 0, 9));
}

TEST_F(RawFrameTest, PingIsAnsweredAndPingWithoutAnswerTimesOut) {
  Config c = testing::TestConfig(log_);
  c.ConnectionWriteTimeout = 50ms;
  Start(true, c);
  Sync(0xdeadbeef);  // the peer's ping is echoed with ACK and the same value

  fault::Result<std::chrono::nanoseconds> rtt = std::chrono::nanoseconds(0);
  std::thread pinger([&] { rtt = session_->Ping(); });
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagSYN, 0, 0));
  pinger.join();
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Text(), "i/o deadline reached");
  // A late answer for a ping nobody waits for is ignored.
  ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagACK, 0, 0)));

  // A ping that is answered returns; the values go up by one.
  std::thread answered([&] { rtt = session_->Ping(); });
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagSYN, 0, 1));
  ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagACK, 0, 1)));
  answered.join();
  EXPECT_TRUE(rtt.ok());
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawFrameTest, FrameThatCannotBeQueuedInTimeFailsAndSessionStaysUp) {
  Config c = testing::TestConfig(log_);
  c.ConnectionWriteTimeout = 50ms;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  peer_ = std::make_unique<RawPeer>(fds[1]);
  auto started = Client(std::make_shared<FdConn>(fds[0]), c);
  ASSERT_TRUE(started.ok());
  session_ = *started;
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));

  // A full window that the peer does not read keeps one write of the connection stuck.
  std::string data(262144, 'q');
  IoResult wrote;
  std::thread writer([&] { wrote = (*s)->Write(std::span<const char>(data.data(), data.size())); });
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kData, 0, 1, 262144));

  auto rtt = session_->Ping();
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Text(), "connection write timeout");
  EXPECT_FALSE(session_->IsClosed());

  EXPECT_FALSE(session_->Close());  // ends the stuck write
  writer.join();
  EXPECT_TRUE(wrote.err);
}

// A sender that finds the connection idle writes its frame itself; when that write fails, the
// sender gets the error and the session ends with it, as when the send thread writes.
TEST_F(RawFrameTest, FailedWriteEndsSessionWithItsError) {
  Start(true);
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));
  ASSERT_EQ(::shutdown(peer_->fd(), SHUT_RD), 0);  // our writes now fail; our reads still work

  EXPECT_EQ(testing::WriteString(**s, "lost").Text(), "write: broken pipe");
  EXPECT_EQ(EndError(), "write: broken pipe");
  EXPECT_TRUE(log_.Has("[ERR] trelk: Failed to write header: write: broken pipe"));
  EXPECT_EQ(testing::WriteString(**s, "x").Text(), "stream closed");
}

// A stream's closing frame that finds the peer gone ends the session like any failed write, but
// without an error line: as a session ends both ends close their streams, and the end that closes
// the connection first makes the other's last closing frames fail.
TEST_F(RawFrameTest, ClosingFrameToAGonePeerEndsSessionQuietly) {
  Start(true);
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagSYN, 1, 0));
  ASSERT_EQ(::shutdown(peer_->fd(), SHUT_RD), 0);  // our writes now fail

  (void)(*s)->Close();
  EXPECT_EQ(EndError(), "write: broken pipe");
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
}

TEST_F(RawFrameTest, KeepAliveWithoutAnswerEndsSession) {
  Config c = testing::TestConfig(log_);
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 10ms;
  c.ConnectionWriteTimeout = 50ms;
  Start(true, c);
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagSYN, 0, 0));
  EXPECT_EQ(EndError(), "keepalive timeout");
  EXPECT_TRUE(log_.Has("[ERR] trelk: keepalive failed: i/o deadline reached"));
}

TEST_F(RawFrameTest, KeepAliveAnsweredKeepsSessionUp) {
  Config c = testing::TestConfig(log_);
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 1ms;
  Start(true, c);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagSYN, 0, i));
    ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagACK, 0, i)));
  }
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_FALSE(log_.Has("keepalive failed"));
}

TEST_F(RawFrameTest, PeerClosingEndsSessionQuietly) {
  Start(true);
  auto s = session_->OpenStream();
  ASSERT_TRUE(s.ok());
  // The peer sends data and hangs up before it is read.
  ASSERT_TRUE(peer_->Send(MakeHeader(kData, kFlagACK, 1, 200000), std::string(200000, 'd')));
  ::shutdown(peer_->fd(), SHUT_RDWR);
  EXPECT_EQ(EndError(), "end of input");
  EXPECT_FALSE(log_.Has("Failed to read header"));
  // A stream of a dead session: every buffered byte can still be read, then end of input;
  // writes fail.
  EXPECT_EQ(testing::ReadAll(**s), std::string(200000, 'd'));
  char buf[4];
  EXPECT_EQ((*s)->Read(std::span<char>(buf, sizeof(buf))).err.Text(), "end of input");
  EXPECT_EQ(testing::WriteString(**s, "x").Text(), "stream closed");
}

// A reader reading the connection itself stops at its own data; a frame for the session that
// arrived in the same read (here a ping) is left in the read buffer, and the receive thread has
// to be told, since the input it watches for has already been read. Repeated, so that the
// reader holds the turn in most rounds.
TEST_F(RawFrameTest, FramesAReaderLeavesBehindAreHandledAfterItReturns) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  for (uint32_t round = 0; round < 200; ++round) {
    std::string got;
    std::thread reader([&] {
      char buf[16];
      IoResult r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
      if (!r.err) got.assign(buf, r.n);
    });
    // One write: the data frame and the ping after it reach the reader in one read.
    std::string both;
    for (const Header& h : {MakeHeader(kData, 0, 1, 1), MakeHeader(kPing, kFlagSYN, 0, round)}) {
      const auto raw = h.Encode();
      both.append(reinterpret_cast<const char*>(raw.data()), raw.size());
      if (h.type == static_cast<uint8_t>(kData)) both += "r";
    }
    ASSERT_TRUE(peer_->SendRaw(both.data(), both.size()));
    reader.join();
    ASSERT_EQ(got, "r") << "round " << round;
    ASSERT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagACK, 0, round)) << "round " << round;
  }
  EXPECT_FALSE(log_.Has("[ERR]"));
}

// A reader that leaves the turn with nothing behind but its own stream's data keeps the receive
// thread's watch paused for a short lease, expecting to read again. A reader that does not come
// back must not stop the session: the receive thread takes over when the lease ends, reads the
// stream's data into its buffer and answers the ping behind it.
TEST_F(RawFrameTest, AReaderThatDoesNotReadAgainDoesNotStopTheSession) {
  Start(false);
  ASSERT_TRUE(peer_->Send(MakeHeader(kWU, kFlagSYN, 1, 0)));
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(kWU, kFlagACK, 1, 0));
  auto frame = [](const Header& h, const std::string& payload) {
    const auto raw = h.Encode();
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size()) + payload;
  };
  struct Case {
    const char* name;
    bool ping_with_data;  // the ping comes in the same write, else after the Read returned
  };
  uint32_t ping = 0;
  for (const Case& c : {Case{"ping behind the stream's next frame", true},
                        Case{"ping after the reader left", false}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      ++ping;
      std::string got;
      std::thread reader([&] {
        char buf[1];
        IoResult r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
        if (!r.err) got.assign(buf, r.n);
      });
      std::string bytes =
          frame(MakeHeader(kData, 0, 1, 1), "a") + frame(MakeHeader(kData, 0, 1, 1), "b");
      if (c.ping_with_data) bytes += frame(MakeHeader(kPing, kFlagSYN, 0, ping), "");
      ASSERT_TRUE(peer_->SendRaw(bytes.data(), bytes.size()));
      reader.join();
      ASSERT_EQ(got, "a");
      if (!c.ping_with_data) {
        ASSERT_TRUE(peer_->Send(MakeHeader(kPing, kFlagSYN, 0, ping)));
      }
      ASSERT_EQ(peer_->RecvHeaderBytes(), Wire(kPing, kFlagACK, 0, ping));
      char buf[1];
      IoResult r = (*s)->Read(std::span<char>(buf, sizeof(buf)));
      ASSERT_FALSE(r.err);
      ASSERT_EQ(std::string(buf, r.n), "b");
    }
  }
  EXPECT_FALSE(log_.Has("[ERR]"));
}

}  // namespace
}  // namespace muxer
