/*
 * Exercises the plugin's listening sockets with real Unix-domain sockets in a private temporary
 * directory, then the quoting helper and the JSON log-line parser with fixed strings. The socket
 * tests create a listener, connect or block on it, and check both the returned errors and what is
 * left in the file system. A `fault::Error` converts to true when it holds an error, so
 * `EXPECT_FALSE((*l)->Close())` means that closing succeeded. The descriptor test changes two
 * process-wide settings, the descriptor limit and the plain log output, and sets both again before
 * it ends.
 */
#include "pluginframework/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "absl/base/config.h"
#include "helper/iox/writer.h"
#include "helper/strutil/strutil.h"
#include "logging/global.h"
#include "pluginframework/log_entry.h"
#include "pluginframework/server.h"
#include "pluginframework/testing/testing_env.h"

namespace plugin {
namespace {

// Uses lstat, so a symbolic link counts as existing even if its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ServerListenerTest, FreshOwnerOnlySocketsInTempDirRemovedOnClose) {
  auto a = ServerListener();
  auto b = ServerListener();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  for (auto* l : {&*a, &*b}) {
    NetAddr addr = (*l)->Addr();
    EXPECT_EQ(addr.network, "unix");
    const std::string prefix = plugintest::PrivateTempDir() + "/plugin";
    // Must hold before the next two checks, which count and scan the nine digits from the end of
    // the prefix.
    ASSERT_EQ(addr.address.rfind(prefix, 0), 0u) << addr.address;
    EXPECT_EQ(addr.address.size(), prefix.size() + 9);
    EXPECT_EQ(addr.address.find_first_not_of("0123456789", prefix.size()), std::string::npos);
    EXPECT_TRUE(IsFrameworkSocketPath(addr.address));
    struct stat st;
    ASSERT_EQ(::lstat(addr.address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::string path_a = (*a)->Addr().address;
  EXPECT_NE(path_a, (*b)->Addr().address);

  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE(Exists(path_a));
  // A second close fails with the inner listener's error and deletes nothing.
  EXPECT_EQ((*a)->Close(), ErrListenerClosed);
  // Copied now because the listener that knows the path is destroyed on the next line.
  std::string path_b = (*b)->Addr().address;
  b->reset();  // destruction closes too
  EXPECT_FALSE(Exists(path_b));
}

TEST(ServerListenerTest, ANameTakenByAnotherUserIsSkippedAndLeftAlone) {
  // Whatever waits at the first names (a planted file, a link to one), the listener binds at
  // the next free name and touches nothing it did not create.
  const std::string& dir = plugintest::PrivateTempDir();
  const std::string planted = dir + "/plugin000000001";
  const std::string link = dir + "/plugin000000002";
  const std::string target = dir + "/target";
  const std::string free_name = dir + "/plugin000000003";
  for (const std::string& p : {planted, target}) {
    // O_EXCL makes the setup fail if the name is already there, so the checks below look at files
    // this test made.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Binding at the first two names fails with EADDRINUSE, a link included since bind does not
  // follow it, so the third call supplies the free name. A fourth call would make `at` throw.
  std::vector<std::string> names = {planted, link, free_name};
  size_t next = 0;
  auto l = ServerListenerFrom([&] { return names.at(next++); });
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->Addr().address, free_name);
  struct stat st;
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(Exists(free_name));
  EXPECT_TRUE(Exists(planted));
  for (const std::string& p : {planted, link, target}) ::unlink(p.c_str());

  // A failure other than a clash ends the search with its error.
  auto bad = ServerListenerFrom([&] { return dir + "/no-such-dir/plugin000000004"; });
  // The missing directory makes bind fail with something other than EADDRINUSE, so the search
  // returns at once instead of using up its 10000 attempts.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("bind"), std::string::npos);
}

TEST(ServerListenerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
#if defined(ABSL_HAVE_ADDRESS_SANITIZER) || defined(ABSL_HAVE_THREAD_SANITIZER)
  // The sanitizers' runtime needs descriptors of its own to check memory while it reports or
  // verifies a call; with none left it reports faults that are not there.
  GTEST_SKIP() << "needs a process whose runtime takes no descriptors";
#endif
  auto l = ServerListener();
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto log = std::make_shared<iox::StringWriter>();
  logging::SetPlainOutput(log);
  // The client's socket exists before the limit drops; connecting takes no new descriptor.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = (*l)->Addr().address;
  // The copy fits and leaves a terminating zero: `ListenUnix` refuses a path that would fill
  // `sun_path`, and `sa` starts zeroed.
  std::memcpy(sa.sun_path, path.data(), path.size());

  // Everything that needs a descriptor (the sanitizers' runtime included) is set up before the
  // limit drops: the acceptor waits in Accept already.
  std::promise<fault::Result<UniqueFd>> accepted;
  // The future allows a wait with a time limit, which a plain join of the acceptor could not give.
  auto result = accepted.get_future();
  std::thread acceptor([&] { accepted.set_value((*l)->Accept()); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and RLIMIT_NOFILE is one more than the highest number
  // allowed. If dup gives 9, a limit of 9 permits only 0 to 8, all in use, so the next accept4
  // fails with EMFILE.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // the next descriptor is one too many
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Succeeds although nothing can be accepted yet: a Unix stream connect completes once the
  // connection is queued in the backlog.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // Accept keeps failing with EMFILE meanwhile; it neither returns nor spins without pause.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The acceptor notices only at its next retry. Its pauses run 5, 10, 20, 40, 80, 160 ms, putting
  // retries near 5, 15, 35, 75, 155 and 315 ms; no pause exceeds a second, so the ten seconds
  // below leave ample room.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Descriptors are free again: the waiting connection is accepted.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  acceptor.join();
  auto conn = result.get();
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  logging::SetPlainOutput(nullptr);

  // Both log lines are written inside Accept before it returns, so after the join the contents are
  // complete.
  const std::string lines = log->Contents();
  EXPECT_NE(lines.find("accept on " + path + " failed: Too many open files; retrying"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("accepting connections on " + path + " again"), std::string::npos);
  // One line for the whole burst, not one per attempt.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_FALSE((*l)->Close());
}

TEST(ServerListenerTest, AcceptReturnsConnectionsAndCloseWakesBlockedAccept) {
  auto l = ServerListener();
  ASSERT_TRUE(l.ok());
  std::string path = (*l)->Addr().address;
  UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // Connecting before Accept works on a single thread because the backlog holds the connection.
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE(conn->valid());

  fault::Error blocked;
  std::thread t([&] { blocked = (*l)->Accept().error(); });
  // Close may run before the thread reaches Accept or while it is polling. The first case is
  // caught by the closed flag, the second by the eventfd, and both give the same error.
  EXPECT_FALSE((*l)->Close());
  t.join();
  EXPECT_EQ(blocked, ErrListenerClosed);
}

// Only the text of each path is judged; none of these files is created.
TEST(ServerListenerTest, FrameworkSocketPathNeedsTempDirAndNineDigits) {
  const std::string& dir = plugintest::PrivateTempDir();
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir + "/plugin123456789", true},   {dir + "/plugin12345678", false},
      {dir + "/plugin1234567890", false}, {dir + "/plugin12345678x", false},
      {"/etc/plugin123456789", false},    {dir + "/sub/plugin123456789", false},
      {dir + "/other123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsFrameworkSocketPath(c.path), c.ok);
  }
}

TEST(TextsTest, Quote) {
  EXPECT_EQ(strutil::Quote(" 4"), "\" 4\"");
  EXPECT_EQ(strutil::Quote(""), "\"\"");
  // The newline gets its short escape, while the byte 1 becomes a two-digit hex escape.
  EXPECT_EQ(strutil::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(LogEntryTest, DeeplyNestedLinesAreNotReadAsJSON) {
  // The enclosing object is the first level, so `depth - 1` arrays follow: nested(3) is
  // {"@message":"m","x":[[]]}.
  auto nested = [](int depth) {
    return "{\"@message\":\"m\",\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ParseJSONLogLine(nested(kMaxLogLineDepth)).has_value());
  EXPECT_FALSE(ParseJSONLogLine(nested(kMaxLogLineDepth + 1)).has_value());
  EXPECT_FALSE(ParseJSONLogLine(nested(200000)).has_value());
  // Brackets inside strings are no nesting.
  EXPECT_TRUE(ParseJSONLogLine("{\"@message\":\"" + std::string(1000, '[') + "\"}").has_value());
}

TEST(LogEntryTest, ParsesJSONLinesAndRejectsOthers) {
  auto e = ParseJSONLogLine(
      R"({"@level":"info","@message":"m","@timestamp":"2024-05-06T07:08:09.123456+02:00","@module":"x","k":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, "info");
  EXPECT_EQ(e->Message, "m");
  EXPECT_EQ(FormatTextTimestamp(e->Timestamp), "2024-05-06T07:08:09.123+0200");
  // 07:08:09 at +02:00 is 05:08:09 UTC; the formatted text above keeps the local time and offset
  // instead.
  EXPECT_EQ(e->Timestamp.unix_seconds, 1714972089);
  // Level, message and timestamp go to their own fields; the remaining keys stay as pairs in the
  // order of the line.
  ASSERT_EQ(e->KVPairs.size(), 2u);
  EXPECT_EQ(e->KVPairs[0].Key, "@module");
  EXPECT_EQ(e->KVPairs[1].Key, "k");

  // Besides lines that are no JSON object, these have a non-string message or level, or a
  // timestamp with three or seven fraction digits, an impossible date, or a space in place of the
  // "T".
  const char* not_json[] = {
      "plain text",
      "[1,2]",
      R"({"@message":3})",
      R"({"@level":true})",
      R"({"@timestamp":"2024-05-06T07:08:09.123Z"})",
      R"({"@timestamp":"2024-05-06T07:08:09.1234567Z"})",
      R"({"@timestamp":"2024-02-30T07:08:09.123456Z"})",
      R"({"@timestamp":"2024-05-06 07:08:09.123456Z"})",
  };
  for (const char* line : not_json) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseJSONLogLine(line));
  }
  auto utc = ParseJSONTimestamp("1999-12-31T23:59:59.999999Z");
  ASSERT_TRUE(utc);
  // Microseconds are cut, not rounded; rounding .999999 up would carry into the year 2000.
  EXPECT_EQ(FormatTextTimestamp(*utc), "1999-12-31T23:59:59.999Z");
  auto west = ParseJSONTimestamp("2000-01-01T00:30:00.000000-01:30");
  ASSERT_TRUE(west);
  EXPECT_EQ(FormatTextTimestamp(*west), "2000-01-01T00:30:00.000-0130");
  // 946686600 is 00:30:00 read as UTC; an offset of -01:30 lies behind UTC, so its 5400 seconds
  // are added, giving 02:00:00 UTC.
  EXPECT_EQ(west->unix_seconds, 946686600 + 5400);
}

}  // namespace
}  // namespace plugin
