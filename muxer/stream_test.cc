// Stream behaviour: deadlines, window sizes, forced close, concurrent writers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "muxer/testing/testing_util.h"

namespace muxer {
namespace {

using testing::LogCapture;
using testing::RawPeer;
using testing::Wire;
using namespace std::chrono_literals;

// Our client session against a raw peer, with one established stream.
class StreamTest : public ::testing::Test {
 protected:
  // Leaves stream 1 open and acknowledged, with its opening frame already read off the socket, so
  // that the first header a test receives is one the test itself caused. OpenStream returns before
  // the peer has acknowledged anything, which lets one thread play both sides here.
  void Open(Config config) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::make_unique<RawPeer>(fds[1]);
    auto s = Client(std::make_shared<FdConn>(fds[0]), config);
    ASSERT_TRUE(s.ok());
    session_ = *s;
    auto opened = session_->OpenStream();
    ASSERT_TRUE(opened.ok());
    stream_ = *opened;
    first_frame_ = peer_->RecvHeaderBytes();
    ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kWindowUpdate, kFlagACK, 1, 0)));
  }
  void SetUp() override { Open(testing::TestConfig(log_)); }

  // Declared first so that it is destroyed last: the session's logger holds a pointer to it.
  LogCapture log_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  std::string first_frame_;
};

TEST_F(StreamTest, ReadDeadline) {
  stream_->SetReadDeadline(Clock::now() + 10ms);
  char buf[8];
  IoResult r = stream_->Read(std::span<char>(buf, sizeof(buf)));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "i/o deadline reached");
  // A deadline in the past fails at once; the zero time removes it.
  stream_->SetReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(stream_->Read(std::span<char>(buf, sizeof(buf))).err, ErrTimeout);
  stream_->SetReadDeadline(Clock::time_point());
  std::thread sender([&] { peer_->Send(MakeHeader(FrameType::kData, 0, 1, 3), "abc"); });
  r = stream_->Read(std::span<char>(buf, sizeof(buf)));
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable ends the process.
  sender.join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "abc");
}

// A reader waiting on the connection itself feeds the other streams it meets, and leaves a frame
// too large for the read buffer to the receive thread; each reader gets its own bytes, whole.
TEST_F(StreamTest, WaitingReaderFeedsOtherStreamsAndLeavesLargeFramesToTheReceiveThread) {
  auto second = session_->OpenStream();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(peer_->Recv().stream_id, 3u);
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kWindowUpdate, kFlagACK, 3, 0)));
  const std::string large(20000, 'L');
  std::string got_first;
  std::thread reader([&] {
    char buf[64];
    IoResult r = stream_->Read(std::span<char>(buf, sizeof(buf)));  // waits for "s"
    got_first.append(buf, r.n);
    while (got_first.size() < 1 + large.size()) {
      r = stream_->Read(std::span<char>(buf, sizeof(buf)));
      if (r.err) break;
      got_first.append(buf, r.n);
    }
  });
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 3, 5), "other"));
  char buf[8];
  IoResult r = (*second)->Read(std::span<char>(buf, sizeof(buf)));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "other");
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 1, 1), "s"));
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 1, large.size()), large));
  reader.join();
  EXPECT_EQ(got_first, "s" + large);
}

// A reader reading its frame straight into its buffer keeps to its deadline inside the frame:
// it returns what has arrived, then times out. The rest of the payload is then read by
// whoever receives next: the receive thread here, which must finish the frame before it reads
// the ping behind it; the reader gets the whole payload, in order. (Should the receive thread
// take the frame first, the reader gets nothing before its deadline: the outcome is the same.)
TEST_F(StreamTest, ReaderStoppedInsideAFrameLeavesTheRestToTheNextReceiver) {
  std::string payload(30000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::vector<char> buf(65536);
  stream_->SetReadDeadline(Clock::now() + 300ms);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);  // lets the reader reach its wait
    EXPECT_TRUE(
        peer_->Send(MakeHeader(FrameType::kData, 0, 1, payload.size()), payload.substr(0, 7000)));
  });
  for (;;) {
    IoResult r = stream_->Read(std::span<char>(buf.data(), buf.size()));
    got.append(buf.data(), r.n);
    if (r.err) {
      ASSERT_EQ(r.err, ErrTimeout);
      break;
    }
  }
  sender.join();
  ASSERT_LE(got.size(), 7000u);
  EXPECT_EQ(got, payload.substr(0, got.size()));
  ASSERT_TRUE(peer_->SendRaw(payload.data() + 7000, payload.size() - 7000));
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 77)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kPing, kFlagACK, 0, 77));
  stream_->SetReadDeadline(Clock::time_point());
  while (got.size() < payload.size()) {
    IoResult r = stream_->Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_FALSE(r.err) << r.err.Text();
    got.append(buf.data(), r.n);
  }
  EXPECT_EQ(got, payload);
  EXPECT_FALSE(log_.Has("[ERR]"));
}

