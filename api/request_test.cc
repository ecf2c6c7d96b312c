/*
 * Exercises requests end to end: a `Client` builds a `Request`, `RawRequest` sends it to an HTTP
 * server running inside the test, and the test compares what the server recorded with what the
 * caller got back. Tests that only look at a built request, or at a dry run, point the client at
 * port 1 of the loopback address and send nothing. `ErrorsQuoted` goes below the client and feeds
 * a hand-made answer straight to `Response`, and the rate limiter is also driven on its own. State
 * that a server's handler reads by reference is declared before the server, so it outlives the
 * handler.
 */
#include "api/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "api/compressutil/compress.h"
#include "api/output_string.h"
#include "api/rate_limiter.h"
#include "api/response.h"
#include "api/secret.h"
#include "api/testing/test_env.h"
#include "httpclient/testing/test_server.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/gzip.h"

namespace api {
namespace {

using api::testing::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts from `DefaultConfig` and changes only the address, the retry count and certificate
// checking. Retries are off so that one `RawRequest` gives one attempt; a test that counts
// attempts raises the limit itself. Certificate verification is skipped because the TLS servers
// here use a certificate from a CA made during the test. Declare a `ScopedEnv` before calling
// this, as the tests do.
std::shared_ptr<Client> ClientAt(const std::string& address) {
  auto config = DefaultConfig();
  config->AssertUnshared();
  EXPECT_FALSE(config->Error) << config->Error.Text();
  config->Address = address;
  config->MaxRetries = 0;
  config->HttpClient->transport->tls_client_config->insecure_skip_verify = true;
  return NewClient(config).value();
}

// A backoff of zero for each attempt, so tests that provoke retries do not sleep between them.
httpclient::Duration NoWait(httpclient::Duration, httpclient::Duration, int,
                            const httpclient::ResponsePtr&) {
  return httpclient::Duration(0);
}

TEST(NewRequestTest, WrapTTL) {
  // The built-in "5m" depends on both method and path: POST and PUT to sys/wrapping/wrap get it,
  // with or without the leading slash, while a GET of the same path and a POST to unwrap get an
  // empty TTL. With the environment variable set, a path that has no built-in TTL takes its value,
  // here "90s".
  struct Case {
    const char* method;
    const char* path;
    const char* env;
    const char* want;
  } cases[] = {
      {"POST", "/v1/sys/wrapping/wrap", nullptr, "5m"},
      {"PUT", "v1/sys/wrapping/wrap", nullptr, "5m"},
      {"GET", "/v1/sys/wrapping/wrap", nullptr, ""},
      {"POST", "/v1/sys/wrapping/unwrap", nullptr, ""},
      {"GET", "/v1/secret/x", "90s", "90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ScopedEnv env;
    // Set before the client exists, so the value is in place whichever later step reads it.
    if (c.env) env.Set("TARVO_WRAP_TTL", c.env);
    auto client = ClientAt("http://127.0.0.1:1");
    EXPECT_EQ(client->NewRequest(c.method, c.path).WrapTTL, c.want);
  }
  ScopedEnv env;
  auto client = ClientAt("http://127.0.0.1:1");
  // A lookup function set on the client decides the TTL itself. It receives the path without its
  // "/v1/" prefix, so GET of "/v1/a/b" arrives as "GET" and "a/b" and the echoed result is
  // "GET:a/b".
  client->SetWrappingLookupFunc(
      [](const std::string& op, const std::string& path) { return op + ":" + path; });
  EXPECT_EQ(client->NewRequest("GET", "/v1/a/b").WrapTTL, "GET:a/b");
}

TEST(NewRequestTest, PathIsJoinedAndCleaned) {
  ScopedEnv env;
  // The second case covers most of the cleaning: the base's "/base/" and "/v1//sys/./x/../health/"
  // join with one slash, the doubled slash collapses, "." is dropped, "x/.." cancels out and the
  // trailing slash goes, which leaves "/base/v1/sys/health".
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:1", "/v1/sys/health", "/v1/sys/health"},
      {"http://127.0.0.1:1/base/", "/v1//sys/./x/../health/", "/base/v1/sys/health"},
      {"http://127.0.0.1:1/", "v1/a", "/v1/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClientAt(c.base)->NewRequest("GET", c.path).URL.Path, c.want);
  }
}

TEST(NewRequestTest, ServiceRecordReplacesAHostWithoutPort) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  // Records the lookups in order, so the final check can prove which hosts were looked up and
  // which were not.
  std::vector<std::string> looked_up;
  // The hook is installed through a free function rather than on one client, and it captures
  // locals by reference. It therefore has to be removed before this test returns, or a later
  // lookup would reach destroyed objects.
  SetSRVLookupForTesting([&](const std::string& service, const std::string& proto,
                             const std::string& name) -> std::optional<std::string> {
    looked_up.push_back(service + "/" + proto + "/" + name);
    if (name == "tarvo.test") return "127.0.0.1:" + std::to_string(server.port());
    return std::nullopt;
  });
  auto client = ClientAt("http://tarvo.test");
  Request r = client->NewRequest("GET", "/v1/sys/health");
  // The record's host and port replace the whole host of the URL while the request is being built,
  // before anything is sent.
  EXPECT_EQ(r.URL.host, "127.0.0.1:" + std::to_string(server.port()));
  RawResult sent = client->RawRequest(r);
  EXPECT_FALSE(sent.error) << sent.error.Text();
  EXPECT_EQ(server.Requests().size(), 1u);

  // A lookup that finds nothing leaves the host as it was. An address with an explicit port is not
  // looked up at all, which shows in the list below: it holds one entry for tarvo.test, from the
  // client without a port, and none for the address with port 9.
  EXPECT_EQ(ClientAt("http://other.test")->NewRequest("GET", "/x").URL.host, "other.test");
  EXPECT_EQ(ClientAt("http://tarvo.test:9")->NewRequest("GET", "/x").URL.host, "tarvo.test:9");
  SetSRVLookupForTesting(nullptr);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"http/tcp/tarvo.test", "http/tcp/other.test"}));
}

