// The libcurl layer against a real loopback server: requests and responses, connection reuse,
// redirects, TLS, Unix-domain sockets, proxies and cancellation.
#include "httpclient/http.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "httpclient/internal/libcurl.h"
#include "httpclient/internal/url.h"
#include "httpclient/testing/test_server.h"
#include "httpclient/transport_defaults.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/gzip.h"

namespace httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Gzip;

RequestPtr MakeRequest(const std::string& method, const std::string& url,
                       const callctx::Context& ctx = {}) {
  auto req = HTTPRequest::New(ctx, method, url);
  EXPECT_TRUE(req.ok()) << req.error().Text();
  return req.ok() ? *req : nullptr;
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    Save(name);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Save(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const char* name) {
    for (auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HeaderTest, CanonicalNamesAndMultiValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"content-type", "Content-Type"},
               {"X-TARVO-TOKEN", "X-Tarvo-Token"},
               {"www-authenticate", "Www-Authenticate"},
               {"bad name", "bad name"},
               {"a", "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
  Header h;
  h.Add("x-multi", "1");
  h.Add("X-Multi", "2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-MULTI"), "1");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(EncodeValues({{"b", {"x y", "&"}}, {"a", {"1"}}}), "a=1&b=x+y&b=%26");
}

TEST(RequestTest, NewValidatesMethodAndURL) {
  struct Case {
    const char* method;
    const char* url;
    const char* error;  // empty: valid
  } cases[] = {
      {"GET", "http://127.0.0.1/x", ""},
      {"PUT", "/v1/sys/wrapping/unwrap?x=1", ""},
      {"BAD METHOD", "http://h/", "invalid HTTP method \"BAD METHOD\""},
      {"GET", "http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"GET", "http://h/\n", "invalid control character in URL"},
      {"GET", "://u:secret@h/", "parse \"://u:xxxxx@h/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = HTTPRequest::New({}, c.method, c.url);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(req.ok()) << req.error().Text();
    } else {
      ASSERT_FALSE(req.ok());
      EXPECT_THAT(req.error().Text(), HasSubstr(c.error));
      EXPECT_THAT(req.error().Text(), ::testing::Not(HasSubstr("secret")));
    }
  }
}

// Whether libcurl is mapped into this process.
bool LibCurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// One GET through `transport`, its body read to the end.
std::string Fetch(const std::shared_ptr<Transport>& transport, const std::string& url) {
  HTTPClient client;
  client.transport = transport;
  auto [resp, err] = client.Do(MakeRequest("GET", url));
  if (err) return "error: " + err.Text();
  auto body = resp->ReadBody();
  return body.ok() ? *body : "error: " + body.error().Text();
}

// The checks of the test below, in the death-test child; the server is gone when it returns (a
// child that exits with its threads running is a thread leak to ThreadSanitizer).
void CheckMappedWhileHeldOnly() {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::exit(1);
    }
  };
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "ok");
      });
  check(!LibCurlMapped(), "not mapped before any request");
  for (int round = 0; round < 2; ++round) {
    auto transport = DefaultPooledTransport();
    check(Fetch(transport, server.URL() + "/") == "ok", "the request succeeds");
    check(transport->IdleConnections() == 1, "the connection is cached");
    check(LibCurlMapped(), "mapped while a cached connection holds it");
    transport.reset();
    check(!LibCurlMapped(), "unmapped once the transport is gone");
  }
  {
    auto hold = HoldLibCurl();
    check(hold.ok(), "a hold loads it");
    auto url = internal::SplitURL(server.URL() + "/x");
    check(url.ok() && url->scheme == "http", "a URL parses under the hold");
    check(LibCurlMapped(), "mapped while held");
  }
  check(!LibCurlMapped(), "unmapped once the hold is dropped");
}

// The library is mapped only while something holds it, and loads again afterwards. Run in a
// fresh process (the death-test child re-runs only this test), so that no earlier test's
// transport holds it.
TEST(LibCurlTest, MappedWhileHeldOnlyAndLoadsAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CheckMappedWhileHeldOnly();
        std::fprintf(stderr, "all held\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "all held");
}

// A GET that the caller gives up while the server holds it; true when it failed.
bool GiveUpOneTransfer() {
  std::promise<void> arrived;
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        arrived.set_value();
        w.WaitUntilClosed();
      });
  auto [ctx, cancel] = callctx::WithCancel({});
  std::thread canceller([&, cancel = cancel] {
    arrived.get_future().wait();
    cancel();
  });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/slow", ctx));
  canceller.join();
  return static_cast<bool>(err);
}

