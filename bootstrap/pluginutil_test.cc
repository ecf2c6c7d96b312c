#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "absl/strings/escaping.h"
#include "api/jsonutil/json.h"
#include "api/testing/test_env.h"
#include "bootstrap/env.h"
#include "bootstrap/jwt.h"
#include "bootstrap/tls.h"
#include "bootstrap/tls_material.h"
#include "httpclient/testing/test_server.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/temp_dir.h"

namespace pluginutil {
namespace {

using api::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Joins texts (instead of operator+ on literals, which trips a false warning of g++ 12).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string Compact(const std::string& payload, const std::string& header = R"({"alg":"ES256"})") {
  return absl::WebSafeBase64Escape(header) + "." + absl::WebSafeBase64Escape(payload) + "." +
         absl::WebSafeBase64Escape("not-a-signature");
}

TEST(JWTTest, SerializationsAndFailures) {
  const std::string payload = R"({"addr":"https://x:1","exp":1})";
  const std::string compact = Compact(payload);
  const std::string json_general =
      R"({"payload":")" + absl::WebSafeBase64Escape(payload) + R"(","signatures":[{"protected":")" +
      absl::WebSafeBase64Escape(R"({"alg":"ES256"})") + R"(","signature":"c2ln"}]})";
  const std::string json_flat =
      R"({"payload":")" + absl::WebSafeBase64Escape(payload) + R"(","protected":")" +
      absl::WebSafeBase64Escape(R"({"alg":"ES256"})") + R"(","signature":"c2ln"})";
  for (const std::string& token : {compact, Cat({" \n", compact, "\t"}), json_general, json_flat}) {
    SCOPED_TRACE(token);
    Claims claims = ParseUnverifiedClaims(token);
    ASSERT_FALSE(claims.parse_error) << claims.parse_error.Text();
    ASSERT_FALSE(claims.claims_error);
    EXPECT_EQ(*claims.object.Field("addr")->AsString(), "https://x:1");
  }
  struct Case {
    const char* name;
    std::string token;
    bool claims_stage;
  } bad[] = {
      {"empty", "", false},
      {"two parts", "a.b", false},
      {"four parts", "a.b.c.d", false},
      {"header not base64url", Cat({"a$b.", absl::WebSafeBase64Escape(payload), ".c2ln"}), false},
      {"header not json",
       Cat({absl::WebSafeBase64Escape("nope"), ".", absl::WebSafeBase64Escape(payload), ".c2ln"}),
       false},
      {"json without payload", R"({"signature":"c2ln","protected":"e30"})", false},
      {"payload not an object", Compact("[1]"), true},
      {"payload not json", Compact("addr"), true},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Claims claims = ParseUnverifiedClaims(c.token);
    EXPECT_EQ(static_cast<bool>(claims.parse_error), !c.claims_stage);
    EXPECT_EQ(static_cast<bool>(claims.claims_error), c.claims_stage);
  }
}

// A self-signed certificate like the one handed to a plugin: its own CA, good for both ends.
testutil::KeyPair PluginCert() {
  auto made = testutil::MakeCert({.common_name = "plugin.local",
                                  .dns_names = {"localhost", "plugin.local"},
                                  .ip_addresses = {"127.0.0.1"},
                                  .is_ca = true,
                                  .server_auth = true,
                                  .client_auth = true});
  EXPECT_TRUE(made.ok()) << made.error().Text();
  return made.ok() ? *made : testutil::KeyPair{};
}

class TLSMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin_ = PluginCert(); }
  jsonutil::Object Data(const std::string& cert_der, const std::string& key_der) {
    return {{"ServerCert", jsonutil::Value::String(absl::Base64Escape(cert_der))},
            {"ServerKey", jsonutil::Value::String(absl::Base64Escape(key_der))}};
  }
  testutil::KeyPair plugin_;
};

TEST_F(TLSMaterialTest, BuildsTheChannelConfiguration) {
  jsonutil::Object data = Data(plugin_.cert_der, plugin_.key_sec1_der);
  auto config = TLSConfigFromSecretData(&data);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->cert_chain_pem, plugin_.cert_pem);
  EXPECT_EQ(config->root_ca_pem, plugin_.cert_pem);
  EXPECT_EQ(config->client_ca_pem, plugin_.cert_pem);
  EXPECT_THAT(config->private_key_pem, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(config->require_and_verify_client_cert);
  EXPECT_EQ(config->min_version, plugin::TLSVersion::kTLS12);
  EXPECT_EQ(config->server_name, "plugin.local");
}