TEST(RawRequestTest, HeadersAndQuery) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  auto client = ClientAt(server.URL());
  client->SetToken("tok");
  client->SetNamespace("ns");
  client->SetMFACreds({"m1", "m2"});
  client->SetPolicyOverride(true);
  // This method and path are chosen because they carry the built-in wrap TTL, so the "5m" header
  // can be checked without setting one.
  Request r = client->NewRequest("POST", "/v1/sys/wrapping/wrap");
  // Inserted as b then a, and with a space in the value: the expected query "a=1&b=2+3" shows that
  // parameters are ordered by key and that a space is encoded as a plus sign.
  r.Params["b"] = {"2 3"};
  r.Params["a"] = {"1"};
  // An error converts to true when there is one, so `ASSERT_FALSE` means success. The members are
  // given as z then a, and the body checked below has them in key order.
  ASSERT_FALSE(r.SetJSONBody({{"z", 1}, {"a", "x"}}));
  RawResult sent = client->RawRequest(r);
  ASSERT_FALSE(sent.error) << sent.error.Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  // Copied into a local so that the reference taken next stays valid to the end of the test.
  const auto requests = server.Requests();
  const httpclient::testing::Request& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/sys/wrapping/wrap?a=1&b=2+3");
  EXPECT_EQ(got.header.Get("X-Tarvo-Token"), "tok");
  EXPECT_EQ(got.header.Get("X-Tarvo-Namespace"), "ns");
  EXPECT_EQ(got.header.Get("X-Tarvo-Wrap-Ttl"), "5m");
  EXPECT_EQ(got.header.Get("X-Tarvo-Policy-Override"), "true");
  // Each MFA credential travels as its own header value, in the order given, rather than joined
  // into one.
  EXPECT_EQ(got.header.Values("X-Tarvo-Mfa"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(got.body, R"({"a":"x","z":1})");
}

TEST(RawRequestTest, ErrorResponses) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request& r) {
        if (r.target == "/v1/two")
          return httpclient::testing::Reply{500, {}, R"({"errors":["first","second %s"]})"};
        if (r.target == "/v1/raw")
          return httpclient::testing::Reply{400, {}, "<html>broken</html>"};
        if (r.target == "/v1/limited") return httpclient::testing::Reply{429, {}, "slow down"};
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  auto client = ClientAt(server.URL());
  // Two retries on top of the first attempt: the 500 answer below is therefore requested three
  // times.
  client->SetMaxRetries(2);
  client->SetBackoff(NoWait);

  Request two = client->NewRequest("GET", "/v1/two");
  RawResult sent = client->RawRequest(two);
  ASSERT_TRUE(sent.error);
  ASSERT_NE(sent.response, nullptr);
  // Entries are joined without a line break between them, hence "* first* second". The "%s" has to
  // come through untouched, which shows that the server's text is not used as a format string.
  EXPECT_EQ(sent.error.Text(), "Error making API request.\n\nURL: GET " + server.URL() +
                                   "/v1/two\nCode: 500. Errors:\n\n* first* second %s");
  EXPECT_EQ(server.Requests().size(), 3u);

  // Back to a single attempt for the remaining answers.
  client->SetMaxRetries(0);
  Request raw = client->NewRequest("GET", "/v1/raw");
  sent = client->RawRequest(raw);
  // HTML does not decode as the error document, so the text falls back to quoting the raw body.
  EXPECT_EQ(sent.error.Text(), "Error making API request.\n\nURL: GET " + server.URL() +
                                   "/v1/raw\nCode: 400. Raw Message:\n\n<html>broken</html>");
  ASSERT_NE(sent.response, nullptr);
  // Building the error already consumed the body once. It can be read again because
  // `Response::Error` puts a reader over the same bytes in its place.
  auto again = httpclient::ReadAll(*sent.response->http().body);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "<html>broken</html>");

  Request limited = client->NewRequest("GET", "/v1/limited");
  sent = client->RawRequest(limited);
  // Status 429 is exempt in `Response::Error`, so the caller gets the response without an error
  // and has to look at the status itself.
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.response->StatusCode(), 429);
}