// A transfer given up midway may leave a resolver thread of libcurl's running: from then on the
// library stays mapped, whoever holds it. In a fresh process, as above.
TEST(LibCurlTest, StaysMappedOnceATransferWasGivenUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!GiveUpOneTransfer()) std::exit(2);
        std::fprintf(stderr, LibCurlMapped() ? "still mapped\n" : "unmapped\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "still mapped");
}

TEST(LibCurlTest, MissingLibraryNamesItAndThePackage) {
  auto curl = internal::Curl::LoadFrom("libcurl-absent.so.4");
  ASSERT_FALSE(curl.ok());
  EXPECT_THAT(curl.error().Text(), StartsWith("cannot load libcurl-absent.so.4 ("));
  EXPECT_THAT(curl.error().Text(), HasSubstr("install it (Debian: the libcurl4 package)"));
}

TEST(TransportTest, SendsRequestAndReadsResponse) {
  httpclient::testing::Request seen;
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        seen = r;
        Header h;
        h.Add("X-Reply", "a");
        h.Add("x-reply", "b");
        w.Respond(201, "created:" + r.body, h);
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto req = MakeRequest("POST", server.URL() + "/items?q=1");
  req->header.Set("X-Custom", "v");
  req->header.Set("X-Empty", "");
  req->body = std::make_shared<BytesReader>("payload");
  req->content_length = 7;
  auto [resp, err] = client.Do(req);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->header.Values("X-REPLY"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->content_length, 15);
  EXPECT_EQ(resp->request, req);
  auto body = resp->ReadBody();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "created:payload");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items?q=1");
  EXPECT_EQ(seen.header.Get("Content-Length"), "7");
  EXPECT_EQ(seen.header.Get("X-Custom"), "v");
  EXPECT_TRUE(seen.header.Has("X-Empty"));
  EXPECT_FALSE(seen.header.Has("Expect"));
  EXPECT_FALSE(seen.header.Has("Accept"));
  EXPECT_EQ(seen.header.Get("Accept-Encoding"), "gzip");
}

TEST(TransportTest, BodyOfUnknownLengthIsChunkedAndMethodsMap) {
  std::vector<httpclient::testing::Request> seen;
  std::mutex mu;
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          seen.push_back(r);
        }
        w.Respond(200, r.method == "HEAD" ? "" : "ok");
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();

  // A stream that does not tell its length.
  class Opaque : public Reader {
   public:
    fault::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }
    BytesReader inner_{"streamed body"};
  };
  auto chunked = MakeRequest("PUT", server.URL() + "/c");
  chunked->body = std::make_shared<Opaque>();
  auto empty_post = MakeRequest("POST", server.URL() + "/p");
  auto del = MakeRequest("DELETE", server.URL() + "/d");
  auto head = MakeRequest("HEAD", server.URL() + "/h");
  for (const auto& req : {chunked, empty_post, del, head}) {
    auto [resp, err] = client.Do(req);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(resp->ReadBody().ok());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_EQ(seen[0].body, "streamed body");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header.Get("Content-Length"), "0");
  EXPECT_FALSE(seen[1].header.Has("Content-Type"));
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[3].method, "HEAD");
  // Every exchange ran over one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(TransportTest, RefusesHeaderValuesWithLineBreaks) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "");
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto req = MakeRequest("GET", server.URL() + "/");
  req->header.Set("X-Token", "abc\r\nX-Injected: 1");
  auto [resp, err] = client.Do(req);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("invalid value for HTTP header \"X-Token\""));
  EXPECT_EQ(server.requests(), 0);
}

