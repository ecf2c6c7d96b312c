// The host tool's unwrap endpoint against the plugin's own TLS provider, in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bootstrap/tls.h"
#include "tools/host/identity.h"
#include "tools/host/unwrap_server.h"

namespace host {
namespace {

using ::testing::HasSubstr;

// Gives each test its own unwrap server and sets the environment through which the plugin's TLS
// provider finds its token and the CA to trust. Tests then call Bootstrap to play the plugin's
// side.
class UnwrapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto https = MakeIdentity(Curve::kP256, "localhost");
    auto channel = MakeIdentity(Curve::kP521, "localhost");
    ASSERT_TRUE(https.ok() && channel.ok());
    // Kept so that a test can compare the unwrapped trust root with the certificate given to the
    // server.
    channel_ = *channel;
    auto s = UnwrapServer::Start(*https, *channel);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    ca_file_ = std::filesystem::temp_directory_path() /
               ("host-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Bootstrap needs it.
    std::ofstream(ca_file_) << server_->TLSCertPEM();
    ASSERT_EQ(::setenv("TARVO_CACERT", ca_file_.c_str(), 1), 0);
    // Cleared so that settings inherited from the caller's shell cannot change the outcome.
    ASSERT_EQ(::unsetenv("TARVO_PLUGIN_METADATA_MODE"), 0);
    ASSERT_EQ(::unsetenv("TARVO_TOKEN"), 0);
  }
  void TearDown() override { std::filesystem::remove(ca_file_); }

  // Makes a new provider for each call, after setting the token, so two calls with one token are
  // two separate attempts.
  fault::Result<plugin::TLSConfig> Bootstrap(const std::string& token) {
    EXPECT_EQ(::setenv("TARVO_UNWRAP_TOKEN", token.c_str(), 1), 0);
    auto provider = pluginutil::TarvoPluginTLSProvider(std::nullopt);
    EXPECT_TRUE(provider);
    return provider();
  }

  Identity channel_;
  std::unique_ptr<UnwrapServer> server_;
  std::filesystem::path ca_file_;
};

TEST_F(UnwrapServerTest, ATokenUnwrapsOnceIntoTheChannelIdentity) {
  auto token = server_->IssueToken();
  ASSERT_TRUE(token.ok());
  auto tls = Bootstrap(*token);
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  EXPECT_EQ(tls->server_name, "localhost");
  EXPECT_EQ(tls->root_ca_pem, channel_.cert_pem);
  EXPECT_TRUE(tls->require_and_verify_client_cert);

  // The same token again is refused, as the server refuses a used wrapping token.
  auto again = Bootstrap(*token);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Text(), HasSubstr("wrapping token is not valid or does not exist"));
  // The error may end up in a log, so it must not repeat the token.
  EXPECT_THAT(again.error().Text(), ::testing::Not(HasSubstr(*token)));
  // Two entries show that the second attempt also reached the server and was refused there.
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"PUT /v1/sys/wrapping/unwrap -> 200",
                                                           "PUT /v1/sys/wrapping/unwrap -> 400"}));
}

TEST_F(UnwrapServerTest, ATokenItDidNotIssueIsRefused) {
  // Well-formed, naming this server, but signed by someone else and never issued here.
  auto other = MakeIdentity(Curve::kP256, "other");
  ASSERT_TRUE(other.ok());
  // The 60 seconds keep the token unexpired, so its age cannot be the reason for the refusal.
  auto forged = MakeWrappingToken(*other, server_->Address(), "forged", 60);
  ASSERT_TRUE(forged.ok());
  auto tls = Bootstrap(*forged);
  ASSERT_FALSE(tls.ok());
  EXPECT_THAT(tls.error().Text(), HasSubstr("error during token unwrap request: "));
}

}  // namespace
}  // namespace host