TEST(RawRequestTest, BodiesFromThePeerAreBounded) {
  ScopedEnv env;
  // 3000 bytes is more than `kMaxQuotedBody` (1024), so the error text has to cut it.
  const std::string long_text(3000, 'x');
  const std::string bomb_body =
      "G" + testutil::Gzip(std::string(compressutil::kMaxDecompressedSize + 1, '{'));
  httpclient::testing::Server server(httpclient::testing::Answer([&](const httpclient::testing::
                                                                         Request& r) {
    if (r.target == "/v1/long") return httpclient::testing::Reply{400, {}, long_text};
    if (r.target == "/v1/bomb") return httpclient::testing::Reply{400, {}, bomb_body};
    if (r.target == "/v1/huge") {
      // One byte past the limit, the smallest body that must be refused.
      return httpclient::testing::Reply{400, {}, std::string(kMaxResponseBodySize + 1, 'y')};
    }
    // Valid JSON behind more padding than the limit allows. Whitespace before a document is legal,
    // so only the size check can make this fail, not the parser.
    return httpclient::testing::Reply{200, {}, std::string(kMaxResponseBodySize + 1, ' ') + "{}"};
  }));
  auto client = ClientAt(server.URL());
  client->SetMaxRetries(0);

  // An error text quotes only the start of a long body.
  Request long_req = client->NewRequest("GET", "/v1/long");
  RawResult sent = client->RawRequest(long_req);
  EXPECT_EQ(sent.error.Text(), "Error making API request.\n\nURL: GET " + server.URL() +
                                   "/v1/long\nCode: 400. Raw Message:\n\n" +
                                   long_text.substr(0, kMaxQuotedBody) + "...");

  // A compressed error body that would grow beyond the decompression limit is named as such,
  // not quoted.
  Request bomb = client->NewRequest("GET", "/v1/bomb");
  sent = client->RawRequest(bomb);
  EXPECT_EQ(sent.error.Text(), "Error making API request.\n\nURL: GET " + server.URL() +
                                   "/v1/bomb\nCode: 400. The body could not be read: failed to "
                                   "decompress JSON: decompressed data exceeds its size limit");

  // A body beyond the limit is refused, for an error answer and for a secret alike.
  Request huge = client->NewRequest("GET", "/v1/huge");
  sent = client->RawRequest(huge);
  // The read error is returned as it is, without the "Error making API request." head, so it can
  // be compared directly.
  EXPECT_EQ(sent.error, httpclient::ErrBodyTooLarge);
  Request ok = client->NewRequest("GET", "/v1/ok");
  sent = client->RawRequest(ok);
  // For status 200 `Response::Error` returns before touching the body, so sending succeeds and the
  // limit takes effect only when `ParseSecret` reads it.
  ASSERT_FALSE(sent.error);
  auto secret = ParseSecret(*sent.response->http().body);
  EXPECT_EQ(secret.error(), httpclient::ErrBodyTooLarge);
}