// Closing the stream, then the session, while its reader waits inside a frame it reads straight
// into its buffer: the reader gets at most what arrived, then end of input, and never hangs.
TEST_F(StreamTest, CloseWhileTheReaderWaitsInsideItsFrame) {
  std::string got;
  fault::Error end;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;) {
      IoResult r = stream_->Read(std::span<char>(buf.data(), buf.size()));
      got.append(buf.data(), r.n);
      if (r.err) {
        end = r.err;
        return;
      }
    }
  });
  std::this_thread::sleep_for(50ms);  // lets the reader reach its wait (the outcome is the same)
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 1, 50000), std::string(1000, 'p')));
  std::this_thread::sleep_for(50ms);  // and read what came
  EXPECT_FALSE(stream_->Close());
  EXPECT_FALSE(session_->Close());
  reader.join();
  EXPECT_EQ(end, ErrEOF);
  EXPECT_LE(got.size(), 1000u);
  EXPECT_EQ(got, std::string(got.size(), 'p'));
}

// A local Close ends a Read waiting on the connection at once, with end of input.
TEST_F(StreamTest, CloseEndsAWaitingRead) {
  IoResult r;
  std::thread reader([&] {
    char buf[8];
    r = stream_->Read(std::span<char>(buf, sizeof(buf)));
  });
  std::this_thread::sleep_for(50ms);  // lets the reader reach its wait (the outcome is the same)
  EXPECT_FALSE(stream_->Close());
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrEOF);
}

// The FIN of a data frame takes effect before its payload has arrived; a reader must still get
// the payload before end of input.
TEST_F(StreamTest, FinCarriedWithDataKeepsThePayload) {
  // 200000 bytes fit into the initial window of 262144, so the peer may send the whole frame
  // without a further grant.
  const std::string payload(200000, 'p');
  ASSERT_TRUE(
      peer_->Send(MakeHeader(FrameType::kData, kFlagFIN, 1, 200000), payload.substr(0, 1000)));
  while (stream_->State() != StreamState::kRemoteClose) std::this_thread::yield();
  // The payload is still on its way: a read waits for it rather than reporting end of input.
  stream_->SetReadDeadline(Clock::now() + 20ms);
  char buf[8];
  EXPECT_EQ(stream_->Read(std::span<char>(buf, sizeof(buf))).err, ErrTimeout);
  stream_->SetReadDeadline(Clock::time_point());
  ASSERT_TRUE(peer_->SendRaw(payload.data() + 1000, payload.size() - 1000));
  EXPECT_EQ(testing::ReadAll(*stream_), payload);
}

TEST_F(StreamTest, WriteDeadlineWhileWaitingForWindow) {
  std::string data(262144 + 10, 'w');
  stream_->SetDeadline(Clock::now() + 20ms);
  // The peer has to read while Write runs, since the socket need not buffer the whole frame. The
  // window lets 262144 bytes go, and the last 10 wait until the deadline.
  std::thread drain([&] { peer_->RecvBytes(kHeaderSize + 262144); });
  IoResult r = stream_->Write(std::span<const char>(data.data(), data.size()));
  drain.join();
  EXPECT_EQ(r.n, 262144u);
  EXPECT_EQ(r.err.Text(), "i/o deadline reached");
  // Removing the deadline and granting window lets the rest go.
  stream_->SetWriteDeadline(Clock::time_point());
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kWindowUpdate, 0, 1, 10)));
  r = stream_->Write(std::span<const char>(data.data(), 10));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kData, 0, 1, 10));
}

