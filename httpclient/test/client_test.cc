// The retrying client against a real loopback server.
#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "httpclient/testing/test_server.h"
#include "httpclient/transport_defaults.h"

namespace httpclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordingLogger : public Logger {
 public:
  void Printf(const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers each request with the next status of a script (the last one repeats) and records the
// bodies received.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<int> statuses, std::string body = "reply")
      : statuses_(std::move(statuses)),
        body_(std::move(body)),
        server_(
            [this](const httpclient::testing::Request& r, httpclient::testing::ResponseWriter& w) {
              int status;
              {
                std::lock_guard lock(mu_);
                requests_.push_back(r);
                size_t i = std::min(requests_.size() - 1, statuses_.size() - 1);
                status = statuses_[i];
              }
              w.Respond(status, body_);
            }) {}
  std::string URL() const { return server_.URL(); }
  std::vector<httpclient::testing::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return server_.connections(); }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::string body_;
  std::vector<httpclient::testing::Request> requests_;
  httpclient::testing::Server server_;
};

Client FastClient(std::shared_ptr<Logger> logger = nullptr) {
  Client c = NewClient();
  c.logger = std::move(logger);
  c.retry_wait_min = milliseconds(1);
  c.retry_wait_max = milliseconds(4);
  return c;
}

TEST(RetryTest, RetriesServerErrorThenSucceeds) {
  ScriptedServer server({503, 200});
  auto logger = std::make_shared<RecordingLogger>();
  Client c = FastClient(logger);
  std::vector<int> attempts;
  int responses = 0;
  c.request_log_hook = [&](Logger* l, const HTTPRequest& r, int attempt) {
    EXPECT_EQ(l, logger.get());
    EXPECT_EQ(r.method, "GET");
    attempts.push_back(attempt);
  };
  c.response_log_hook = [&](Logger*, const HTTPResponse&) { ++responses; };
  auto [resp, err] = c.Get(server.URL() + "/v1/x");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(*resp->ReadBody(), "reply");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(attempts, ElementsAre(0, 1));
  EXPECT_EQ(responses, 2);
  std::string url = server.URL() + "/v1/x";
  EXPECT_THAT(logger->lines(),
              ElementsAre("[DEBUG] GET " + url,
                          "[DEBUG] GET " + url + " (status: 503): retrying in 1ms (4 left)"));
}

TEST(RetryTest, ClientErrorsAndNotImplementedAreNotRetried) {
  for (int status : {404, 429, 501, 400, 200, 302}) {
    SCOPED_TRACE(status);
    ScriptedServer server({status});
    auto [resp, err] = FastClient().Get(server.URL() + "/");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp->status_code, status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(RetryTest, GivesUpAfterAllAttempts) {
  ScriptedServer server({500});
  Client c = FastClient();
  c.retry_max = 2;
  std::string url = server.URL() + "/p";
  auto [resp, err] = c.Get(url);
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(err.Text(), "GET " + url + " giving up after 3 attempts");
  EXPECT_EQ(server.requests().size(), 3u);

  c.error_handler = PassthroughErrorHandler;
  auto [r2, e2] = c.Get(url);
  EXPECT_FALSE(e2);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->status_code, 500);
  EXPECT_EQ(*r2->ReadBody(), "reply");  // the last response is handed over unread
}

TEST(RetryTest, TransportErrorWithNoRetries) {
  auto logger = std::make_shared<RecordingLogger>();
  Client c = FastClient(logger);
  c.retry_max = 0;
  c.http_client->transport->unix_socket_path = ::testing::TempDir() + "/absent.sock";
  std::string url = "http://user:topsecret@localhost/x";
  auto [resp, err] = c.Get(url);
  EXPECT_EQ(err.Text(), "GET http://user:xxxxx@localhost/x giving up after 1 attempts");
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("[ERR] GET http://user:xxxxx@localhost/x request failed: "));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("topsecret")));

  c.error_handler = PassthroughErrorHandler;
  auto [r2, e2] = c.Get(url);
  EXPECT_TRUE(fault::ContainsType<TransportError>(e2)) << e2.Text();
}

// A stream with its own position, seekable but not length-aware, that counts rewinds.
class CountingSeeker : public Reader, public Seeker {
 public:
  explicit CountingSeeker(std::string data) : inner_(std::move(data)) {}
  fault::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }
  fault::Result<int64_t> Seek(int64_t off, Whence w) override {
    ++seeks;
    return inner_.Seek(off, w);
  }
  fault::Error Close() override {
    closed = true;
    return {};
  }
  int seeks = 0;
  bool closed = false;

 private:
  BytesReader inner_;
};