// libcurl refuses a text option longer than 8,000,000 bytes. A refused option used to be
// skipped: the request then went over TCP instead of the socket, or through the proxy of
// curl's environment instead of the chosen one.
TEST(TransportTest, AnOptionLibcurlRefusesFailsTheRequestNamingIt) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "reached");
      });
  ScopedEnv env;
  env.Set("http_proxy", server.URL());  // where a dropped proxy setting would lead
  const std::string huge(8'000'001, 'a');
  struct Case {
    std::string name;
    std::function<void(Transport&)> configure;
    std::string want;
  } cases[] = {
      {"socket path", [&](Transport& t) { t.unix_socket_path = "/tmp/" + huge; },
       "curl: cannot set CURLOPT_UNIX_SOCKET_PATH: A libcurl function was given a bad argument"},
      {"proxy",
       [&](Transport& t) {
         t.proxy = [&](const HTTPRequest&) -> fault::Result<std::string> {
           return "http://" + huge + ":1";
         };
       },
       "curl: cannot set CURLOPT_PROXY: A libcurl function was given a bad argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = DefaultPooledTransport();
    c.configure(*transport);
    auto [resp, err] = transport->RoundTrip(MakeRequest("GET", server.URL() + "/"));
    ASSERT_TRUE(err);
    ASSERT_LT(err.Text().size(), 200u);  // never the huge value itself
    EXPECT_EQ(err.Text(), c.want);
    const TransportError* te = fault::As<TransportError>(err);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->curl_code(), CURLE_BAD_FUNCTION_ARGUMENT);
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(TransportTest, DecodesGzipItAskedFor) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        Header h;
        if (r.header.Get("Accept-Encoding") == "gzip") {
          h.Set("Content-Encoding", "gzip");
          w.Respond(200, Gzip("hello compressed world"), h);
        } else {
          w.Respond(200, "plain");
        }
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_EQ(*resp->ReadBody(), "hello compressed world");

  client.transport->disable_compression = true;
  auto [plain, err2] = client.Do(MakeRequest("GET", server.URL() + "/"));
  ASSERT_FALSE(err2);
  EXPECT_FALSE(plain->uncompressed);
  EXPECT_EQ(*plain->ReadBody(), "plain");
}

TEST(TransportTest, PooledReusesConnectionsNonPooledDoesNot) {
  struct Case {
    const char* name;
    std::shared_ptr<Transport> (*make)();
    int want_connections;
  } cases[] = {{"pooled", DefaultPooledTransport, 1}, {"non-pooled", DefaultTransport, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::testing::Server server(
        [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
          w.Respond(200, "x");
        });
    HTTPClient client;
    client.transport = c.make();
    for (int i = 0; i < 3; ++i) {
      auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/"));
      ASSERT_FALSE(err) << err.Text();
      ASSERT_TRUE(resp->ReadBody().ok());
    }
    EXPECT_EQ(server.connections(), c.want_connections);
  }
}

TEST(TransportTest, BodyClosedEarlyClosesItsConnection) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, std::string(1 << 20, 'x'));
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  for (int i = 0; i < 2; ++i) {
    auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/"));
    ASSERT_FALSE(err) << err.Text();
    char buf[10];
    ASSERT_TRUE(resp->body->Read(buf, sizeof buf).ok());
    EXPECT_FALSE(resp->body->Close());
  }
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(client.transport->IdleConnections(), 0);
}

TEST(TransportTest, KeepsAtMostPerHostIdleLimit) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "x");
      });
  auto transport = DefaultPooledTransport();
  int limit = UsableProcessors() + 1;
  EXPECT_EQ(transport->max_idle_conns_per_host, limit);
  HTTPClient client;
  client.transport = transport;
  // Hold limit + 2 responses open at once, so that each has its own connection.
  std::vector<ResponsePtr> open;
  for (int i = 0; i < limit + 2; ++i) {
    auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/"));
    ASSERT_FALSE(err) << err.Text();
    open.push_back(resp);
  }
  for (auto& resp : open) ASSERT_TRUE(resp->ReadBody().ok());
  EXPECT_EQ(server.connections(), limit + 2);
  std::string key = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(transport->IdleConnections(key), limit);
  transport->CloseIdleConnections();
  EXPECT_EQ(transport->IdleConnections(), 0);
}

