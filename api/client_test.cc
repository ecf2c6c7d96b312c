/*
 * Tests configuration from defaults and environment variables, the state kept by clients and their
 * clones, and requests over TLS and a Unix socket. The environment tests run DefaultConfig under
 * chosen variables and compare either the resulting fields or the exact error text. The TLS and
 * socket tests start a local server, build a client through NewClient and read a secret from it,
 * so the transport settings are exercised by real requests. DefaultConfig and NewClient both read
 * the process environment, so a ScopedEnv has to be alive before either is called and for as long
 * as its values matter.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/logical.h"
#include "api/request.h"
#include "api/response.h"
#include "api/testing/test_env.h"
#include "helper/urlutil/url.h"
#include "httpclient/testing/test_server.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/temp_dir.h"

namespace api {
namespace {

using api::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DefaultConfigTest, Defaults) {
  ScopedEnv env;
  auto c = DefaultConfig();
  // Takes no lock and does nothing at run time; it tells the thread-safety analysis that this test
  // alone holds the configuration.
  c->AssertUnshared();
  ASSERT_FALSE(c->Error) << c->Error.Text();
  EXPECT_EQ(c->Address, kDefaultAddress);
  EXPECT_EQ(c->MaxRetries, 2);
  // Zero means no deadline for a whole call; the 60 seconds checked below belong to the HTTP
  // client.
  EXPECT_EQ(c->Timeout.count(), 0);
  EXPECT_EQ(c->Limiter, nullptr);
  ASSERT_NE(c->HttpClient, nullptr);
  EXPECT_EQ(c->HttpClient->timeout, std::chrono::seconds(60));
  ASSERT_NE(c->HttpClient->transport->tls_client_config, nullptr);
  EXPECT_EQ(c->HttpClient->transport->tls_client_config->min_version,
            httpclient::TLSVersion::kTLS12);
  // Backoff and the redirect hook are assigned last in DefaultConfig, so finding both shows that
  // it ran to its end.
  EXPECT_TRUE(c->Backoff);
  EXPECT_TRUE(c->HttpClient->check_redirect);
}

// Each row sets one variable. Rows that expect success carry a check on the resulting
// configuration; rows that expect an error leave it null, and the loop does not call it for them.
TEST(ReadEnvironmentTest, Variables) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
    std::function<void(const Config&)> check;
    const char* error;  // "" = success; a prefix when ending in "*"
  } cases[] = {
      {"retries", "TARVO_MAX_RETRIES", "5",
       [](const Config& c) {
         // Repeated in each check because the thread-safety analysis treats a lambda as a function
         // of its own and does not carry over the assertion made in the loop.
         c.AssertUnshared();
         EXPECT_EQ(c.MaxRetries, 5);
       },
       ""},
      {"negative retries", "TARVO_MAX_RETRIES", "-1", nullptr, "\"-1\" is not an unsigned integer"},
      {"letter retries", "TARVO_MAX_RETRIES", "x", nullptr, "\"x\" is not an unsigned integer"},
      {"huge retries", "TARVO_MAX_RETRIES", "4294967296", nullptr,
       "\"4294967296\" is out of range for an unsigned 32-bit integer"},
      {"rate and burst", "TARVO_RATE_LIMIT", "10:20",
       [](const Config& c) {
         c.AssertUnshared();
         ASSERT_NE(c.Limiter, nullptr);
         EXPECT_EQ(c.Limiter->Limit(), 10);
         EXPECT_EQ(c.Limiter->Burst(), 20);
       },
       ""},
      {"rate only", "TARVO_RATE_LIMIT", "10",
       [](const Config& c) {
         c.AssertUnshared();
         ASSERT_NE(c.Limiter, nullptr);
         // Without a colon the one number serves as both rate and burst.
         EXPECT_EQ(c.Limiter->Burst(), 10);
       },
       ""},
      {"fractional rate", "TARVO_RATE_LIMIT", "0.5",
       [](const Config& c) {
         c.AssertUnshared();
         ASSERT_NE(c.Limiter, nullptr);
         EXPECT_EQ(c.Limiter->Limit(), 0.5);
         // The burst is the integer part of the rate, so 0.5 truncates to 0 while the rate keeps
         // its fraction.
         EXPECT_EQ(c.Limiter->Burst(), 0);
       },
       ""},
      {"rate word", "TARVO_RATE_LIMIT", "fast", nullptr,
       "TARVO_RATE_LIMIT was provided but incorrectly formatted"},
      {"timeout seconds", "TARVO_CLIENT_TIMEOUT", "30",
       [](const Config& c) {
         c.AssertUnshared();
         // A number without a unit counts as seconds.
         EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
       },
       ""},
      {"timeout minutes", "TARVO_CLIENT_TIMEOUT", "2m",
       [](const Config& c) {
         c.AssertUnshared();
         EXPECT_EQ(c.Timeout, std::chrono::minutes(2));
       },
       ""},
      {"timeout zero", "TARVO_CLIENT_TIMEOUT", "0",
       [](const Config& c) {
         c.AssertUnshared();
         // A zero duration is accepted without error but not applied, so the default of 0 is what
         // remains.
         EXPECT_EQ(c.Timeout.count(), 0);
       },
       ""},
      {"timeout days", "TARVO_CLIENT_TIMEOUT", "1d", nullptr,
       "could not parse \"TARVO_CLIENT_TIMEOUT\""},
      {"skip verify False", "TARVO_SKIP_VERIFY", "False",
       [](const Config& c) {
         c.AssertUnshared();
         // The capitalised word is parsed as false, and ConfigureTLS then leaves verification
         // switched on.
         EXPECT_FALSE(c.HttpClient->transport->tls_client_config->insecure_skip_verify);
       },
       ""},
      {"skip verify true", "TARVO_SKIP_VERIFY", "1",
       [](const Config& c) {
         c.AssertUnshared();
         EXPECT_TRUE(c.HttpClient->transport->tls_client_config->insecure_skip_verify);
       },
       ""},
      {"skip verify word", "TARVO_SKIP_VERIFY", "yes", nullptr,
       "could not parse TARVO_SKIP_VERIFY"},
      {"server name", "TARVO_TLS_SERVER_NAME", "tarvo.internal",
       [](const Config& c) {
         c.AssertUnshared();
         EXPECT_EQ(c.HttpClient->transport->tls_client_config->server_name, "tarvo.internal");
       },
       ""},
      {"address", "TARVO_ADDR", "http://10.0.0.1:1234",
       [](const Config& c) {
         c.AssertUnshared();
         EXPECT_EQ(c.Address, "http://10.0.0.1:1234");
       },
       ""},
      {"client cert without key", "TARVO_CLIENT_CERT", "/nonexistent.pem", nullptr,
       "both client cert and client key must be provided"},
      {"missing CA file", "TARVO_CACERT", "/nonexistent/ca.pem", nullptr,
       "Error loading CA File: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration and must outlast the NewClient call at the end of it, which reads
    // the same variable again.
    ScopedEnv env({{c.var, c.value}});
    auto config = DefaultConfig();
    config->AssertUnshared();
    if (std::string(c.error).empty()) {
      ASSERT_FALSE(config->Error) << config->Error.Text();
      c.check(*config);
      continue;
    }
    ASSERT_TRUE(config->Error);
    const std::string want = c.error;
    if (want.back() == '*') {
      // Drops the "*" and compares the rest as a prefix, leaving the tail of the message open.
      EXPECT_THAT(config->Error.Text(), StartsWith(want.substr(0, want.size() - 1)));
    } else {
      EXPECT_EQ(config->Error.Text(), want);
    }
    // A failed environment leaves the defaults in place.
    EXPECT_EQ(config->MaxRetries, 2);
    // NewClient fails here because it builds a default configuration of its own while the bad
    // variable is still set; it does not look at the Error of the one passed in. Both read the
    // same environment, so the two texts match.
    auto client = NewClient(config);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text(),
              "error encountered setting up default configuration: " + config->Error.Text());
  }
}

// Puts a limiter in by hand and applies the environment a second time. ReadEnvironment assigns the
// limiter even when no rate limit is given, so the old one must be gone.
TEST(ReadEnvironmentTest, UnsetRateLimitClearsTheLimiter) {
  ScopedEnv env;
  auto config = DefaultConfig();
  config->AssertUnshared();
  config->Limiter = std::make_shared<RateLimiter>(1, 1);
  // An error converts to true, so ASSERT_FALSE means success. ReadEnvironment can take the write
  // lock here because AssertUnshared did not really acquire it.
  ASSERT_FALSE(config->ReadEnvironment());
  EXPECT_EQ(config->Limiter, nullptr);
}

TEST(NewClientTest, AddressTokenAndNamespaceFromEnvironment) {
  ScopedEnv env({{"TARVO_ADDR", "http://127.0.0.1:1"},
                 {"TARVO_AGENT_ADDR", "http://127.0.0.1:2"},
                 {"TARVO_TOKEN", "env-token"},
                 {"TARVO_NAMESPACE", "ns1"}});
  auto client = NewClient(nullptr);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Both addresses are set with different ports, so port 2 shows that the agent address wins over
  // the plain one.
  EXPECT_EQ((*client)->Address(), "http://127.0.0.1:2");
  EXPECT_EQ((*client)->Token(), "env-token");
  auto headers = (*client)->Headers();
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->Get("X-Tarvo-Namespace"), "ns1");
  // Clone does not copy the token; NewClient reads it from the environment again, which is still
  // in scope here.
  auto clone = (*client)->Clone();
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ((*clone)->Token(), "env-token");
}

TEST(NewClientTest, BadAddressIsAURLError) {
  ScopedEnv env;
  auto config = DefaultConfig();
  config->AssertUnshared();
  // The bracket of the IPv6 literal is not closed, so URL parsing fails.
  config->Address = "http://[::1";
  auto client = NewClient(config);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(fault::ContainsType<urlutil::URLError>(client.error()));

  // Reuses the configuration from the failed attempt. NewClient holds its write lock while it
  // parses, so a second call can succeed only if the error return released that lock.
  config->Address = "http://127.0.0.1:1";
  client = NewClient(config);
  ASSERT_TRUE(client.ok());
  fault::Error err = (*client)->SetAddress("http://[::1");
  EXPECT_THAT(err.Text(), StartsWith("failed to set address: "));
  // SetAddress wraps the parse error in a message of its own, so this also shows that the type is
  // found through the wrapping.
  EXPECT_TRUE(fault::ContainsType<urlutil::URLError>(err));
  // The address is replaced only after a successful parse, so the earlier one survives.
  EXPECT_EQ((*client)->Address(), "http://127.0.0.1:1");
}

TEST(ClientStateTest, SettersAndCopies) {
  ScopedEnv env;
  auto client = NewClient(nullptr).value();
  // A header table first appears when a namespace or headers are set, so a client made without
  // either has none.
  EXPECT_FALSE(client->Headers().has_value());
  client->SetToken("t");
  EXPECT_EQ(client->Token(), "t");
  client->ClearToken();
  EXPECT_EQ(client->Token(), "");
  client->SetNamespace("a");
  auto copy = client->Headers();
  // Changes the returned copy; the next line shows that the client's own table did not follow.
  copy->Set("X-Other", "1");
  EXPECT_FALSE(client->Headers()->Has("X-Other"));
  client->SetMaxRetries(7);
  client->SetClientTimeout(std::chrono::seconds(3));
  client->SetOutputCurlString(true);
  client->SetLimiter(5, 2);
  EXPECT_TRUE(client->OutputCurlString());
  const std::shared_ptr<Config> config = client->config();
  {
    // The client shares this configuration, so the test takes the real lock instead of asserting
    // it is unshared. The block ends before Clone, which takes the same lock itself.
    locks::ReaderLock lock(config->modifyLock);
    EXPECT_EQ(config->MaxRetries, 7);
    EXPECT_EQ(config->Limiter->Burst(), 2);
  }
  auto clone = client->Clone().value();
  {
    const std::shared_ptr<Config> cloned = clone->config();
    locks::ReaderLock lock(config->modifyLock);
    locks::ReaderLock cloned_lock(cloned->modifyLock);
    EXPECT_EQ(cloned->MaxRetries, 7);
    EXPECT_EQ(cloned->Timeout, std::chrono::seconds(3));
    // Comparing pointers shows that the clone shares the limiter and HTTP client objects and did
    // not get equal copies.
    EXPECT_EQ(cloned->Limiter, config->Limiter);
    EXPECT_EQ(cloned->HttpClient, config->HttpClient);
  }
  // The source has curl output switched on and a namespace header, so these two checks show that
  // Clone leaves both behind.
  EXPECT_FALSE(clone->OutputCurlString());
  EXPECT_FALSE(clone->Headers().has_value());
}

// HTTPS with CA files and directories and client certificates, against a server that requires
// a client certificate.
class TLSClientTest : public ::testing::Test {
 protected:
  // One CA signs both the server's and the client's certificate, while the second CA signs neither
  // and serves as the wrong trust root. ConfigureTLS takes paths, so the client side is written to
  // files; the server is given PEM text directly.
  void SetUp() override {
    ca_ = testutil::MakeCA("Test CA");
    server_cert_ = testutil::MakeLocalhostLeaf(ca_);
    client_cert_ = testutil::MakeLeaf(ca_, "client", {}, {}, /*client=*/true);
    other_ca_ = testutil::MakeCA("Other CA");
    ca_file_ = dir_.Write("ca.pem", ca_.cert_pem);
    client_cert_file_ = dir_.Write("client.pem", client_cert_.cert_pem);
    client_key_file_ = dir_.Write("client-key.pem", client_cert_.key_sec1_pem);
    other_ca_file_ = dir_.Write("other.pem", other_ca_.cert_pem);
  }

  // Returns null after recording a failure when the TLS settings are refused, because ASSERT
  // macros cannot be used in a function that returns a value. Callers must check for null.
  std::shared_ptr<Client> ClientFor(const httpclient::testing::Server& server,
                                    const TLSConfig& tls) {
    auto config = DefaultConfig();
    config->AssertUnshared();
    EXPECT_FALSE(config->Error);
    config->Address = server.URL();
    // With retries off, a failed handshake is reported at once instead of after back-off delays.
    config->MaxRetries = 0;
    if (auto err = config->ConfigureTLS(tls)) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    return NewClient(config).value();
  }

  // Declared first, so it is set up before the other members and before SetUp, and is destroyed
  // after them.
  ScopedEnv env_;
  testutil::TempDir dir_;
  testutil::KeyPair ca_, server_cert_, client_cert_, other_ca_;
  std::string ca_file_, client_cert_file_, client_key_file_, other_ca_file_;
};

