/*
 * Exercises the writers over real pipes, under several threads and through the process-wide
 * standard writers. The pipe tests read back what was written with ReadAll, which needs the write
 * end closed to finish. The standard-writer tests change state shared by the whole process, so
 * each puts the originals back at its end.
 */
#include "helper/iox/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace iox {
namespace {

// Reads until end of file, which a pipe reports only once every write end is closed; until then
// the call blocks. On a read error it returns what it has so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A write larger than the pipe's buffer goes through in pieces, blocking or not.
TEST(FdWriterTest, WritesEverythingThroughAFullPipe) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (nonblocking) {
      // Only the write end becomes non-blocking; the reader still waits for data.
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    }
    std::string data(1 << 20, 'x');
    // Marks every 997th byte with a letter that depends on its position: 'a' at 0, 'j' at 997 (997
    // % 26 is 9). Lost or reordered pieces then show up in the comparison.
    for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // The reader has to run alongside the write, since 1 MiB is more than a pipe holds by default
    // and the writer would otherwise wait forever.
    std::thread reader([&] { got = ReadAll(fds[0]); });
    {
      FdWriter w(fds[1], /*owns_fd=*/true);
      EXPECT_TRUE(w.Write(data).ok());
    }  // closes the write end, so the reader sees the end
    // got belongs to the reader thread until this join.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, data);
  }
}

TEST(FdWriterTest, LeavesABorrowedDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { FdWriter w(fds[1]); }
  // Succeeds only if the writer's destructor left the descriptor open.
  EXPECT_EQ(::write(fds[1], "k", 1), 1);
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "k");
  ::close(fds[0]);
}

TEST(FdWriterTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  FdWriter w(fds[0]);  // the read end cannot be written
  fault::Error err = w.Write("x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("write fd "));
  ::close(fds[0]);
}

TEST(StringWriterTest, CollectsConcurrentWrites) {
  StringWriter w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.Write("ab").ok());
    });
  }
  for (auto& t : threads) t.join();
  std::string c = w.Contents();
  // 8 threads times 1000 writes times 2 bytes.
  ASSERT_EQ(c.size(), 16000u);
  // A write split by another thread's would break the "ab" pairs.
  for (size_t i = 0; i < c.size(); i += 2) ASSERT_EQ(c.substr(i, 2), "ab");
  w.Reset();
  EXPECT_EQ(w.Contents(), "");
}

TEST(StdWritersTest, SwapAndRestore) {
  // Fails here if an earlier test left a replacement in place.
  ASSERT_EQ(Stdout(), OriginalStdout());
  ASSERT_EQ(Stderr(), OriginalStderr());
  EXPECT_EQ(dynamic_cast<FdWriter&>(*Stdout()).fd(), 1);
  EXPECT_EQ(dynamic_cast<FdWriter&>(*Stderr()).fd(), 2);

  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  SetStdout(out);
  SetStderr(err);
  ASSERT_TRUE(Stdout()->Write("to out").ok());
  ASSERT_TRUE(Stderr()->Write("to err").ok());
  EXPECT_EQ(out->Contents(), "to out");
  EXPECT_EQ(err->Contents(), "to err");

  SetStdout(nullptr);
  SetStderr(nullptr);
  EXPECT_EQ(Stdout(), OriginalStdout());
  EXPECT_EQ(Stderr(), OriginalStderr());
}

// A writer obtained before a swap stays alive and usable while others swap it out.
TEST(StdWritersTest, ConcurrentSwapsAndWrites) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) SetStderr(std::make_shared<DiscardWriter>());
    });
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<Writer> w = Stderr();
        ASSERT_NE(w, nullptr);
        // The original is skipped so that the test prints nothing to the real standard error. Any
        // other writer may have been swapped out by now, and w alone keeps it alive.
        if (w != OriginalStderr()) {
          ASSERT_TRUE(w->Write("x").ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last swap left a DiscardWriter installed, which would swallow later output.
  SetStderr(nullptr);
}

}  // namespace
}  // namespace iox