TEST(ClientTest, RedirectsFollowedOrHandedBack) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        Header h;
        if (r.target == "/302") {
          h.Set("Location", "/final");
          w.Respond(302, "moved", h);
        } else if (r.target == "/307") {
          h.Set("Location", "/echo");
          w.Respond(307, "again", h);
        } else if (r.target.rfind("/loop", 0) == 0) {
          h.Set("Location", r.target + "x");
          w.Respond(302, "", h);
        } else {
          w.Respond(200, r.method + ":" + r.body);
        }
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();

  auto post302 = MakeRequest("POST", server.URL() + "/302");
  post302->body = std::make_shared<BytesReader>("data");
  post302->content_length = 4;
  auto [r1, e1] = client.Do(post302);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(*r1->ReadBody(), "GET:");  // 302 turns into GET without body

  auto post307 = MakeRequest("POST", server.URL() + "/307");
  post307->body = std::make_shared<BytesReader>("data");
  post307->get_body = []() -> fault::Result<std::shared_ptr<Reader>> {
    return std::shared_ptr<Reader>(std::make_shared<BytesReader>("data"));
  };
  post307->content_length = 4;
  auto [r2, e2] = client.Do(post307);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(*r2->ReadBody(), "POST:data");

  auto [r3, e3] = client.Get({}, server.URL() + "/loop");
  ASSERT_TRUE(e3);
  EXPECT_THAT(e3.Text(), HasSubstr("stopped after 10 redirects"));
  EXPECT_NE(fault::As<RequestError>(e3), nullptr);

  // A policy that hands redirects back: the 307 itself, body open.
  client.check_redirect = [](const HTTPRequest&, const std::vector<RequestPtr>&) {
    return ErrUseLastResponse;
  };
  auto [r4, e4] = client.Get({}, server.URL() + "/307");
  ASSERT_FALSE(e4) << e4.Text();
  EXPECT_EQ(r4->status_code, 307);
  EXPECT_EQ(*r4->Location(), server.URL() + "/echo");
  EXPECT_EQ(*r4->ReadBody(), "again");
}

TEST(ClientTest, UnixDomainSocket) {
  std::string path = ::testing::TempDir() + "/httpclient-" + std::to_string(getpid()) + ".sock";
  httpclient::testing::Server server(
      [](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "host=" + r.header.Get("Host") + " target=" + r.target);
      },
      httpclient::testing::Options{.unix_path = path});
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  client.transport->unix_socket_path = path;
  // The URL's host may be the socket path itself, as the API client makes it.
  auto [resp, err] = client.Get({}, "http://%2Ftmp%2Fagent.sock/v1/sys/health");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*resp->ReadBody(), "host=/tmp/agent.sock target=/v1/sys/health");
}

TEST(ClientTest, ContextCancelsWhileAwaitingHeaders) {
  std::promise<void> arrived;
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        arrived.set_value();
        w.WaitUntilClosed();
        w.Respond(200, "");
      });
  auto [ctx, cancel] = callctx::WithCancel({});
  std::thread canceller([&, cancel = cancel] {
    arrived.get_future().wait();
    cancel();
  });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/slow", ctx));
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(fault::Is(err, callctx::kCanceled)) << err.Text();
  EXPECT_THAT(err.Text(),
              StartsWith("Get \"" + server.URL() + "/slow\": the context was cancelled"));
}

TEST(ClientTest, ContextCancelsBodyRead) {
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.WriteHead(200, {}, 1000);
        w.Write("first part");
        w.WaitUntilClosed();
      });
  auto [ctx, cancel] = callctx::WithCancel({});
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  auto [resp, err] = client.Do(MakeRequest("GET", server.URL() + "/", ctx));
  ASSERT_FALSE(err) << err.Text();
  std::string got;
  char buf[64];
  while (got.size() < 10) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first part");
  cancel();
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(fault::Is(n.error(), callctx::kCanceled));
  // And it stays failed.
  EXPECT_FALSE(resp->body->Read(buf, sizeof buf).ok());
}

TEST(ClientTest, TimeoutEndsTheCall) {
  httpclient::testing::Server server(
      [&](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.WaitUntilClosed();
      });
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  client.timeout = std::chrono::milliseconds(50);
  auto [resp, err] = client.Get({}, server.URL() + "/");
  ASSERT_TRUE(err);
  auto* re = fault::As<RequestError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->Timeout());
  EXPECT_THAT(
      err.Text(),
      HasSubstr("the context's deadline passed (the client's timeout passed while awaiting"));
}

