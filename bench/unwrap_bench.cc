// One unwrap round trip through the API client against a loopback HTTPS server, beside the
// same request made by the curl command-line tool (the floor: a fresh process and connection
// each time). The server closes every connection, so both pay for a TLS handshake per request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "api/client.h"
#include "api/logical.h"
#include "httpclient/testing/test_server.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/temp_dir.h"

namespace {

struct Fixture {
  testutil::TempDir dir;
  testutil::KeyPair ca = testutil::MakeCA("Bench CA");
  testutil::KeyPair server_cert = testutil::MakeLocalhostLeaf(ca);
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
  httpclient::testing::Server server{
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.CloseAfter();
        w.Respond(200, R"({"request_id":"r","data":{"ServerCert":"Y2VydA==","ServerKey":"a2V5"}})",
                  ContentTypeJSON());
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{server_cert.cert_pem, server_cert.key_pem}}};

  static httpclient::Header ContentTypeJSON() {
    httpclient::Header h;
    h.Set("Content-Type", "application/json");
    return h;
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();  // lives for the whole run
  return *f;
}

void BM_UnwrapAPIClient(benchmark::State& state) {
  Fixture& f = Get();
  auto config = api::DefaultConfig();
  config->AssertUnshared();
  config->Address = f.server.URL();
  config->MaxRetries = 0;
  if (auto err = config->ConfigureTLS({f.ca_file})) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto client = api::NewClient(config).value();
  for (auto _ : state) {
    auto secret = client->Logical()->Unwrap("bench-wrapping-token");
    if (!secret.ok() || !secret->has_value()) {
      state.SkipWithError("unwrap failed");
      return;
    }
  }
}
BENCHMARK(BM_UnwrapAPIClient)->Unit(benchmark::kMicrosecond);

void BM_UnwrapCurlTool(benchmark::State& state) {
  Fixture& f = Get();
  const std::string cmd = "curl -sS --fail -o /dev/null --cacert " + f.ca_file +
                          " -X PUT -H 'X-Tarvo-Token: bench-wrapping-token' --data null " +
                          f.server.URL() + "/v1/sys/wrapping/unwrap";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}
BENCHMARK(BM_UnwrapCurlTool)->Unit(benchmark::kMicrosecond);

}  // namespace
