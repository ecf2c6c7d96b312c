// The framework's test plugin program. TEST_PLUGIN_MODE selects a variant:
//   (empty)   versions 3 and 4 of the Echo plugin, no TLS
//   tls       the same with mutual TLS from TEST_TLS_CERT, TEST_TLS_KEY, TEST_TLS_CLIENT_CA
//   tls_fail  a TLS provider that fails
//   tls_grpc  a TLS provider that fails, saying whether gRPC was initialised when it ran
//   stderr    a few raw lines on standard error before serving
//   flood     hostile standard-error lines: one nested 30,000 deep, one of 1 MiB, then a normal one
//   netrpc    a plugin set without gRPC support (served over net/rpc, which this program
//             offers too)
//   nocookie  a configuration without a cookie value
//   ignore_term  SIGTERM stays blocked in every thread: asking the plugin to stop does nothing
#include <grpc/grpc.h>
#include <signal.h>

#include <cstdlib>

#include "echo_plugin.h"
#include "helper/iox/writer.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/netrpc/plugin.h"
#include "pluginframework/server.h"
#include "pluginframework/testing/testing_tls.h"

namespace {

const char kCookieKey[] = "TEST_PLUGIN_COOKIE";
const char kCookieValue[] = "0f4ad1a5-7c2e-4b8e-9d51-3a6f0c2b9e77";

}  // namespace

int main() {
  const char* mode_env = std::getenv("TEST_PLUGIN_MODE");
  std::string mode = mode_env ? mode_env : "";

  plugin::ServeConfig config;
  config.ProtocolVersion = 4;
  config.MagicCookieKey = kCookieKey;
  config.MagicCookieValue = mode == "nocookie" ? "" : kCookieValue;
  config.servers = {{plugin::kProtocolGRPC, plugin::GRPCProtocolServer()},
                    {plugin::kProtocolNetRPC, plugin::NetRPCProtocolServer()}};
  config.VersionedPlugins.emplace();
  if (mode == "netrpc") {
    (*config.VersionedPlugins)[4]["echo"] = std::make_shared<plugintest::NoGRPCPlugin>();
  } else {
    (*config.VersionedPlugins)[3]["echo"] = std::make_shared<plugintest::EchoPlugin>();
    (*config.VersionedPlugins)[4]["echo"] = std::make_shared<plugintest::EchoPlugin>();
  }
  if (mode == "tls") {
    config.TLSProvider = plugintest::TLSFromEnvironment();
  } else if (mode == "tls_fail") {
    config.TLSProvider = []() -> fault::Result<std::optional<plugin::TLSConfig>> {
      return fault::New("test tls provider failure");
    };
  } else if (mode == "tls_grpc") {
    config.TLSProvider = []() -> fault::Result<std::optional<plugin::TLSConfig>> {
      return fault::New(grpc_is_initialized() ? "gRPC initialised" : "gRPC not initialised");
    };
  } else if (mode == "stderr") {
    auto err = iox::Stderr();
    (void)err->Write(
        "{\"@level\":\"info\",\"@message\":\"hello from plugin\","
        "\"@timestamp\":\"2024-05-06T07:08:09.123456+02:00\",\"k\":\"v\",\"n\":3}\n");
    (void)err->Write("a plain line\n");
    (void)err->Write(
        "{\"@level\":\"all\",\"@message\":\"no level\","
        "\"@timestamp\":\"2024-05-06T07:08:09.123456Z\"}\n");
    (void)err->Write(
        "{\"@level\":\"warn\",\"@message\":\"careful\","
        "\"@timestamp\":\"2024-05-06T07:08:09.123456Z\"}\n");
  }
  if (mode == "after_handshake") {
    config.after_handshake = [] { (void)iox::Stderr()->Write("after the handshake line\n"); };
  }
  if (mode == "flood") {
    auto err = iox::Stderr();
    const std::string deep =
        "{\"@level\":\"info\",\"@message\":\"deep\",\"x\":" + std::string(30000, '[') +
        std::string(30000, ']') + "}\n";
    (void)err->Write(deep);
    (void)err->Write(std::string(1 << 20, 'z'));
    (void)err->Write(
        "\n{\"@level\":\"info\",\"@message\":\"after the flood\","
        "\"@timestamp\":\"2024-05-06T07:08:09.123456Z\"}\n");
  }
  if (mode == "ignore_term") {
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
  return plugin::Serve(config) ? 1 : 0;
}
