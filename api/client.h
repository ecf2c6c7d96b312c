// The Tarvo server's HTTP API client: configuration, TLS settings and the client itself.
//
// A `Config` is built once (`DefaultConfig`) and shared by the clients made from it; its HTTP
// client and transport are shared too, so `ConfigureTLS` on one configuration affects every
// client over that transport. Configure TLS before the first request: a transport reads its
// settings when a request starts.
//
// Locking: every field of `Config` is guarded by its `modifyLock`, every field of `Client` by
// the client's. When both are needed the client's lock is taken first; setters of configuration
// fields take the client's read lock, then the configuration's write lock. All operations of
// `Client` may be called from several threads; `Headers` returns a copy.
//
// Nothing here ever puts a token, a password or key material into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rate_limiter.h"
#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "helper/urlutil/url.h"
#include "httpclient/client.h"
#include "httpclient/header.h"
#include "httpclient/http.h"

namespace api {

using Duration = std::chrono::nanoseconds;

// The address used when neither the caller nor the environment gives one.
inline constexpr char kDefaultAddress[] = "https://127.0.0.1:8200";

inline constexpr char kEnvTarvoAddress[] = "TARVO_ADDR";
inline constexpr char kEnvTarvoAgentAddr[] = "TARVO_AGENT_ADDR";
inline constexpr char kEnvTarvoCACert[] = "TARVO_CACERT";
inline constexpr char kEnvTarvoCAPath[] = "TARVO_CAPATH";
inline constexpr char kEnvTarvoClientCert[] = "TARVO_CLIENT_CERT";
inline constexpr char kEnvTarvoClientKey[] = "TARVO_CLIENT_KEY";
inline constexpr char kEnvTarvoClientTimeout[] = "TARVO_CLIENT_TIMEOUT";
inline constexpr char kEnvTarvoSkipVerify[] = "TARVO_SKIP_VERIFY";
inline constexpr char kEnvTarvoNamespace[] = "TARVO_NAMESPACE";
inline constexpr char kEnvTarvoTLSServerName[] = "TARVO_TLS_SERVER_NAME";
inline constexpr char kEnvTarvoWrapTTL[] = "TARVO_WRAP_TTL";
inline constexpr char kEnvTarvoMaxRetries[] = "TARVO_MAX_RETRIES";
inline constexpr char kEnvTarvoToken[] = "TARVO_TOKEN";
inline constexpr char kEnvRateLimit[] = "TARVO_RATE_LIMIT";

// "both client cert and client key must be provided"
extern const fault::Error ErrClientCertWithoutKey;

// TLS settings for reaching the server; every field is optional.
struct TLSConfig {
  std::string CACert;         // PEM file of trusted CA certificates
  std::string CAPath;         // directory of PEM files of trusted CA certificates
  std::string ClientCert;     // PEM file with the client certificate chain
  std::string ClientKey;      // PEM file with the client's private key
  std::string TLSServerName;  // name expected in the server's certificate
  bool Insecure = false;      // skip verification of the server's certificate
};

class Config {
 public:
  mutable locks::SharedMutex modifyLock;

  // Lets the code that fills in a configuration before any other thread can see it (one just
  // made, as DefaultConfig makes it) touch the fields without the lock. Checks nothing at run
  // time.
  void AssertUnshared() const ABSL_ASSERT_EXCLUSIVE_LOCK(modifyLock) {}

  std::string Address ABSL_GUARDED_BY(modifyLock);
  std::string AgentAddress ABSL_GUARDED_BY(modifyLock);  // used instead of Address when not empty
  std::shared_ptr<httpclient::HTTPClient> HttpClient ABSL_GUARDED_BY(modifyLock);
  int MaxRetries ABSL_GUARDED_BY(modifyLock) = 0;
  Duration Timeout ABSL_GUARDED_BY(modifyLock){0};  // deadline of a whole request call; 0 = none
  // What went wrong while DefaultConfig built this configuration.
  fault::Error Error ABSL_GUARDED_BY(modifyLock);
  httpclient::Backoff Backoff ABSL_GUARDED_BY(modifyLock);  // none = the linear jitter back-off
  std::shared_ptr<RateLimiter> Limiter ABSL_GUARDED_BY(modifyLock);
  bool OutputCurlString ABSL_GUARDED_BY(modifyLock) = false;