TEST(ClientTest, TransportErrorsAreRequestErrors) {
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  client.transport->unix_socket_path = ::testing::TempDir() + "/no-such-socket";
  auto [resp, err] = client.Get({}, "http://user:pw@localhost/x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Get \"http://user:xxxxx@localhost/x\": "));
  EXPECT_TRUE(fault::ContainsType<TransportError>(err));

  auto [r2, e2] = client.Get({}, "ftp://localhost/x");
  EXPECT_THAT(e2.Text(), HasSubstr("unsupported protocol scheme \"ftp\""));
}

// ---- TLS ----

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testutil::MakeCA("Test Root");
    leaf_ = testutil::MakeLocalhostLeaf(ca_);
  }
  std::shared_ptr<CertPool> Pool(const std::string& pem) {
    auto pool = std::make_shared<CertPool>();
    EXPECT_TRUE(pool->AppendCertsFromPEM(pem));
    return pool;
  }
  DoResult Get(const std::shared_ptr<TLSClientConfig>& tls, const std::string& url) {
    HTTPClient client;
    client.transport = DefaultPooledTransport();
    client.transport->tls_client_config = tls;
    return client.Get({}, url);
  }
  testutil::KeyPair ca_, leaf_;
};

// The handshake's key exchange uses X25519, whatever order the system's OpenSSL configuration
// prefers (P-384 first on some systems, several times slower to compute), and a server that
// takes only a group further down the list is still reached.
TEST_F(TLSTest, OffersTheFastKeyExchangeGroupsFirst) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "secure");
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{leaf_.cert_pem, leaf_.key_pem}});
  auto tls = std::make_shared<TLSClientConfig>();
  tls->root_cas = Pool(ca_.cert_pem);
  auto [resp, err] = Get(tls, server.URL() + "/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*resp->ReadBody(), "secure");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tls_group, "x25519");

  for (const char* only : {"P-256", "P-384"}) {
    httpclient::testing::Server narrow(
        [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
          w.Respond(200, "secure");
        },
        httpclient::testing::Options{
            .tls = httpclient::testing::TLSOptions{
                .cert_pem = leaf_.cert_pem, .key_pem = leaf_.key_pem, .groups = only}});
    auto [r, e] = Get(tls, narrow.URL() + "/");
    ASSERT_FALSE(e) << only << ": " << e.Text();
    EXPECT_EQ(*r->ReadBody(), "secure");
  }
}

TEST_F(TLSTest, VerifiesAgainstGivenRootsOnly) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "secure");
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{leaf_.cert_pem, leaf_.key_pem}});
  auto tls = std::make_shared<TLSClientConfig>();
  tls->root_cas = Pool(ca_.cert_pem);
  auto [resp, err] = Get(tls, server.URL() + "/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*resp->ReadBody(), "secure");

  struct Case {
    const char* name;
    std::shared_ptr<TLSClientConfig> tls;
    bool ok;
  };
  auto system = std::make_shared<TLSClientConfig>();
  auto empty = std::make_shared<TLSClientConfig>();
  empty->root_cas = std::make_shared<CertPool>();
  auto other = std::make_shared<TLSClientConfig>();
  other->root_cas = Pool(testutil::MakeCA("Other Root").cert_pem);
  auto insecure = std::make_shared<TLSClientConfig>();
  insecure->insecure_skip_verify = true;
  insecure->root_cas = empty->root_cas;
  for (const auto& c : std::vector<Case>{{"system roots", system, false},
                                         {"empty pool", empty, false},
                                         {"other root", other, false},
                                         {"insecure", insecure, true}}) {
    SCOPED_TRACE(c.name);
    auto [r, e] = Get(c.tls, server.URL() + "/");
    EXPECT_EQ(!e, c.ok) << e.Text();
  }
}