TEST_F(StreamTest, SessionShutdownWakesWriterWaitingForWindow) {
  std::string data(262144 + 1, 'w');
  std::thread drain([&] { peer_->RecvBytes(kHeaderSize + 262144); });
  IoResult r;
  std::thread writer([&] { r = stream_->Write(std::span<const char>(data.data(), data.size())); });
  // Once the peer holds the header and 262144 bytes the window is spent, so the writer has one
  // byte left that cannot go out when the session closes.
  drain.join();
  EXPECT_FALSE(session_->Close());
  writer.join();
  EXPECT_EQ(r.n, 262144u);
  EXPECT_EQ(r.err, ErrStreamClosed);
  EXPECT_EQ(stream_->State(), StreamState::kClosed);
}

TEST_F(StreamTest, CloseSendsFinOnce) {
  ASSERT_FALSE(stream_->Close());
  ASSERT_FALSE(stream_->Close());
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kWindowUpdate, kFlagFIN, 1, 0));
  // The ping makes a second FIN visible without a timed wait: such a frame would arrive ahead of
  // the ping's reply and fail the comparison.
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 3)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kPing, kFlagACK, 0, 3));
  EXPECT_EQ(session_->NumStreams(), 1);
  // The peer's FIN completes the close and removes the stream.
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kWindowUpdate, kFlagFIN, 1, 0)));
  // The reply to this ping shows that the FIN before it has been handled, as frames are taken in
  // order, so the stream count and state can be checked without a race.
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 4)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kPing, kFlagACK, 0, 4));
  EXPECT_EQ(session_->NumStreams(), 0);
  EXPECT_EQ(stream_->State(), StreamState::kClosed);
}

TEST_F(StreamTest, ShrinkDropsOnlyAnEmptyBuffer) {
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 1, 4), "data"));
  // The reply to this ping tells that the four bytes are buffered before Shrink runs; otherwise
  // Shrink might find nothing there and the test would prove nothing.
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 1)));
  peer_->Recv();
  stream_->Shrink();  // not empty: kept
  char buf[8];
  IoResult r = stream_->Read(std::span<char>(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf, r.n), "data");
  stream_->Shrink();
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kData, 0, 1, 4), "more"));
  r = stream_->Read(std::span<char>(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf, r.n), "more");
}

TEST_F(StreamTest, ConcurrentWritesDoNotInterleave) {
  constexpr size_t kLen = 100000;
  // 262144 + 1048576 = 1310720 bytes of window cover the 400000 bytes of the four writers, so none
  // waits for window. The ping's reply shows that the grant was applied before they start.
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kWindowUpdate, 0, 1, 1 << 20)));
  ASSERT_TRUE(peer_->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 1)));
  EXPECT_EQ(peer_->RecvHeaderBytes(), Wire(FrameType::kPing, kFlagACK, 0, 1));
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back(
        [this, c] { EXPECT_FALSE(testing::WriteString(*stream_, std::string(kLen, c))); });
  }
  std::string got;
  while (got.size() < 4 * kLen) {
    Header h = peer_->Recv();
    ASSERT_EQ(h.type, 0);
    got += peer_->RecvBytes(h.length);
  }
  for (auto& t : writers) t.join();
  // Which writer goes first is open, so each slice of 100000 bytes is compared with its own first
  // letter; a slice that mixes two writers fails.
  for (size_t i = 0; i < 4; ++i) {
    const std::string part = got.substr(i * kLen, kLen);
    EXPECT_EQ(part, std::string(kLen, part[0]));
  }
}

TEST(StreamWindowTest, LargerMaxWindowIsGrantedOnOpen) {
  LogCapture log;
  Config c = testing::TestConfig(log);
  c.MaxStreamWindowSize = 1 << 20;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  RawPeer peer(fds[1]);
  auto s = Client(std::make_shared<FdConn>(fds[0]), c);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->OpenStream().ok());
  // The opening frame carries the SYN together with the window beyond the initial one: 1048576 -
  // 262144 = 786432.
  EXPECT_EQ(peer.RecvHeaderBytes(),
            Wire(FrameType::kWindowUpdate, kFlagSYN, 1, (1 << 20) - 262144));
}

}  // namespace
}  // namespace muxer