TEST_F(TLSClientTest, CAFileDirectoryAndClientCertificate) {
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, R"({"data":{"ok":true}})"};
      }),
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{server_cert_.cert_pem, server_cert_.key_pem,
                                                 ca_.cert_pem, /*require_client_cert=*/true}});
  testutil::TempDir ca_dir;
  // The needed CA lies in a subdirectory beside an unrelated one at the top level, so the
  // directory row passes only if the search descends and loads more than the first file.
  ca_dir.Write("a/ca.pem", ca_.cert_pem);
  ca_dir.Write("b.pem", other_ca_.cert_pem);

  // The settings are positional: CA file, CA directory, client certificate, client key, server
  // name, insecure. The last two rows use the same wrong CA and differ only in the insecure flag,
  // which turns the failure into a success; the client certificate is still supplied because the
  // server demands one.
  struct Case {
    const char* name;
    TLSConfig tls;
    bool ok;
  } cases[] = {
      {"ca file and client cert", {ca_file_, "", client_cert_file_, client_key_file_}, true},
      {"ca dir and client cert", {"", ca_dir.path(), client_cert_file_, client_key_file_}, true},
      {"no client cert", {ca_file_, "", "", ""}, false},
      {"wrong ca", {other_ca_file_, "", client_cert_file_, client_key_file_}, false},
      {"insecure skips the server check",
       {other_ca_file_, "", client_cert_file_, client_key_file_, "", true},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each row, since ConfigureTLS does not clear settings left by an
    // earlier call, such as the insecure flag or a client certificate.
    auto client = ClientFor(server, c.tls);
    ASSERT_NE(client, nullptr);
    // A missing client certificate or wrong CA is no error in ConfigureTLS, so those rows fail
    // here, when the connection is made.
    auto secret = client->Logical()->Read("secret/x");
    EXPECT_EQ(secret.ok(), c.ok) << (secret.ok() ? "" : secret.error().Text());
    if (c.ok && secret.ok()) {
      ASSERT_TRUE(secret->has_value());
      EXPECT_EQ((*secret)->Data->at("ok"), jsonutil::Value::Bool(true));
    }
  }
}