class OneShotStream : public Reader {
 public:
  explicit OneShotStream(std::string data) : inner_(std::move(data)) {}
  fault::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }

 private:
  BytesReader inner_;
};

TEST(RetryTest, EveryBodyFormIsSentWholeOnEveryAttempt) {
  const std::string payload = "the same body every time";
  auto buffer = std::make_shared<ByteBuffer>(payload);
  auto seeker = std::make_shared<CountingSeeker>(payload);
  int func_calls = 0;
  struct Case {
    std::string name;
    RequestBody body;
    std::string want_length;  // "" = sent chunked
  } cases[] = {
      {"string", payload, "24"},
      {"literal", "the same body every time", "24"},
      {"bytes", std::vector<unsigned char>(payload.begin(), payload.end()), "24"},
      {"buffer", buffer, "24"},
      {"bytes reader", std::make_shared<BytesReader>(payload), "24"},
      {"seekable stream", seeker, ""},
      {"one-shot stream", std::shared_ptr<Reader>(std::make_shared<OneShotStream>(payload)), "24"},
      {"reader func", ReaderFunc([&]() -> fault::Result<std::shared_ptr<Reader>> {
         ++func_calls;
         return std::shared_ptr<Reader>(std::make_shared<BytesReader>(payload));
       }),
       "24"},
      {"plain lambda",
       [&]() -> fault::Result<std::shared_ptr<OneShotStream>> {
         return std::make_shared<OneShotStream>(payload);
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({500, 502, 200});
    auto req = NewRequest("PUT", server.URL() + "/body", c.body);
    ASSERT_TRUE(req.ok()) << req.error().Text();
    auto [resp, err] = FastClient().Do(*req);
    ASSERT_FALSE(err) << err.Text();
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) {
      EXPECT_EQ(r.body, payload);
      EXPECT_EQ(r.header.Get("Content-Length"), c.want_length);
    }
    auto bytes = req->BodyBytes();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, payload);
  }
  EXPECT_EQ(func_calls, 1 + 3 + 1);  // at creation, per attempt, BodyBytes
  EXPECT_EQ(buffer->Bytes(), payload);
  EXPECT_GE(seeker->seeks, 3);
  EXPECT_FALSE(seeker->closed);
}

TEST(RetryTest, NewRequestErrors) {
  auto unsupported = NewRequest("POST", "http://127.0.0.1/", 42);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Text(), "cannot handle type int");

  const fault::Error kBroken = fault::New("body source broken");
  auto failing =
      NewRequest("POST", "http://127.0.0.1/",
                 ReaderFunc([&]() -> fault::Result<std::shared_ptr<Reader>> { return kBroken; }));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), kBroken);

  auto bad_method = NewRequest("G ET", "http://127.0.0.1/");
  EXPECT_EQ(bad_method.error().Text(), "invalid HTTP method \"G ET\"");
  auto bad_url = NewRequest("GET", "http://127.0.0.1/%zz");
  EXPECT_THAT(bad_url.error().Text(), HasSubstr("invalid URL escape"));

  auto none = NewRequest("GET", "http://127.0.0.1/");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none->BodyBytes(), "");
  EXPECT_EQ(none->http().content_length, 0);
}

TEST(RetryTest, BodyFunctionFailingLaterReturnsPreviousResponse) {
  ScriptedServer server({503});
  int calls = 0;
  const fault::Error kGone = fault::New("source gone");
  auto req = NewRequest("POST", server.URL() + "/",
                        ReaderFunc([&]() -> fault::Result<std::shared_ptr<Reader>> {
                          if (++calls > 2) return kGone;
                          return std::shared_ptr<Reader>(std::make_shared<BytesReader>("x"));
                        }));
  ASSERT_TRUE(req.ok());
  auto [resp, err] = FastClient().Do(*req);
  EXPECT_EQ(err, kGone);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status_code, 503);
}

TEST(RetryTest, DrainsSmallBodiesSoTheConnectionIsReused) {
  struct Case {
    size_t body_size;
    int want_connections;
  } cases[] = {{100, 1}, {2 << 20, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_size);
    ScriptedServer server({500, 200}, std::string(c.body_size, 'b'));
    Client client = FastClient();
    client.http_client = DefaultPooledClient();
    auto [resp, err] = client.Get(server.URL() + "/");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(resp->ReadBody().ok());
    EXPECT_EQ(server.connections(), c.want_connections);
  }
}