// The error text of a 500 answer whose body is `body`, after its fixed head.
std::string ErrorsQuoted(const std::string& body) {
  // No request is attached, so method and URL are both empty. That is why the expected head has
  // two spaces after "URL:".
  auto http = std::make_shared<httpclient::HTTPResponse>();
  http->status_code = 500;
  http->body = std::make_shared<httpclient::BytesReader>(body);
  Response resp(http);
  fault::Error err = resp.Error();
  const std::string head = "Error making API request.\n\nURL:  \nCode: 500. Errors:\n\n";
  // A head that differs is returned as text instead of being asserted here, so the caller's
  // comparison fails and prints what came back.
  if (err.Text().rfind(head, 0) != 0) return "unexpected head: " + err.Text();
  return err.Text().substr(head.size());
}

// The "errors" list is quoted up to kMaxQuotedErrors bytes in all, however it is spread over its
// entries, and a cut list says so.
TEST(ResponseErrorTest, TheErrorsListIsQuotedUpToABoundInAll) {
  auto list = [](const std::vector<std::string>& errors) {
    nlohmann::json doc = {{"errors", errors}};
    return doc.dump();
  };
  // With its "* " this entry makes exactly 1024 bytes, the largest list that is quoted whole and
  // without a marker.
  const std::string fits(kMaxQuotedErrors - 2, 'a');
  const std::string big(size_t{123} * 1024, 'b');
  // 2-byte characters placed so that the bound falls inside one.
  const std::string wide = std::string(kMaxQuotedErrors - 3, 'c') + "\u00e9\u00e9";
  // In the last case "* " and 1021 letters fill 1023 bytes, so the first two-byte character
  // occupies offsets 1023 and 1024. A cut at 1024 would split it, so `QuoteErrors` backs off to
  // 1023 and drops the character. The total it reports is still the uncut one: 2 + 1021 + 4 =
  // 1027, which is the bound plus 3.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"at the bound", list({fits}), "* " + fits},
      {"one long entry", list({big}),
       "* " + big.substr(0, kMaxQuotedErrors - 2) + "... (cut: 1 errors, " +
           std::to_string(big.size() + 2) + " bytes in all)"},
      {"many short entries", list(std::vector<std::string>(5000, "e")),
       [] {
         // Each entry takes 3 bytes, so 341 of them fill 1023 and the one byte left holds just the
         // "*" of the next. The marker counts all entries: 5000 times 3 is 15000 bytes.
         std::string s;
         while (s.size() + 3 <= kMaxQuotedErrors) s += "* e";
         s += std::string("* e").substr(0, kMaxQuotedErrors - s.size());
         return s + "... (cut: 5000 errors, 15000 bytes in all)";
       }()},
      {"many empty entries", list(std::vector<std::string>(1000, "")),
       [] {
         // Empty entries still cost 2 bytes each, so 512 of them reach the bound of 1024 exactly.
         // `QuoteErrors` then tests the character at the string's own length, which `std::string`
         // defines as a null character, so the cut does not move back.
         std::string s;
         for (size_t i = 0; i < kMaxQuotedErrors / 2; ++i) s += "* ";
         return s + "... (cut: 1000 errors, 2000 bytes in all)";
       }()},
      {"never inside a character", list({wide}),
       "* " + std::string(kMaxQuotedErrors - 3, 'c') + "... (cut: 1 errors, " +
           std::to_string(kMaxQuotedErrors + 3) + " bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ErrorsQuoted(c.body);
    EXPECT_EQ(got, c.want);
    // The 64 extra bytes leave room for the "... (cut: ...)" marker, which is added after the cut
    // and does not count towards the bound.
    EXPECT_LE(got.size(), kMaxQuotedErrors + 64);
  }
}

