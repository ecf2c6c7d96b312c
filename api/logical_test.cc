/*
 * Runs the unwrap, read and secret-parsing code and checks both sides of it: the secret or error
 * text the caller gets, and the requests the test server recorded, with their targets, token
 * headers and bodies. The table tests that use a server keep one client and one server for the
 * whole table and change just the reply, so the token one row leaves behind is the one the next
 * row starts with. The parsing test needs no server and hands byte readers straight to the parser.
 */
#include "api/logical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/jsonutil/json.h"
#include "api/testing/test_env.h"
#include "httpclient/testing/test_server.h"
#include "tests/testutil/gzip.h"

namespace api {
namespace {

using api::testing::ScopedEnv;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testutil::Gzip;

// Zero retries let an answer such as the 500 row below come back after one attempt, without the
// waits of a second or more that the send loop asks for between tries.
std::shared_ptr<Client> ClientAt(const std::string& address) {
  auto config = DefaultConfig();
  config->AssertUnshared();
  config->Address = address;
  config->MaxRetries = 0;
  return NewClient(config).value();
}

TEST(UnwrapTest, TokenAndBody) {
  ScopedEnv env;
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{
            200, {}, R"({"request_id":"r1","data":{"n":42,"f":1.5e3,"s":"x"}})"};
      }));
  // No client token: the wrapping token becomes the client's token and the body is null.
  auto client = ClientAt(server.URL());
  auto secret = client->Logical()->Unwrap("wrap-1");
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ((*secret)->RequestID, "r1");
  EXPECT_EQ(*(*secret)->Data->at("n").AsNumberText(), "42");
  // The exponent form must survive as written; a trip through a double would lose it and print
  // something like 1500.
  EXPECT_EQ(*(*secret)->Data->at("f").AsNumberText(), "1.5e3");
  EXPECT_EQ(client->Token(), "wrap-1");

  // Another token: the body names the wrapping token, the header carries the client's own.
  client->SetToken("own");
  ASSERT_TRUE(client->Logical()->Unwrap("wrap-2").ok());
  // Empty wrapping token: body null, header = the client's token.
  ASSERT_TRUE(client->Logical()->Unwrap("").ok());

  auto requests = server.Requests();
  // Three calls make three requests: a 200 answer is final, so none of them went on to the
  // fallback GET.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/v1/sys/wrapping/unwrap");
    // The default lookup gives a TTL to sys/wrapping/wrap but none to sys/wrapping/unwrap, hence
    // no header.
    EXPECT_FALSE(r.header.Has("X-Tarvo-Wrap-Ttl"));
    EXPECT_FALSE(r.header.Has("Content-Type"));
  }
  EXPECT_EQ(requests[0].header.Get("X-Tarvo-Token"), "wrap-1");
  EXPECT_EQ(requests[0].body, "null");
  EXPECT_EQ(requests[1].header.Get("X-Tarvo-Token"), "own");
  EXPECT_EQ(requests[1].body, R"({"token":"wrap-2"})");
  EXPECT_EQ(requests[2].header.Get("X-Tarvo-Token"), "own");
  EXPECT_EQ(requests[2].body, "null");
}

