// The loopback test server's own promises that other packages' tests lean on: every request is
// recorded, handlers can be swapped, fixed replies keep their headers, and a client that waits
// for "100 Continue" gets it before the server reads the body.
#include "httpclient/testing/test_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace httpclient::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain TCP connection to the server, for exchanges no HTTP client would make.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConn() { ::close(fd_); }
  void Send(const std::string& s) {
    EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `text` has arrived (or the peer closes); returns everything read so far.
  std::string ReadUntil(const std::string& text) {
    while (got_.find(text) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

TEST(TestServerTest, RecordsRequestsAndSwapsHandlers) {
  Server server(Answer([](const Request& r) {
    return Reply{201, {{"X-Seen", r.target}, {"X-Seen", "again"}}, "first"};
  }));
  RawConn conn(server.port());
  conn.Send("POST /a?q=1 HTTP/1.1\r\nHost: x\r\nx-tarvo-token: t\r\nContent-Length: 3\r\n\r\nabc");
  std::string first = conn.ReadUntil("first");
  EXPECT_THAT(first, StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(first, HasSubstr("X-Seen: /a?q=1\r\nX-Seen: again\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 5\r\n"));

  server.SetHandler(Answer([](const Request&) { return Reply{404, {}, "second"}; }));
  conn.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("second"), HasSubstr("HTTP/1.1 404 Not Found\r\n"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?q=1");
  EXPECT_EQ(requests[0].header.Get("X-Tarvo-Token"), "t");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].target, "/b");
  EXPECT_EQ(requests[1].connection_id, requests[0].connection_id);
  EXPECT_EQ(server.requests(), 2);
}

TEST(TestServerTest, ContinueComesBeforeTheBodyIsRead) {
  for (const char* expect : {"100-continue", "100-Continue"}) {
    SCOPED_TRACE(expect);
    Server server(Answer([](const Request& r) { return Reply{200, {}, "got " + r.body}; }));
    RawConn conn(server.port());
    conn.Send(std::string("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: ") + expect +
              "\r\nContent-Length: 4\r\n\r\n");
    // Without the interim answer this would wait forever: the body is only sent after it.
    EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send("body");
    EXPECT_THAT(conn.ReadUntil("got body"), HasSubstr("HTTP/1.1 200 OK\r\n"));
  }
}

}  // namespace
}  // namespace httpclient::testing
