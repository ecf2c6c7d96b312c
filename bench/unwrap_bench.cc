// One unwrap round trip through the API client against a loopback HTTPS server, beside the
// same request made by the curl command-line tool (the floor: a fresh process and connection
// each time). The server closes every connection, so both pay for a TLS handshake per request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "api/client.h"
#include "api/logical.h"
#include "api/testing/certs.h"
#include "api/testing/test_server.h"

namespace {

struct Fixture {
  apitest::TempDir dir;
  apitest::KeyPair ca = apitest::MakeCert(dir, "ca", "Bench CA");
  apitest::KeyPair server_cert = apitest::MakeCert(dir, "server", "localhost", &ca, false);
  apitest::TestServer server{
      [](const apitest::RecordedRequest&) {
        return apitest::TestResponse{
            200,
            {{"Content-Type", "application/json"}},
            R"({"request_id":"r","data":{"ServerCert":"Y2VydA==","ServerKey":"a2V5"}})"};
      },
      apitest::ServerTLS{server_cert.cert_pem, server_cert.key_pem, ""}};
};

Fixture& Get() {
  static Fixture* f = new Fixture();  // lives for the whole run
  return *f;
}

void BM_UnwrapAPIClient(benchmark::State& state) {
  Fixture& f = Get();
  auto config = api::DefaultConfig();
  config->Address = f.server.URL();
  config->MaxRetries = 0;
  if (auto err = config->ConfigureTLS({f.ca.cert_file})) {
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
  const std::string cmd = "curl -sS --fail -o /dev/null --cacert " + f.ca.cert_file +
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