TEST_F(TLSTest, ServerNameReplacesURLHost) {
  auto named = testutil::MakeLeaf(ca_, "api.example.test", {"api.example.test"}, {});
  httpclient::testing::Server server(
      [](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, r.header.Get("Host"));
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{named.cert_pem, named.key_pem}});
  auto tls = std::make_shared<TLSClientConfig>();
  tls->root_cas = Pool(ca_.cert_pem);
  auto [r1, e1] = Get(tls, server.URL() + "/");
  ASSERT_TRUE(e1);  // the certificate is not valid for 127.0.0.1
  tls->server_name = "api.example.test";
  auto [r2, e2] = Get(tls, server.URL() + "/");
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(*r2->ReadBody(), "127.0.0.1:" + std::to_string(server.port()));
  tls->server_name = "wrong.example.test";
  auto [r3, e3] = Get(tls, server.URL() + "/");
  EXPECT_TRUE(e3);
}

TEST_F(TLSTest, ClientCertificateOfferedWhenRequired) {
  auto client_pair = testutil::MakeLeaf(ca_, "plugin-client", {}, {}, /*client=*/true);
  httpclient::testing::TLSOptions opts{leaf_.cert_pem, leaf_.key_pem, ca_.cert_pem, true};
  httpclient::testing::Server server(
      [](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "cn=" + r.client_cert_cn);
      },
      httpclient::testing::Options{.tls = opts});
  auto tls = std::make_shared<TLSClientConfig>();
  tls->root_cas = Pool(ca_.cert_pem);
  auto [r1, e1] = Get(tls, server.URL() + "/");
  EXPECT_TRUE(e1);

  auto cert = X509KeyPair(client_pair.cert_pem, client_pair.key_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  tls->client_certificate = *cert;
  auto [r2, e2] = Get(tls, server.URL() + "/");
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(*r2->ReadBody(), "cn=plugin-client");
}

TEST_F(TLSTest, MinimumVersionRefusesOlderServer) {
  httpclient::testing::TLSOptions opts{leaf_.cert_pem, leaf_.key_pem};
  opts.max_version = TLS1_2_VERSION;
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "ok");
      },
      httpclient::testing::Options{.tls = opts});
  auto tls = std::make_shared<TLSClientConfig>();
  tls->root_cas = Pool(ca_.cert_pem);
  tls->min_version = TLSVersion::kTLS12;
  auto [r1, e1] = Get(tls, server.URL() + "/");
  EXPECT_FALSE(e1) << e1.Text();
  tls->min_version = TLSVersion::kTLS13;
  auto [r2, e2] = Get(tls, server.URL() + "/");
  EXPECT_TRUE(e2);
}

TEST_F(TLSTest, PlainServerBehindHTTPSURLSaysOversized) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(400, "plain");
      });
  auto tls = std::make_shared<TLSClientConfig>();
  auto [resp, err] = Get(tls, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("tls: oversized"));
  // The finding is typed, with the handshake's own failure inside it.
  std::vector<fault::Error> found = fault::GetAllType<NotTLSError>(err);
  ASSERT_EQ(found.size(), 1u) << err.Text();
  const NotTLSError* not_tls = fault::As<NotTLSError>(found.front());
  ASSERT_NE(not_tls, nullptr);
  const TransportError* handshake = fault::As<TransportError>(not_tls->transport());
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->curl_code(), CURLE_SSL_CONNECT_ERROR);
  EXPECT_EQ(not_tls->Text(), "tls: oversized record received: the server did not answer in TLS (" +
                                 handshake->Text() + ")");
  EXPECT_TRUE(fault::ContainsType<TransportError>(err));
}

TEST_F(TLSTest, HTTP2OfferedFallsBackToHTTP11) {
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "ok");
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{leaf_.cert_pem, leaf_.key_pem}});
  HTTPClient client;
  client.transport = DefaultPooledTransport();
  ASSERT_FALSE(ConfigureHTTP2(*client.transport));
  EXPECT_TRUE(client.transport->force_attempt_http2);
  client.transport->tls_client_config = std::make_shared<TLSClientConfig>();
  client.transport->tls_client_config->root_cas = Pool(ca_.cert_pem);
  auto [resp, err] = client.Get({}, server.URL() + "/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->proto, "HTTP/1.1");
}