TEST(RawRequestTest, NonPrintableTokenIsRefusedBeforeSending) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  auto client = ClientAt(server.URL());
  // Controls, a no-break space, a narrow no-break space, a format character, private use.
  for (std::string token : {"a\nb", "a\tb", "a\x7f", "a\xc2\x85", "a\xc2\xa0", "a\xe2\x80\xaf",
                            "a\xd8\x9c", "a\xee\x80\x80"}) {
    SCOPED_TRACE(token);
    client->SetToken(token);
    Request r = client->NewRequest("GET", "/v1/x");
    RawResult sent = client->RawRequest(r);
    EXPECT_EQ(sent.response, nullptr);
    EXPECT_EQ(sent.error.Text(),
              "configured Tarvo token contains non-printable characters and cannot be used");
  }
  // The error alone would not prove that the token stayed local; the empty request log does.
  EXPECT_TRUE(server.Requests().empty());
  // Letters, symbols and the ASCII space print; a byte that is not UTF-8 reads as U+FFFD.
  for (std::string token : {"plain token-with_symbols!€",
                            "a\xff"
                            "b"}) {
    // The second literal is written in two pieces because a hex escape takes in as many hex digits
    // as follow it, and "b" is one of them.
    SCOPED_TRACE(token);
    client->SetToken(token);
    Request r = client->NewRequest("GET", "/v1/x");
    EXPECT_FALSE(client->RawRequest(r).error);
  }
}

TEST(RawRequestTest, Redirects) {
  ScopedEnv env;
  // Both TLS servers share this certificate, so the client can be redirected from one to the other
  // over HTTPS.
  auto cert = testutil::MakeLocalhostLeaf(testutil::MakeCA("Test CA"));
  httpclient::testing::Options tls{
      .tls = httpclient::testing::TLSOptions{cert.cert_pem, cert.key_pem}};
  httpclient::testing::Server target(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, R"({"ok":1})"};
      }),
      tls);
  httpclient::testing::Server plain(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  // The handler needs the origin's own URL, which is known only once that server runs. The string
  // is declared first, captured by reference and filled in afterwards, before the first request is
  // sent.
  std::string second_hop;
  httpclient::testing::Server origin(
      httpclient::testing::Answer([&](const httpclient::testing::Request& r) {
        if (r.target == "/v1/follow") {
          return httpclient::testing::Reply{307, {{"Location", target.URL() + "/v1/landed"}}, ""};
        }
        if (r.target == "/v1/twice") {
          return httpclient::testing::Reply{307, {{"Location", second_hop}}, ""};
        }
        if (r.target == "/v1/downgrade") {
          return httpclient::testing::Reply{307, {{"Location", plain.URL() + "/v1/x"}}, ""};
        }
        if (r.target == "/v1/seeother") {
          return httpclient::testing::Reply{303, {{"Location", target.URL() + "/v1/landed"}}, ""};
        }
        if (r.target == "/v1/nolocation") return httpclient::testing::Reply{302, {}, ""};
        // Any other path, such as /v1/again, is redirected back to /v1/twice, so a client that
        // kept following would go round in a loop.
        return httpclient::testing::Reply{307, {{"Location", "/v1/twice"}}, ""};
      }),
      tls);
  second_hop = origin.URL() + "/v1/again";
  auto client = ClientAt(origin.URL());

  Request follow = client->NewRequest("PUT", "/v1/follow");
  // A redirect with 307 keeps method and body, so the body has to be sendable a second time. The
  // target must see the same PUT and the same JSON.
  ASSERT_FALSE(follow.SetJSONBody({{"token", "x"}}));
  RawResult sent = client->RawRequest(follow);
  ASSERT_FALSE(sent.error) << sent.error.Text();
  EXPECT_EQ(sent.response->StatusCode(), 200);
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].method, "PUT");
  EXPECT_EQ(target.Requests()[0].target, "/v1/landed");
  EXPECT_EQ(target.Requests()[0].body, R"({"token":"x"})");

  // The first redirect leads from /v1/twice to /v1/again, which redirects once more. That second
  // 307 is not followed but handed back as the answer, without an error because its status is
  // below 400.
  Request twice = client->NewRequest("GET", "/v1/twice");
  sent = client->RawRequest(twice);
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.response->StatusCode(), 307);

  Request down = client->NewRequest("GET", "/v1/downgrade");
  sent = client->RawRequest(down);
  EXPECT_EQ(sent.error.Text(), "redirect would cause protocol downgrade");
  // The redirect from HTTPS to plain HTTP is refused before connecting, so the plain server sees
  // no request.
  EXPECT_TRUE(plain.Requests().empty());

  Request see = client->NewRequest("GET", "/v1/seeother");
  sent = client->RawRequest(see);
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.response->StatusCode(), 303);
  // A 303 is returned to the caller rather than followed: the target's count is still the one
  // request from the PUT above.
  EXPECT_EQ(target.Requests().size(), 1u);

  Request none = client->NewRequest("GET", "/v1/nolocation");
  sent = client->RawRequest(none);
  // A redirect status without a Location cannot be followed. The caller gets an error and also the
  // response that caused it.
  EXPECT_TRUE(sent.error);
  EXPECT_NE(sent.response, nullptr);
}

