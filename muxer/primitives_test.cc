// The multiplexer's internal pieces: the receive ring, the wake-up signal, the buffered reader.
#include "muxer/primitives.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <thread>

#include "muxer/conn.h"
#include "muxer/frame.h"

namespace muxer {
namespace {

using namespace std::chrono_literals;

// Random appends and reads against a plain queue, with reads made while room is reserved, so
// that wrapping, growing and the reservation staying in place are all exercised.
TEST(ByteBufferTest, BehavesAsAQueueWhileWrappingAndGrowing) {
  std::mt19937 rng(7);
  ByteBuffer buf(8);
  std::deque<char> model;
  char next = 0;
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    const size_t n = rng() % 24;
    auto [a, b] = buf.Reserve(n);
    ASSERT_EQ(a.size() + b.size(), n);
    ASSERT_TRUE(b.empty() || a.size() > 0);
    // A reader drains part of the front before the room is filled.
    char out[32];
    const size_t got = buf.Read(std::span<char>(out, rng() % sizeof(out)));
    for (size_t i = 0; i < got; ++i) {
      ASSERT_EQ(out[i], model.front());
      model.pop_front();
    }
    const size_t keep = rng() % 4 == 0 ? n / 2 : n;
    for (char& c : a) c = next++;
    for (char& c : b) c = next++;
    next = static_cast<char>(next - (n - keep));  // the dropped tail is not part of the stream
    for (size_t i = 0; i < keep; ++i) model.push_back(i < a.size() ? a[i] : b[i - a.size()]);
    EXPECT_TRUE(buf.Reserved() || n == 0);
    buf.Commit(keep);
    EXPECT_FALSE(buf.Reserved());
    ASSERT_EQ(buf.Len(), model.size());
  }
  std::string rest(buf.Len(), '\0');
  ASSERT_EQ(buf.Read(std::span<char>(rest.data(), rest.size())), model.size());
  EXPECT_EQ(rest, std::string(model.begin(), model.end()));
}

TEST(SignalTest, OneWakeUpIsKeptAndAPendingOneWinsOverAPastDeadline) {
  Signal s;
  s.Notify();
  s.Notify();  // dropped: one is already pending
  EXPECT_TRUE(s.Wait(Clock::now() - 1s));
  EXPECT_FALSE(s.Wait(Clock::now() - 1s));
  EXPECT_FALSE(s.Wait(Clock::now() + 5ms));
}

TEST(SignalTest, WakesASleeper) {
  Signal ready, go;
  bool woken = false;
  std::thread sleeper([&] {
    ready.Notify();
    woken = go.Wait(std::nullopt);
  });
  ASSERT_TRUE(ready.Wait(std::nullopt));
  go.Notify();  // before or after the sleeper reaches its wait: either way it wakes
  sleeper.join();
  EXPECT_TRUE(woken);
}

// Hands out at most `piece` bytes per read, through the default ReadV.
class PieceConn : public Conn {
 public:
  PieceConn(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  IoResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, ErrEOF};
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  IoResult Write(std::span<const char> buf) override { return {buf.size(), {}}; }
  fault::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Frames of a header and a large body, back to back: what a large read takes in beyond its
// destination must come out first on the next read, whichever way the connection splits them.
TEST(BufReaderTest, LargeReadsKeepWhatFollows) {
  std::string stream;
  for (int i = 0; i < 3; ++i) {
    stream += std::string(kHeaderSize, static_cast<char>('h' + i));
    stream += std::string(10000, static_cast<char>('a' + i));
  }
  stream += "tail";

  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(pair->first->Write(std::span<const char>(stream.data(), stream.size())).err);
  EXPECT_FALSE(pair->first->Close());

  PieceConn small(stream, 3000);
  PieceConn whole(stream, stream.size());
  struct Case {
    const char* name;
    Conn* conn;
  };
  for (const Case& c :
       {Case{"socket", pair->second.get()}, Case{"pieces", &small}, Case{"one read", &whole}}) {
    SCOPED_TRACE(c.name);
    BufReader reader(c.conn);
    std::string got;
    for (int i = 0; i < 3; ++i) {
      std::string hdr(kHeaderSize, '\0'), body(10000, '\0');
      ASSERT_FALSE(reader.ReadFull(std::span<char>(hdr.data(), hdr.size())));
      ASSERT_FALSE(reader.ReadFull(std::span<char>(body.data(), body.size())));
      got += hdr + body;
    }
    std::string tail(4, '\0');
    ASSERT_FALSE(reader.ReadFull(std::span<char>(tail.data(), tail.size())));
    got += tail;
    EXPECT_EQ(got, stream);
    char more[1];
    EXPECT_EQ(reader.ReadFull(std::span<char>(more, 1)), ErrEOF);
  }
}

TEST(BufReaderTest, ConnectionEndingInsideALargeReadIsUnexpected) {
  PieceConn conn(std::string(5000, 'x'), 5000);
  BufReader reader(&conn);
  std::string dst(8000, '\0');
  EXPECT_EQ(reader.ReadFull(std::span<char>(dst.data(), dst.size())), ErrUnexpectedEOF);
}

// A read made ahead keeps the connection's end for the read that needs the missing bytes:
// buffered bytes come out first, then end of input, "unexpected" only inside a read.
TEST(BufReaderTest, FillMoreKeepsTheEndForTheReadThatReachesIt) {
  struct Case {
    const char* name;
    size_t want;
    fault::Error end;
  };
  for (const Case& c :
       {Case{"after the bytes", 3, ErrEOF}, Case{"inside a read", 5, ErrUnexpectedEOF}}) {
    SCOPED_TRACE(c.name);
    PieceConn conn("abc", 2);
    BufReader reader(&conn);
    EXPECT_TRUE(reader.FillMore());
    EXPECT_TRUE(reader.FillMore());
    EXPECT_EQ(std::string(reader.Buffered().begin(), reader.Buffered().end()), "abc");
    EXPECT_FALSE(reader.FillMore());  // the end, held
    std::string dst(c.want, '\0');
    if (c.want <= 3) {
      ASSERT_FALSE(reader.ReadFull(std::span<char>(dst.data(), dst.size())));
      EXPECT_EQ(dst, "abc");
      char more[1];
      EXPECT_EQ(reader.ReadFull(std::span<char>(more, 1)), c.end);
    } else {
      EXPECT_EQ(reader.ReadFull(std::span<char>(dst.data(), dst.size())), c.end);
    }
  }
}

// The receive thread's watch: input ends it unless paused, a wake-up always does, and a close
// ends it even while paused (else a session closed while a reader held the turn would hang).
TEST(FdConnWatchTest, PausedWatchIgnoresInputButNotAWakeUpOrAClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FdConn conn(fds[0]);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);

  EXPECT_TRUE(conn.PauseWatch(true));
  EXPECT_EQ(conn.WaitWatched(wake, std::nullopt),
            Conn::Readiness::kWoken);  // the input is not seen
  EXPECT_TRUE(conn.PauseWatch(false));
  EXPECT_EQ(conn.WaitWatched(-1, std::nullopt), Conn::Readiness::kReadable);

  EXPECT_TRUE(conn.PauseWatch(true));
  uint64_t drained;
  ASSERT_EQ(::read(wake, &drained, sizeof(drained)), static_cast<ssize_t>(sizeof(drained)));
  std::thread closer([&] { EXPECT_FALSE(conn.Close()); });
  EXPECT_EQ(conn.WaitWatched(wake, std::nullopt), Conn::Readiness::kReadable);  // ends at the close
  closer.join();
  EXPECT_EQ(conn.WaitWatched(wake, std::nullopt), Conn::Readiness::kReadable);
  EXPECT_TRUE(conn.PauseWatch(true));  // closed: nothing to pause, nothing to wake
  ::close(wake);
  ::close(fds[1]);
}

}  // namespace
}  // namespace muxer