TEST(KeyPairTest, Errors) {
  auto ca = testutil::MakeCA("Root");
  auto a = testutil::MakeLocalhostLeaf(ca);
  auto b = testutil::MakeLocalhostLeaf(ca);
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {a.cert_pem, b.key_pem, "key pair: the private key does not match the certificate"},
      {"", a.key_pem, "key pair: no PEM data in the certificate input"},
      {a.key_pem, a.cert_pem, "the certificate and key inputs may have been switched"},
      {a.cert_pem, "", "key pair: no PEM data in the key input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto pair = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair.ok());
    EXPECT_THAT(pair.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(pair.error().Text(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
  EXPECT_TRUE(X509KeyPair(a.cert_pem + ca.cert_pem, a.key_pem).ok());
  auto missing = LoadX509KeyPair("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/cert.pem: no such file or directory");
}

// ---- proxies ----

TEST(ProxyTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  } cases[] = {
      {"http lower",
       {{"http_proxy", "proxy.test:3128"}},
       "http://a.test/",
       "http://proxy.test:3128"},
      {"upper wins",
       {{"HTTP_PROXY", "http://upper.test"}, {"http_proxy", "http://lower.test"}},
       "http://a.test/",
       "http://upper.test"},
      {"cgi ignores upper",
       {{"HTTP_PROXY", "http://upper.test"}, {"REQUEST_METHOD", "GET"}},
       "http://a.test/",
       ""},
      {"https uses HTTPS_PROXY",
       {{"HTTP_PROXY", "http://p1.test"}, {"HTTPS_PROXY", "http://p2.test"}},
       "https://a.test/",
       "http://p2.test"},
      {"https without HTTPS_PROXY", {{"HTTP_PROXY", "http://p1.test"}}, "https://a.test/", ""},
      {"loopback never", {{"HTTP_PROXY", "http://p.test"}}, "http://127.0.0.1:8200/", ""},
      {"localhost never", {{"HTTP_PROXY", "http://p.test"}}, "http://localhost/", ""},
      {"no_proxy domain",
       {{"HTTP_PROXY", "http://p.test"}, {"NO_PROXY", "other.test, example.test"}},
       "http://api.example.test/",
       ""},
      {"no_proxy dot suffix keeps apex",
       {{"HTTP_PROXY", "http://p.test"}, {"NO_PROXY", ".example.test"}},
       "http://example.test/",
       "http://p.test"},
      {"no_proxy cidr",
       {{"HTTP_PROXY", "http://p.test"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       ""},
      {"no_proxy malformed cidr is ignored",
       {{"HTTP_PROXY", "http://p.test"}, {"no_proxy", "10.0.0.0/8x, 10.0.0.0/"}},
       "http://10.1.2.3/",
       "http://p.test"},
      {"no_proxy port mismatch",
       {{"HTTP_PROXY", "http://p.test"}, {"NO_PROXY", "a.test:8080"}},
       "http://a.test:9090/",
       "http://p.test"},
      {"no_proxy star", {{"HTTP_PROXY", "http://p.test"}, {"NO_PROXY", "*"}}, "http://a.test/", ""},
  };
  const char* all[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                       "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* n : all) env.Unset(n);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto proxy = ProxyFromEnvironment();
    HTTPRequest req;
    req.url = c.url;
    auto got = proxy(req);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProxyTest, RequestsGoThroughTheProxy) {
  std::vector<std::string> targets;
  std::mutex mu;
  httpclient::testing::Server proxy(
      [&](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          targets.push_back(r.method + " " + r.target);
        }
        if (r.method == "CONNECT") {
          w.Respond(403, "no tunnels");
        } else {
          w.Respond(200, "via proxy");
        }
      });
  ScopedEnv env;
  for (const char* n : {"http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.Unset(n);
  }
  env.Set("HTTP_PROXY", proxy.URL());
  env.Set("HTTPS_PROXY", proxy.URL());
  HTTPClient client;
  client.transport = DefaultPooledTransport();  // reads the environment now
  auto [resp, err] = client.Get({}, "http://service.invalid/v1/x");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*resp->ReadBody(), "via proxy");
  auto [r2, e2] = client.Get({}, "https://secure.invalid/v1/y");
  EXPECT_TRUE(e2);
  std::lock_guard lock(mu);
  EXPECT_THAT(targets, ::testing::ElementsAre("GET http://service.invalid/v1/x",
                                              "CONNECT secure.invalid:443"));
}

}  // namespace
}  // namespace httpclient