TEST(UnwrapTest, Answers) {
  ScopedEnv env;
  httpclient::testing::Server server(httpclient::testing::Answer(
      [](const httpclient::testing::Request&) { return httpclient::testing::Reply{}; }));
  // The client starts without a token, so the first row makes "w" its token. In later rows the two
  // are equal and the body stays null.
  auto client = ClientAt(server.URL());
  // Error documents may come compressed; secrets are read as plain JSON only.
  const std::string gz = std::string("G") + Gzip(R"({"errors":["zipped"]})");
  // The 404 rows pin down how such a body is sorted. White space alone reports the end of input
  // and counts as no secret, with no fallback read. A zero-length body is different: it parses as
  // no value and does start the fallback, which the next test builds on. Text that is not JSON
  // gives back the send's own error.
  struct Case {
    const char* name;
    httpclient::testing::Reply response;
    bool has_secret;
    std::string error;  // "" none; a prefix when ending in "*"
  } cases[] = {
      {"200 empty body", {200, {}, ""}, false, ""},
      {"400 compressed errors",
       {400, {}, gz},
       false,
       "Error making API request.\n\nURL: PUT " + server.URL() +
           "/v1/sys/wrapping/unwrap\nCode: 400. Errors:\n\n* zipped"},
      {"400 text starting with S",
       {400, {}, "Sorry"},
       false,
       "Error making API request.\n\nURL: PUT " + server.URL() +
           "/v1/sys/wrapping/unwrap\nCode: 400. Raw Message:\n\nSorry"},
      {"400 with errors",
       {400, {}, R"({"errors":["permission denied"]})"},
       false,
       "Error making API request.\n\nURL: PUT " + server.URL() +
           "/v1/sys/wrapping/unwrap\nCode: 400. Errors:\n\n* permission denied"},
      {"404 with data", {404, {}, R"({"data":{"a":"b"}})"}, true, ""},
      {"404 with warnings", {404, {}, R"({"warnings":["w"]})"}, true, ""},
      {"404 white space", {404, {}, "  \n "}, false, ""},
      {"404 not json",
       {404, {}, "not found"},
       false,
       "Error making API request.\n\nURL: PUT " + server.URL() +
           "/v1/sys/wrapping/unwrap\nCode: 404. Raw Message:\n\nnot found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the row itself, which lives in `cases` for the whole loop, so the
    // reply stays valid until the next row replaces the handler.
    server.SetHandler(httpclient::testing::Answer(
        [&](const httpclient::testing::Request&) { return c.response; }));
    auto secret = client->Logical()->Unwrap("w");
    // Success has two outcomes, a secret or an empty optional, so the row says which one it
    // expects.
    if (c.error.empty()) {
      ASSERT_TRUE(secret.ok()) << secret.error().Text();
      EXPECT_EQ(secret->has_value(), c.has_secret);
    } else {
      ASSERT_FALSE(secret.ok());
      EXPECT_EQ(secret.error().Text(), c.error);
    }
  }
}

TEST(UnwrapTest, FallbackReadRestoresTheToken) {
  ScopedEnv env;
  std::string fallback_body;
  int fallback_status = 200;
  httpclient::testing::Server server(
      httpclient::testing::Answer([&](const httpclient::testing::Request& r) {
        // A zero-length 404 body parses as no value, which sets the fallthrough flag and sends
        // Unwrap on to the GET.
        if (r.method == "PUT") return httpclient::testing::Reply{404, {}, ""};
        return httpclient::testing::Reply{fallback_status, {}, fallback_body};
      }));
  auto client = ClientAt(server.URL());
  // With no token set, Unwrap would keep the wrapping token for good and there would be no restore
  // to see.
  client->SetToken("earlier");

  // The first row holds JSON inside a JSON string: the outer document yields the text of
  // `response`, and decoding that text again yields ServerCert "abc" and a lease of 7. The other
  // rows each break a different step of that path.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // "" = a secret comes back
  } cases[] = {
      {"wrapped response", 200,
       R"({"data":{"response":"{\"data\":{\"ServerCert\":\"abc\"},\"lease_duration\":7}"}})", ""},
      {"no value", 200, "", "no value found at \"pellory/response\""},
      {"no data", 200, R"({"request_id":"x"})", "\"data\" not found in wrapping response"},
      {"no response", 200, R"({"data":{"other":1}})",
       "\"response\" not found in wrapping response \"data\" map"},
      {"response not text", 200, R"({"data":{"response":5}})", "*"},
      {"response not json", 200, R"({"data":{"response":"{nope"}})",
       "error unmarshalling wrapped secret: *"},
      {"read fails", 500, R"({"errors":["boom"]})", "error reading \"pellory/response\": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fallback_status = c.status;
    fallback_body = c.body;
    auto secret = client->Logical()->Unwrap("wrapping-token");
    // Checked before the outcome, so the rows that end in an error prove the restore too.
    EXPECT_EQ(client->Token(), "earlier");
    if (c.error.empty()) {
      ASSERT_TRUE(secret.ok()) << secret.error().Text();
      ASSERT_TRUE(secret->has_value());
      EXPECT_EQ(*(*secret)->Data->at("ServerCert").AsString(), "abc");
      EXPECT_EQ((*secret)->LeaseDuration, 7);
    } else {
      ASSERT_FALSE(secret.ok());
      // The star is cut off and the rest compared as a prefix, which leaves the inner error's
      // wording open. The row with a lone star accepts any error.
      if (c.error.back() == '*') {
        EXPECT_THAT(secret.error().Text(), StartsWith(c.error.substr(0, c.error.size() - 1)));
      } else {
        EXPECT_EQ(secret.error().Text(), c.error);
      }
    }
  }
  // Every fallback was a GET of the old location with the wrapping token.
  for (const auto& r : server.Requests()) {
    // The PUTs went out before the token swap and carry "earlier", so they are left out.
    if (r.method != "GET") continue;
    EXPECT_EQ(r.target, "/v1/pellory/response");
    EXPECT_EQ(r.header.Get("X-Tarvo-Token"), "wrapping-token");
  }
}

TEST(ReadTest, QueryAnd404Rules) {
  ScopedEnv env;
  // The handler holds `answer` by reference; assigning to it changes the next reply.
  httpclient::testing::Reply answer{200, {}, R"({"data":{"a":1}})"};
  httpclient::testing::Server server(
      httpclient::testing::Answer([&](const httpclient::testing::Request&) { return answer; }));
  auto client = ClientAt(server.URL());
  httpclient::Values query{{"version", {"2"}}};
  auto secret = client->Logical()->ReadWithData("secret/data/x", &query);
  ASSERT_TRUE(secret.ok());
  EXPECT_TRUE(secret->has_value());
  EXPECT_EQ(server.Requests().back().target, "/v1/secret/data/x?version=2");

  // This body is a valid secret document but has neither data nor warnings, so the 404 rule finds
  // no content in it. Read ignores the fallthrough flag and returns an empty optional, not an
  // error.
  answer = {404, {}, R"({"request_id":"nothing here"})"};
  secret = client->Logical()->Read("secret/x");
  ASSERT_TRUE(secret.ok());
  EXPECT_FALSE(secret->has_value());
}

TEST(ParseSecretTest, Records) {
  // "Data" is capitalised on purpose: it must still be found as the data member, while an unknown
  // member is passed over.
  httpclient::BytesReader in(R"({
    "request_id": "r", "lease_id": "l", "lease_duration": 30, "renewable": true,
    "warnings": ["w1"], "Data": {"x": null, "list": [1, "a"]},
    "auth": {"client_token": "ct", "policies": ["p"], "metadata": {"k": "v"}, "orphan": true,
             "lease_duration": 5},
    "wrap_info": {"token": "wt", "ttl": 300, "creation_time": "2024-01-31T15:04:05.5+01:00",
                  "creation_path": "sys/wrapping/wrap"},
    "unknown": {"ignored": true}})");
  auto secret = ParseSecret(in);
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  const Secret& s = **secret;
  EXPECT_EQ(s.LeaseDuration, 30);
  EXPECT_TRUE(s.Renewable);
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"w1"});
  EXPECT_EQ(s.Data->at("list").Dump(), R"([1,"a"])");
  ASSERT_TRUE(s.Auth.has_value());
  EXPECT_EQ(s.Auth->ClientToken, "ct");
  EXPECT_EQ(s.Auth->Metadata.at("k"), "v");
  ASSERT_TRUE(s.WrapInfo.has_value());
  EXPECT_EQ(s.WrapInfo->TTL, 300);
  // 15:04:05.5 at +01:00 is 14:04:05.5 UTC; the half second is kept apart as 500000000
  // nanoseconds.
  EXPECT_EQ(s.WrapInfo->CreationTime.unix_seconds, 1706709845);
  EXPECT_EQ(s.WrapInfo->CreationTime.nanos, 500000000);

  // No bytes at all means no secret rather than an error, and the unwrap fallback depends on that.
  httpclient::BytesReader empty("");
  auto none = ParseSecret(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // 2147483648 is one above the largest signed 32-bit integer, and 1.5 is refused rather than cut
  // to 1. Messages name the record that holds the field, so a fault inside `auth` reads
  // SecretAuth.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"lease_duration": "long"})",
       "field Secret.lease_duration holds a JSON string, not an integer"},
      {R"({"lease_duration": 1.5})",
       "field Secret.lease_duration holds the number 1.5, not a 32-bit integer"},
      {R"({"lease_duration": 2147483648})",
       "field Secret.lease_duration holds the number 2147483648, not a 32-bit integer"},
      {R"({"warnings": ["a", 1]})",
       "field Secret.warnings holds a JSON number element, not a text"},
      {R"({"auth": {"metadata": []}})",
       "field SecretAuth.metadata holds a JSON array, not an object of texts"},
      {R"([1])", "a secret is a JSON object, not a JSON array"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    httpclient::BytesReader in(c.body);
    auto parsed = ParseSecret(in);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace api