TEST_F(TLSClientTest, ConfigureTLSErrors) {
  auto config = DefaultConfig();
  config->AssertUnshared();
  // Giving only half of the pair is refused before any file is opened.
  EXPECT_EQ(config->ConfigureTLS({"", "", client_cert_file_, ""}).Text(),
            "both client cert and client key must be provided");
  testutil::TempDir bad;
  // A file that is not PEM makes the whole directory load fail; it is not passed over because of
  // its name.
  bad.Write("README", "not a certificate");
  EXPECT_THAT(config->ConfigureTLS({"", bad.path()}).Text(),
              StartsWith("Error loading CA Path: Couldn't parse PEM in: "));
  // The same configuration accepts a valid pair after two failures, and the next line finds it in
  // the transport's own TLS settings, which are edited in place.
  EXPECT_FALSE(config->ConfigureTLS({"", "", client_cert_file_, client_key_file_}));
  EXPECT_TRUE(config->HttpClient->transport->tls_client_config->client_certificate.has_value());
}

TEST(UnixSocketTest, RequestsGoOverTheSocket) {
  ScopedEnv env;
  testutil::TempDir dir;
  const std::string socket = dir.path() + "/api.sock";
  httpclient::testing::Server server(
      httpclient::testing::Answer([](const httpclient::testing::Request&) {
        return httpclient::testing::Reply{200, {}, R"({"data":{"via":"socket"}})"};
      }),
      httpclient::testing::Options{.unix_path = socket});
  auto config = DefaultConfig();
  config->AssertUnshared();
  config->Address = "unix://" + socket;
  auto client = NewClient(config);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Request r = (*client)->NewRequest("GET", "/v1/sys/health");
  EXPECT_EQ(r.URL.scheme, "http");
  // The host field carries the socket path, as NewClient put it into the base URL.
  EXPECT_EQ(r.URL.host, socket);
  auto secret = (*client)->Logical()->Read("sys/health");
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ(*(*secret)->Data->at("via").AsString(), "socket");
  // NewRequest above only built a request, so the server has seen just the one from Read. Its
  // target shows that Read adds "/v1/" and that the socket path does not leak into the request
  // line.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/v1/sys/health");
}

}  // namespace
}  // namespace api
