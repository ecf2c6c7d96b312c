/*
 * Builds a deferred provider that reads a wrapping token from the environment, takes the server
 * address from its claims, unwraps it there and converts the secret into TLS settings. Each step
 * returns its own wrapped error, so no request is made until the token's address has been checked.
 */
#include "bootstrap/tls.h"

#include <cstdlib>

#include "api/logical.h"
#include "bootstrap/env.h"
#include "bootstrap/jwt.h"
#include "bootstrap/tls_material.h"
#include "helper/urlutil/url.h"
#include "httpclient/http.h"

namespace pluginutil {

namespace {

fault::Result<plugin::TLSConfig> Provide(const std::optional<api::TLSConfig>& apiTLSConfig,
                                         const LibraryHold& keep_library) {
  // Read on each provider call, not when the provider is built; an unset variable becomes an empty
  // token that goes on to the claims parser.
  const char* env = std::getenv(PluginUnwrapTokenEnv);
  const std::string unwrap_token = env ? env : "";

  Claims claims = ParseUnverifiedClaims(unwrap_token);
  if (claims.parse_error) {
    return fault::Wrapf("error parsing wrapping token: {{err}}", claims.parse_error);
  }
  if (claims.claims_error) {
    return fault::Wrapf("error parsing claims from wrapping token: {{err}}", claims.claims_error);
  }
  // The dereference relies on both error checks above having passed.
  const jsonutil::Object& object = *claims.object.AsObject();
  auto it = object.find("addr");
  if (it == object.end()) return fault::New("could not validate addr claim");
  const std::string* addr = it->second.AsString();
  if (addr == nullptr) return fault::New("could not parse addr claim");
  if (addr->empty()) return fault::New("no tarvo api_addr found");
  // The parse only checks the address; the client receives the original text.
  if (auto parsed = urlutil::Parse(*addr); !parsed.ok()) {
    return fault::Wrapf("error parsing the tarvo api_addr: {{err}}", parsed.error());
  }

  // libcurl is loaded for this request only: the hold outlives the client (declared first), and
  // once the certificate is unwrapped, dropping both unloads the library (or, with
  // `keep_library`, dropping the client and later the caller's hold).
  auto curl = httpclient::HoldLibCurl();
  if (!curl.ok())
    return fault::Wrapf("error preparing the token unwrap request: {{err}}", curl.error());
  std::shared_ptr<api::Config> config = api::DefaultConfig();
  config->AssertUnshared();
  config->Address = *addr;
  // Without flag settings, the default configuration stays as it is.
  if (apiTLSConfig) {
    if (auto err = config->ConfigureTLS(*apiTLSConfig)) {
      return fault::Wrapf("error configuring api client {{err}}", err);
    }
  }
  auto client = api::NewClient(config);
  if (!client.ok())
    return fault::Wrapf("error during api client creation: {{err}}", client.error());

  auto secret = (*client)->Logical()->Unwrap(unwrap_token);
  if (!secret.ok()) {
    return fault::Wrapf("error during token unwrap request: {{err}}", secret.error());
  }
  if (!secret->has_value()) {
    return fault::New("error during token unwrap request: secret is nil");
  }
  // Reached only after a successful unwrap, so earlier failures leave the caller's slot untouched;
  // a failed conversion below still fills it.
  if (keep_library) *keep_library = *curl;
  const auto& data = (*secret)->Data;
  return TLSConfigFromSecretData(data ? &*data : nullptr);
}

}  // namespace

TLSProviderFunc TarvoPluginTLSProvider(std::optional<api::TLSConfig> apiTLSConfig,
                                       LibraryHold keep_library) {
  // Decided once, at build time. Callers must test the result, since calling an empty
  // std::function throws.
  if (InMetadataMode()) return {};
  // Captured by value, so the provider can outlive this call's arguments; its copies share one
  // library slot.
  return [apiTLSConfig = std::move(apiTLSConfig), keep_library = std::move(keep_library)]() {
    return Provide(apiTLSConfig, keep_library);
  };
}

}  // namespace pluginutil