TEST_F(TLSMaterialTest, Failures) {
  const std::string rsa = testutil::MakeRSAKeyDER();
  struct Case {
    const char* name;
    jsonutil::Object data;
    std::string want;
  } cases[] = {
      {"cert is a number",
       {{"ServerCert", jsonutil::Value::Number("42")}},
       "error unmarshalling certificate"},
      {"no key",
       {{"ServerCert", jsonutil::Value::String(absl::Base64Escape(plugin_.cert_der))}},
       "error unmarshalling certificate"},
      {"cert not base64",
       {{"ServerCert", jsonutil::Value::String("***")}},
       "error parsing certificate: invalid base64 at byte 0"},
      {"cert not der", Data("garbage", plugin_.key_sec1_der),
       "error parsing certificate: malformed X.509 certificate"},
      {"cert with trailing bytes", Data(plugin_.cert_der + "x", plugin_.key_sec1_der),
       "error parsing certificate: trailing data after the X.509 certificate"},
      {"key not base64",
       {{"ServerCert", jsonutil::Value::String(absl::Base64Escape(plugin_.cert_der))},
        {"ServerKey", jsonutil::Value::String("AAAA=")}},
       "error parsing certificate: invalid base64 at byte 4"},
      {"pkcs8 key", Data(plugin_.cert_der, plugin_.key_pkcs8_der),
       "error parsing certificate: not an EC private key in SEC 1 form: the key is in PKCS #8 "
       "form"},
      {"rsa key", Data(plugin_.cert_der, rsa),
       "error parsing certificate: not an EC private key in SEC 1 form: the key is an RSA key in "
       "PKCS #1 form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = TLSConfigFromSecretData(&c.data);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Text(), c.want);
  }
  EXPECT_EQ(TLSConfigFromSecretData(nullptr).error().Text(), "error unmarshalling certificate");
}

TEST(MetadataModeTest, OnlyExactlyTrue) {
  struct Case {
    const char* value;
    bool provider;
  } cases[] = {{"true", false}, {"TRUE", true}, {"1", true}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv env;
    if (c.value) env.Set(PluginMetadataModeEnv, c.value);
    EXPECT_EQ(static_cast<bool>(TarvoPluginTLSProvider(std::nullopt)), c.provider);
  }
}

// ---- The bootstrap end to end -------------------------------------------------------------

SSL_CTX* ServerContext(const plugin::TLSConfig& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(
      ctx, c.min_version == plugin::TLSVersion::kTLS12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  BIO* b = BIO_new_mem_buf(c.cert_chain_pem.data(), static_cast<int>(c.cert_chain_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(c.private_key_pem.data(), static_cast<int>(c.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  b = BIO_new_mem_buf(c.client_ca_pem.data(), static_cast<int>(c.client_ca_pem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  if (c.require_and_verify_client_cert) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// Runs one handshake over a socket pair: the server from `config`, the client as configured by
// `setup`. True when both ends complete it.
bool Handshake(const plugin::TLSConfig& config, const std::function<void(SSL_CTX*)>& setup) {
  signal(SIGPIPE, SIG_IGN);  // a refused peer's end closes under the other's writes
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SSL_CTX* sctx = ServerContext(config);
  bool server_ok = false;
  std::thread server([&] {
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fds[0]);
    server_ok = SSL_accept(ssl) == 1;
    if (server_ok) {
      char byte;
      server_ok = SSL_read(ssl, &byte, 1) == 1;  // TLS 1.3 reports a refused client cert here
    }
    SSL_free(ssl);
    shutdown(fds[0], SHUT_RDWR);
  });
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  setup(cctx);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fds[1]);
  bool client_ok = SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1;
  char byte;
  (void)SSL_read(ssl, &byte, 1);
  SSL_free(ssl);
  shutdown(fds[1], SHUT_RDWR);
  server.join();
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  close(fds[0]);
  close(fds[1]);
  ERR_clear_error();
  return client_ok && server_ok;
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ca_ = testutil::MakeCA("API CA");
    api_server_ = testutil::MakeLocalhostLeaf(api_ca_);
    plugin_ = PluginCert();
    api_ca_file_ = dir_.Write("api-ca.pem", api_ca_.cert_pem);
    server_ = std::make_unique<httpclient::testing::Server>(
        httpclient::testing::Answer(
            [this](const httpclient::testing::Request&) { return answer_; }),
        httpclient::testing::Options{
            .tls = httpclient::testing::TLSOptions{api_server_.cert_pem, api_server_.key_pem}});
    answer_.body = R"({"data":{"ServerCert":")" + absl::Base64Escape(plugin_.cert_der) +
                   R"(","ServerKey":")" + absl::Base64Escape(plugin_.key_sec1_der) + R"("}})";
  }
  std::string Token(const std::string& addr_json) {
    return Compact(R"({"addr":)" + addr_json + R"(,"exp":4102444800})");
  }
  api::TLSConfig APITLS() const {
    api::TLSConfig t;
    t.CACert = api_ca_file_;
    return t;
  }

  ScopedEnv env_;
  testutil::TempDir dir_;
  testutil::KeyPair api_ca_, api_server_, plugin_;
  std::string api_ca_file_;
  httpclient::testing::Reply answer_;
  std::unique_ptr<httpclient::testing::Server> server_;
};

// Whether libcurl is mapped into this process.
bool LibCurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// Given a place to leave it, the provider keeps libcurl loaded until its caller lets it go (the
// plugin does so once its handshake line is written).
TEST_F(BootstrapTest, AKeptLibraryGoesWhenItsCallerLetsItGo) {
  env_.Set(PluginUnwrapTokenEnv, Token(Cat({"\"", server_->URL(), "\""})));
  auto library = std::make_shared<std::shared_ptr<const void>>();
  auto provider = TarvoPluginTLSProvider(APITLS(), library);
  ASSERT_TRUE(provider);
  auto config = provider();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_TRUE(*library);
  EXPECT_TRUE(LibCurlMapped());
  library->reset();
  EXPECT_FALSE(LibCurlMapped()) << "libcurl stays loaded after its hold went";
}

TEST_F(BootstrapTest, FromTokenToAChannelThatRefusesOutsiders) {
  const std::string token = Token(Cat({"\"", server_->URL(), "\""}));
  env_.Set(PluginUnwrapTokenEnv, token);
  env_.Set("TARVO_ADDR", "https://127.0.0.1:1");  // the token's address wins
  auto provider = TarvoPluginTLSProvider(APITLS());
  ASSERT_TRUE(provider);
  auto config = provider();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->server_name, "plugin.local");
  EXPECT_FALSE(LibCurlMapped()) << "libcurl stays loaded after the unwrap";

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/v1/sys/wrapping/unwrap");
  EXPECT_EQ(requests[0].header.Get("X-Tarvo-Token"), token);
  EXPECT_EQ(requests[0].body, "null");

  const plugin::TLSConfig& c = *config;
  // The peer's certificate and key files (the key in SEC 1 form).
  auto present = [&](SSL_CTX* ctx, const testutil::KeyPair& peer, const std::string& name) {
    const std::string cert_file = dir_.Write(name + ".pem", peer.cert_pem);
    const std::string key_file = dir_.Write(name + "-key.pem", peer.key_sec1_pem);
    SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
  };
  auto trust_and_present = [&](SSL_CTX* ctx, bool present_cert) {
    BIO* b = BIO_new_mem_buf(c.root_ca_pem.data(), static_cast<int>(c.root_ca_pem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (present_cert) present(ctx, plugin_, "plugin");
  };
  EXPECT_TRUE(Handshake(c, [&](SSL_CTX* ctx) { trust_and_present(ctx, true); }));
  EXPECT_FALSE(Handshake(c, [&](SSL_CTX* ctx) { trust_and_present(ctx, false); }));
  EXPECT_FALSE(Handshake(c, [&](SSL_CTX* ctx) {
    trust_and_present(ctx, true);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }));
  // A peer with another certificate is refused too.
  testutil::KeyPair stranger = PluginCert();
  EXPECT_FALSE(Handshake(c, [&](SSL_CTX* ctx) {
    trust_and_present(ctx, false);
    present(ctx, stranger, "stranger");
  }));
}

TEST_F(BootstrapTest, Failures) {
  const std::string good = Token(Cat({"\"", server_->URL(), "\""}));
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<api::TLSConfig> tls;
    httpclient::testing::Reply answer;
    std::string want;  // prefix when ending in "*"
  } cases[] = {
      {"token unset", std::nullopt, APITLS(), answer_, "error parsing wrapping token: *"},
      {"not a jwt", "garbage", APITLS(), answer_, "error parsing wrapping token: *"},
      {"payload not object", Compact("[]"), APITLS(), answer_,
       "error parsing claims from wrapping token: *"},
      {"no addr", Compact(R"({"sub":"x"})"), APITLS(), answer_, "could not validate addr claim"},
      {"addr number", Token("42"), APITLS(), answer_, "could not parse addr claim"},
      {"addr empty", Token("\"\""), APITLS(), answer_, "no tarvo api_addr found"},
      {"addr not url", Token("\"http://[::1\""), APITLS(), answer_,
       "error parsing the tarvo api_addr: *"},
      {"cert without key", good, api::TLSConfig{"", "", api_ca_file_, ""}, answer_,
       "error configuring api client both client cert and client key must be provided"},
      {"server refuses",
       good,
       APITLS(),
       {400, {}, R"({"errors":["bad token"]})"},
       "error during token unwrap request: Error making API request.*"},
      {"nothing unwrapped",
       good,
       APITLS(),
       {200, {}, ""},
       "error during token unwrap request: secret is nil"},
      {"no data",
       good,
       APITLS(),
       {200, {}, R"({"request_id":"r"})"},
       "error unmarshalling certificate"},
      {"untrusted api server", good, std::nullopt, answer_, "error during token unwrap request: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"TARVO_MAX_RETRIES", "0"}});
    if (c.token) env.Set(PluginUnwrapTokenEnv, *c.token);
    answer_ = c.answer;
    auto provider = TarvoPluginTLSProvider(c.tls);
    ASSERT_TRUE(provider);
    auto config = provider();
    ASSERT_FALSE(config.ok());
    const std::string text = config.error().Text();
    if (c.want.back() == '*') {
      EXPECT_THAT(text, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(text, c.want);
    }
    if (c.token && c.token->size() > 8) {
      EXPECT_THAT(text, Not(HasSubstr(*c.token)));
    }
  }
}

}  // namespace
}  // namespace pluginutil