TEST(RawRequestTest, HTTPSToAPlainServerExplainsItself) {
  ScopedEnv env;
  httpclient::testing::Server plain(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  auto client = ClientAt("https://127.0.0.1:" + std::to_string(plain.port()));
  Request r = client->NewRequest("GET", "/v1/x");
  RawResult sent = client->RawRequest(r);
  ASSERT_TRUE(sent.error);
  // The exact failure of the handshake is left open here. What has to hold is that the error type
  // and the "tls: oversized" text appear together or not at all; the explanation is then checked
  // only if the type is present.
  EXPECT_EQ(fault::ContainsType<httpclient::NotTLSError>(sent.error),
            sent.error.Text().find("tls: oversized") != std::string::npos)
      << sent.error.Text();
  if (fault::ContainsType<httpclient::NotTLSError>(sent.error)) {
    EXPECT_THAT(sent.error.Text(),
                EndsWith("where <address> is replaced by the actual address to the server."));
  }
}

// The explanation follows the transport's finding that the server answered without TLS, not
// a text that only reads like it.
TEST(RawRequestTest, OnlyTheTransportsFindingGetsTheTLSExplanation) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        // A redirect answer gives the redirect policy below a reason to run.
        return httpclient::testing::Reply{308, {{"Location", "/v1/elsewhere"}}, ""};
      }));
  auto config = DefaultConfig();
  config->AssertUnshared();
  ASSERT_FALSE(config->Error) << config->Error.Text();
  config->Address = "http://127.0.0.1:" + std::to_string(server.port());
  config->MaxRetries = 0;
  // The policy fails with the same words the transport's finding contains, so a check by text
  // would be fooled while a check by type is not. The message must end with the policy's own
  // words, with no explanation added after them.
  config->HttpClient->check_redirect = [](const httpclient::HTTPRequest&,
                                          const std::vector<httpclient::RequestPtr>&) {
    return fault::New("tls: oversized record received, says the redirect policy");
  };
  auto client = NewClient(config).value();
  Request r = client->NewRequest("GET", "/v1/x");
  RawResult sent = client->RawRequest(r);
  ASSERT_TRUE(sent.error);
  EXPECT_THAT(sent.error.Text(), EndsWith("says the redirect policy"));
  EXPECT_FALSE(fault::ContainsType<httpclient::NotTLSError>(sent.error));
}