TEST(RetryTest, ContextEndingDuringTheWaitStopsTheLoop) {
  ScriptedServer server({503});
  Client c = FastClient();
  c.backoff = [](Duration, Duration, int, const ResponsePtr&) -> Duration { return seconds(3600); };
  std::promise<void> first_answer;
  c.response_log_hook = [&](Logger*, const HTTPResponse&) { first_answer.set_value(); };
  auto [ctx, cancel] = callctx::WithCancel({});
  std::thread canceller([&, cancel = cancel] {
    first_answer.get_future().wait();
    cancel();
  });
  auto req = NewRequest("GET", server.URL() + "/");
  ASSERT_TRUE(req.ok());
  req->WithContext(ctx);
  auto [resp, err] = c.Do(*req);
  canceller.join();
  EXPECT_EQ(err, callctx::kCanceled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RetryTest, PostPostFormHead) {
  ScriptedServer server({200});
  Client c = FastClient();
  ASSERT_FALSE(c.Post(server.URL() + "/post", "application/json", "{\"a\":1}").error);
  ASSERT_FALSE(c.PostForm(server.URL() + "/form", {{"b", {"2", "x y"}}, {"a", {"1"}}}).error);
  auto [head, err] = c.Head(server.URL() + "/head");
  ASSERT_FALSE(err);
  EXPECT_EQ(head->status_code, 200);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  EXPECT_EQ(got[1].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[1].body, "a=1&b=2&b=x+y");
  EXPECT_EQ(got[2].method, "HEAD");
}

TEST(RetryTest, WithContextCopiesTheHTTPRequest) {
  auto req = NewRequest("POST", "http://127.0.0.1/a", "body");
  ASSERT_TRUE(req.ok());
  auto before = req->http_ptr();
  auto [ctx, cancel] = callctx::WithCancel({});
  req->WithContext(ctx);
  EXPECT_NE(req->http_ptr(), before);
  EXPECT_EQ(req->url(), "http://127.0.0.1/a");
  EXPECT_TRUE(req->context().CanEnd());
  EXPECT_FALSE(before->context.CanEnd());
  EXPECT_EQ(*req->BodyBytes(), "body");
  cancel();
}

TEST(PolicyTest, DefaultRetryPolicy) {
  auto resp_with = [](int code) {
    auto r = std::make_shared<HTTPResponse>();
    r->status_code = code;
    return r;
  };
  const fault::Error kSend = fault::New("connection reset");
  struct Case {
    const char* name;
    ResponsePtr resp;
    fault::Error err;
    bool retry;
    fault::Error want_err;
  } cases[] = {
      {"send error", nullptr, kSend, true, kSend}, {"no response", nullptr, {}, true, {}},
      {"status 0", resp_with(0), {}, true, {}},    {"500", resp_with(500), {}, true, {}},
      {"503", resp_with(503), {}, true, {}},       {"501", resp_with(501), {}, false, {}},
      {"429", resp_with(429), {}, false, {}},      {"404", resp_with(404), {}, false, {}},
      {"200", resp_with(200), {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DefaultRetryPolicy({}, c.resp, c.err);
    EXPECT_EQ(d.retry, c.retry);
    EXPECT_EQ(d.error, c.want_err);
  }
  auto [ctx, cancel] = callctx::WithCancel({});
  cancel();
  auto d = DefaultRetryPolicy(ctx, resp_with(503), kSend);
  EXPECT_FALSE(d.retry);
  EXPECT_EQ(d.error, callctx::kCanceled);
}

TEST(PolicyTest, DefaultBackoff) {
  struct Case {
    Duration min, max;
    int attempt;
    Duration want;
  } cases[] = {
      {seconds(1), seconds(30), 0, seconds(1)},   {seconds(1), seconds(30), 3, seconds(8)},
      {seconds(1), seconds(30), 4, seconds(16)},  {seconds(1), seconds(30), 5, seconds(30)},
      {seconds(1), seconds(30), 40, seconds(30)}, {seconds(1), seconds(30), 2000, seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(DefaultBackoff(c.min, c.max, c.attempt, nullptr), c.want);
  }
}

TEST(PolicyTest, LinearJitterBackoff) {
  for (int attempt : {0, 1, 2}) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(LinearJitterBackoff(seconds(2), seconds(2), attempt, nullptr),
              seconds(2) * (attempt + 1));
    Duration min = seconds(1), max = milliseconds(1500);
    for (int i = 0; i < 20; ++i) {
      Duration d = LinearJitterBackoff(min, max, attempt, nullptr);
      EXPECT_GE(d, min * (attempt + 1));
      EXPECT_LT(d, max * (attempt + 1));
    }
  }
  auto resp = std::make_shared<HTTPResponse>();
  auto [r, e] = PassthroughErrorHandler(resp, callctx::kCanceled, 3);
  EXPECT_EQ(r, resp);
  EXPECT_EQ(e, callctx::kCanceled);
}

TEST(PolicyTest, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {seconds(3600), "1h0m0s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {Duration(1234), "1.234µs"},
      {Duration(42), "42ns"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace httpclient