  // Applies the client's environment variables; the first bad value fails and changes nothing.
  fault::Error ReadEnvironment();
  // Applies TLS settings to the HTTP transport's TLS configuration, in place (no lock of its
  // own). A failure leaves the earlier steps' changes and skips the later ones.
  fault::Error ConfigureTLS(const TLSConfig& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(modifyLock);
};

// A configuration with the defaults and the environment applied. Never none; a failure while
// building it is kept in `Error`.
std::shared_ptr<Config> DefaultConfig();

// Decides the wrap TTL of a request from its operation and path.
using WrappingLookupFunc =
    std::function<std::string(const std::string& operation, const std::string& path)>;

struct Request;
class Response;
class Logical;

// What sending gives back: a response, an error, or both (the response's body then stays
// readable).
struct RawResult {
  std::shared_ptr<Response> response;
  fault::Error error;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Use NewClient.
  Client(urlutil::URL addr, std::shared_ptr<Config> config);

  std::shared_ptr<api::Logical> Logical();

  fault::Error SetAddress(std::string_view addr);
  std::string Address() const;
  void SetToken(std::string token);
  std::string Token() const;
  void ClearToken();
  void SetNamespace(std::string ns);
  void SetHeaders(std::shared_ptr<httpclient::Header> headers);
  std::optional<httpclient::Header> Headers() const;
  void SetWrappingLookupFunc(WrappingLookupFunc fn);
  WrappingLookupFunc CurrentWrappingLookupFunc() const;
  void SetMFACreds(std::vector<std::string> creds);
  void SetPolicyOverride(bool on);

  void SetLimiter(double rate, int burst);
  void SetMaxRetries(int retries);
  void SetClientTimeout(Duration timeout);
  void SetBackoff(httpclient::Backoff backoff);
  void SetOutputCurlString(bool on);
  bool OutputCurlString() const;

  // A new client over a configuration that copies Address, HttpClient (shared), MaxRetries,
  // Timeout, Backoff and Limiter; its token and namespace come from the environment.
  fault::Result<std::shared_ptr<Client>> Clone() const;

  // A request for `path` below the base address (never fails).
  Request NewRequest(std::string_view method, std::string_view path) const;
  RawResult RawRequest(Request& r);
  // Sends `r` with pacing, the configured deadline, retries and at most one redirect.
  RawResult RawRequestWithContext(const callctx::Context& ctx, Request& r);

  std::shared_ptr<Config> config() const;

 private:
  mutable locks::SharedMutex modifyLock_;
  urlutil::URL addr_ ABSL_GUARDED_BY(modifyLock_);
  std::shared_ptr<Config> config_;  // constant after construction
  std::string token_ ABSL_GUARDED_BY(modifyLock_);
  // Replaced, never changed: requests already built keep the table they took.
  std::shared_ptr<const httpclient::Header> headers_ ABSL_GUARDED_BY(modifyLock_);
  WrappingLookupFunc wrappingLookupFunc_ ABSL_GUARDED_BY(modifyLock_);
  std::vector<std::string> mfaCreds_ ABSL_GUARDED_BY(modifyLock_);
  bool policyOverride_ ABSL_GUARDED_BY(modifyLock_) = false;
};

// A client over `config` (none: a fresh default configuration).
fault::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<Config> config);

// Looks up DNS service records of `service`/`proto` at `name`; returns "target:port" of the
// first record by priority and weight, or nullopt when there is none or the lookup fails.
using SRVLookupFunc = std::function<std::optional<std::string>(
    const std::string& service, const std::string& proto, const std::string& name)>;
// Replaces the process's service-record lookup (tests); none restores the system resolver.
void SetSRVLookupForTesting(SRVLookupFunc fn);

}  // namespace api