TEST(DryRunTest, CommandLine) {
  ScopedEnv env;
  auto client = ClientAt("http://127.0.0.1:1");
  client->SetToken("s3cr3t-token");
  // In this mode `RawRequest` sends nothing and returns the command as an error of type
  // `OutputStringError`, with no response.
  client->SetOutputCurlString(true);
  // The apostrophes in the path and in the body test two different escapes: "%27" in the URL, and
  // shell quoting in the data argument.
  Request r = client->NewRequest("PUT", "/v1/secret/it's");
  ASSERT_FALSE(r.SetJSONBody({{"v", "it's"}}));
  RawResult sent = client->RawRequest(r);
  EXPECT_EQ(sent.response, nullptr);
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error.Text(), "output a string, please");
  const auto* out = fault::As<OutputStringError>(sent.error);
  ASSERT_NE(out, nullptr);
  const std::string curl = out->CurlString();
  EXPECT_THAT(curl, StartsWith("curl -X PUT "));
  // The token is replaced by a command substitution, so the printed command works in a shell
  // without showing the secret.
  EXPECT_THAT(curl, HasSubstr("-H \"X-Tarvo-Token: $(tarvo print token)\" "));
  EXPECT_THAT(curl, Not(HasSubstr("s3cr3t")));
  // A single quote cannot be escaped inside a single-quoted shell string. The quoting ends, adds
  // the apostrophe in double quotes and starts again, so "it's" becomes it'"'"'s.
  EXPECT_THAT(curl, HasSubstr("-d '{\"v\":\"it'\"'\"'s\"}' "));
  EXPECT_THAT(curl, EndsWith("http://127.0.0.1:1/v1/secret/it%27s"));
  // The remembered error is the very object inside the returned one, not a copy, so the pointers
  // compare equal.
  EXPECT_EQ(LastOutputStringError().get(), out);

  Request get = client->NewRequest("GET", "/v1/x");
  // The pointer from `fault::As` refers into the temporary result, which lives until the end of
  // this statement; the text is kept in a string of its own.
  const std::string get_curl =
      fault::As<OutputStringError>(client->RawRequest(get).error)->CurlString();
  // GET is curl's default method, so "-X" is left out.
  EXPECT_THAT(get_curl, StartsWith("curl -H "));
}

TEST(RateLimiterTest, RefusesWhatCannotBeGranted) {
  // The burst of 1 lets the first wait through at once. At a rate of 0.001 the next admission is
  // far beyond the 10 ms deadline used below.
  RateLimiter limiter(0.001, 1);
  ASSERT_FALSE(limiter.Wait(callctx::Context::Background()));
  auto [short_ctx, cancel2] =
      callctx::WithTimeout(callctx::Context::Background(), std::chrono::milliseconds(10));
  EXPECT_EQ(limiter.Wait(short_ctx).Text(),
            "rate limiter: the next request is admitted only after the deadline");
  cancel2();
  // With no burst there is nothing to admit, so the wait fails even though the background context
  // has no deadline.
  EXPECT_EQ(RateLimiter(1, 0).Wait(callctx::Context::Background()).Text(),
            "rate limiter: a burst of 0 admits no request");
}

TEST(RateLimiterTest, ABlockedWaitIsCancelled) {
  RateLimiter limiter(0.001, 1);
  ASSERT_FALSE(limiter.Wait(callctx::Context::Background()));
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  fault::Error err;
  // `ctx` comes from a structured binding, which a lambda could not capture by name before C++20;
  // the init-capture gives the thread its own copy.
  std::thread waiter([&, ctx = ctx] { err = limiter.Wait(ctx); });
  // The cancel may arrive before the thread has started waiting or while it is blocked. The
  // expected error is the same either way, so no synchronisation is needed here.
  cancel();
  // The join has to come before `err` is read, because the other thread writes it.
  waiter.join();
  EXPECT_TRUE(fault::Is(err, callctx::kCanceled));
}

TEST(RateLimiterTest, AFailedWaitDoesNotStopTheRequest) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, "{}"};
      }));
  auto client = ClientAt(server.URL());
  client->SetLimiter(1, 0);  // every wait fails
  Request r = client->NewRequest("GET", "/v1/x");
  EXPECT_FALSE(client->RawRequest(r).error);
  // The limiter's failure is not reported to the caller and the request still reaches the server,
  // once.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ToHTTPTest, GivesAReadableBody) {
  ScopedEnv env;
  auto client = ClientAt("http://127.0.0.1:1");
  client->SetToken("tok");
  Request r = client->NewRequest("POST", "/v1/x");
  ASSERT_FALSE(r.SetJSONBody({{"a", 1}}));
  auto http = r.ToHTTP();
  ASSERT_TRUE(http.ok()) << http.error().Text();
  EXPECT_EQ((*http)->header.Get("X-Tarvo-Token"), "tok");
  // The encoded bytes must come back through the request's reader, not merely be stored in
  // `BodyBytes`.
  EXPECT_EQ(httpclient::ReadAll(*(*http)->body).value(), R"({"a":1})");
}

}  // namespace
}  // namespace api
