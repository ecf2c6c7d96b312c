/*
 * Builds client configurations and clients, and finds a service host through DNS. DefaultConfig
 * sets fixed defaults and then applies environment variables through ReadEnvironment, which parses
 * them first and passes the TLS part to ConfigureTLS. NewClient builds such a default too, uses it
 * to fill gaps in the caller's configuration, and turns the chosen address into the client's base
 * URL. Client setters then change either the client's own fields or, through ChangeConfig, the
 * configuration it may share with other clients. The lookup at the end asks a replaceable function
 * or the system resolver for "_http._tcp" records.
 */
#include "api/client.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "api/logical.h"
#include "api/request.h"
#include "helper/locks/locks.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"
#include "httpclient/ca_loader.h"
#include "httpclient/transport_defaults.h"

namespace api {

const fault::Error ErrClientCertWithoutKey =
    fault::New("both client cert and client key must be provided");

namespace {

// Unset and set-but-empty variables both come back as an empty string, so callers testing empty()
// treat them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A real number filling all of `s` (no leading white space), as a float parser would take it.
bool ParseReal(const std::string& s, double* out) {
  // strtod skips leading white space itself, so it has to be refused here. Empty text is refused
  // too, since the end pointer would equal the end of the string and pass as a full match.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for a failure.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Refuses trailing text such as "10x" and values too large for a double such as "1e999". The
  // words "inf" and "nan" do pass, which is why the caller deals with non-finite rates.
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  *out = v;
  return true;
}

// "rate:burst", else one real number whose integer part is the burst.
bool ParseRateLimit(const std::string& s, double* rate, int* burst) {
  // "10:20" gives rate 10 and burst 20. When either half is bad, control falls through to the
  // single-number parse, which fails as well because the whole text still contains the colon.
  if (const size_t colon = s.find(':'); colon != std::string::npos) {
    double r = 0;
    const std::string burst_text = s.substr(colon + 1);
    size_t digits = 0;
    while (digits < burst_text.size() &&
           (std::isdigit(static_cast<unsigned char>(burst_text[digits])) ||
            (digits == 0 && (burst_text[0] == '-' || burst_text[0] == '+')))) {
      ++digits;
    }
    // The scan above accepts one leading sign, so the last scanned character must be a digit;
    // otherwise a lone "-" would count as a number.
    if (ParseReal(s.substr(0, colon), &r) && digits > 0 &&
        std::isdigit(static_cast<unsigned char>(burst_text[digits - 1]))) {
      // strtoll saturates on overflow, so a burst too long for long long still falls outside the
      // int range and is refused.
      const long long b = std::strtoll(burst_text.substr(0, digits).c_str(), nullptr, 10);
      if (b >= INT_MIN && b <= INT_MAX) {
        *rate = r;
        *burst = static_cast<int>(b);
        return true;
      }
    }
  }
  double r = 0;
  if (!ParseReal(s, &r)) return false;
  *rate = r;
  // "0.5" gives burst 0 and "10.9" gives 10. The clamp comes before the cast because converting an
  // out-of-range double to int is undefined. Positive infinity becomes INT_MAX, while NaN and
  // negative infinity become 0.
  const double whole = std::trunc(r);
  *burst = std::isfinite(whole)
               ? static_cast<int>(std::clamp(whole, double{INT_MIN}, double{INT_MAX}))
               : (whole > 0 ? INT_MAX : 0);
  return true;
}

// Guards the override below; an empty override means the system resolver is used.
locks::Mutex srv_mu;
SRVLookupFunc srv_lookup_override ABSL_GUARDED_BY(srv_mu);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Config

std::shared_ptr<Config> DefaultConfig() {
  // The object is local until it is returned, so its fields are filled without the lock.
  // ReadEnvironment takes the real lock itself, which works because AssertUnshared acquires
  // nothing.
  auto config = std::make_shared<Config>();
  config->AssertUnshared();
  config->Address = kDefaultAddress;
  config->HttpClient = httpclient::DefaultPooledClient();
  config->MaxRetries = 2;
  // This limit belongs to the HTTP client and is separate from Config::Timeout, which stays 0
  // unless the environment sets it.
  config->HttpClient->timeout = std::chrono::seconds(60);

  auto& transport = config->HttpClient->transport;
  transport->tls_handshake_timeout = std::chrono::seconds(10);
  // Installed before ReadEnvironment runs, so that ConfigureTLS edits this object and keeps the
  // TLS 1.2 minimum instead of creating a bare one.
  auto tls = std::make_shared<httpclient::TLSClientConfig>();
  tls->min_version = httpclient::TLSVersion::kTLS12;
  transport->tls_client_config = tls;

  if (auto err = httpclient::ConfigureHTTP2(*transport)) {
    config->Error = err;
    return config;
  }
  // Returning here, or after the HTTP/2 step above, leaves check_redirect and Backoff unset, so
  // callers must look at Error before using the result.
  if (auto err = config->ReadEnvironment()) {
    config->Error = err;
    return config;
  }
  config->HttpClient->check_redirect = [](const httpclient::HTTPRequest&,
                                          const std::vector<httpclient::RequestPtr>&) {
    return httpclient::ErrUseLastResponse;
  };
  config->Backoff = httpclient::LinearJitterBackoff;
  return config;
}

// Values are parsed into locals without the lock, so a malformed number, duration or boolean
// returns before any field is touched. The write lock is taken for the second half, so the caller
// must not already hold it.
fault::Error Config::ReadEnvironment() {
  const std::string address = Getenv(kEnvTarvoAddress);
  const std::string agent_address = Getenv(kEnvTarvoAgentAddr);
  std::optional<int> max_retries;
  TLSConfig tls;
  std::shared_ptr<RateLimiter> limiter;
  std::optional<Duration> timeout;

  if (std::string v = Getenv(kEnvTarvoMaxRetries); !v.empty()) {
    auto n = parseutil::ParseUint32(v);
    if (!n.ok()) return n.error();
    // The parser accepts the full unsigned range; 3000000000 becomes 2147483647 here instead of
    // turning negative in the cast.
    max_retries = static_cast<int>(std::min<uint32_t>(*n, INT_MAX));
  }
  tls.CACert = Getenv(kEnvTarvoCACert);
  tls.CAPath = Getenv(kEnvTarvoCAPath);
  tls.ClientCert = Getenv(kEnvTarvoClientCert);
  tls.ClientKey = Getenv(kEnvTarvoClientKey);
  if (std::string v = Getenv(kEnvRateLimit); !v.empty()) {
    double rate = 0;
    int burst = 0;
    if (!ParseRateLimit(v, &rate, &burst)) {
      return fault::Errorf("%s was provided but incorrectly formatted", kEnvRateLimit);
    }
    limiter = std::make_shared<RateLimiter>(rate, burst);
  }
  if (std::string v = Getenv(kEnvTarvoClientTimeout); !v.empty()) {
    auto d = parseutil::ParseDurationSecond(parseutil::Value(v));
    if (!d.ok()) return fault::Errorf("could not parse %s", strutil::Quote(kEnvTarvoClientTimeout));
    // A duration of zero counts as not given, so it leaves an earlier Timeout in place.
    if (d->count() != 0) timeout = *d;
  }
  if (std::string v = Getenv(kEnvTarvoSkipVerify); !v.empty()) {
    auto b = parseutil::ParseBoolText(v);
    if (!b.ok()) return fault::New("could not parse TARVO_SKIP_VERIFY");
    tls.Insecure = *b;
  }
  tls.TLSServerName = Getenv(kEnvTarvoTLSServerName);

  locks::WriterLock lock(modifyLock);
  // Assigned even when null, so leaving the rate-limit variable unset removes a limiter set
  // earlier. Address, AgentAddress, MaxRetries and Timeout keep their old values when their
  // variables are empty.
  Limiter = limiter;
  // Loading certificates can still fail, so this comes before the address, retry and timeout
  // assignments, which are then skipped.
  if (auto err = ConfigureTLS(tls)) return err;
  if (!address.empty()) Address = address;
  if (!agent_address.empty()) AgentAddress = agent_address;
  if (max_retries) MaxRetries = *max_retries;
  if (timeout) Timeout = *timeout;
  return {};
}

fault::Error Config::ConfigureTLS(const TLSConfig& t) {
  // Borrows the HTTP client of a fresh default configuration. The recursion through DefaultConfig
  // and ReadEnvironment stops after one level, because that configuration already has its HTTP
  // client when it gets here.
  if (!HttpClient) {
    std::shared_ptr<Config> fresh = DefaultConfig();
    fresh->AssertUnshared();
    HttpClient = fresh->HttpClient;
  }
  if (!HttpClient->transport) return fault::New("api client has no HTTP transport");
  auto& transport = *HttpClient->transport;
  if (!transport.tls_client_config) {
    transport.tls_client_config = std::make_shared<httpclient::TLSClientConfig>();
  }
  // A reference into the shared transport, so each assignment below shows up for all holders of
  // that transport.
  httpclient::TLSClientConfig& tls = *transport.tls_client_config;

  // The pair is loaded into a local and stored only after the CA step has succeeded, so a bad CA
  // file leaves the earlier client certificate in use.
  std::optional<httpclient::Certificate> client_cert;
  if (!t.ClientCert.empty() && !t.ClientKey.empty()) {
    auto pair = httpclient::LoadX509KeyPair(t.ClientCert, t.ClientKey);
    if (!pair.ok()) return pair.error();
    client_cert = std::move(pair.value());
  } else if (!t.ClientCert.empty() || !t.ClientKey.empty()) {
    // Reached when exactly one of the two paths is given; with both empty, the client certificate
    // is left as it was.
    return ErrClientCertWithoutKey;
  }
  if (!t.CACert.empty() || !t.CAPath.empty()) {
    httpclient::CAConfig ca{t.CACert, t.CAPath};
    if (auto err = httpclient::ConfigureTLS(&tls, ca)) return err;
  }
  // This can switch verification off but not back on: passing Insecure as false keeps an earlier
  // true. An empty server name likewise keeps the earlier name.
  if (t.Insecure) tls.insecure_skip_verify = true;
  if (client_cert) tls.client_certificate = std::move(client_cert);
  if (!t.TLSServerName.empty()) tls.server_name = t.TLSServerName;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(urlutil::URL addr, std::shared_ptr<Config> config)
    : addr_(std::move(addr)), config_(std::move(config)) {}

fault::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<Config> c) {
  // Built even when the caller passes a configuration, because its HTTP client and transport fill
  // gaps below. A bad environment variable therefore makes this call fail whatever was passed in.
  std::shared_ptr<Config> def = DefaultConfig();
  def->AssertUnshared();
  if (def->Error) {
    return fault::Wrapf("error encountered setting up default configuration: {{err}}", def->Error);
  }
  if (!c) c = def;

  urlutil::URL u;
  {
    locks::WriterLock lock(c->modifyLock);
    // The gaps are filled in the caller's own configuration, so the caller sees the added client
    // or transport afterwards.
    if (!c->HttpClient) c->HttpClient = def->HttpClient;
    if (!c->HttpClient->transport) c->HttpClient->transport = def->HttpClient->transport;

    const std::string address = !c->AgentAddress.empty() ? c->AgentAddress : c->Address;
    auto parsed = urlutil::Parse(address);
    if (!parsed.ok()) return parsed.error();
    u = std::move(parsed.value());

    constexpr std::string_view kUnixPrefix = "unix://";
    if (address.rfind(kUnixPrefix, 0) == 0) {
      const std::string socket = address.substr(kUnixPrefix.size());
      c->HttpClient->transport->unix_socket_path = socket;
      u = urlutil::URL();
      u.scheme = "http";
      u.host = socket;
    }
  }

  auto client = std::make_shared<Client>(std::move(u), c);
  // Read for each new client, including those made by Clone, which is how a clone gets its token
  // and namespace.
  if (std::string token = Getenv(kEnvTarvoToken); !token.empty()) client->SetToken(token);
  if (std::string ns = Getenv(kEnvTarvoNamespace); !ns.empty()) client->SetNamespace(ns);
  return client;
}

std::shared_ptr<Logical> Client::Logical() {
  // shared_from_this needs the client to be owned by a shared_ptr, as NewClient arranges; on any
  // other client it throws.
  return std::make_shared<api::Logical>(shared_from_this());
}

std::shared_ptr<Config> Client::config() const { return config_; }

// Changes this client's URL but not the configuration, so Clone still starts from the configured
// address. On a parse failure the old URL stays.
fault::Error Client::SetAddress(std::string_view addr) {
  locks::WriterLock lock(modifyLock_);
  auto parsed = urlutil::Parse(addr);
  if (!parsed.ok()) return fault::Wrapf("failed to set address: {{err}}", parsed.error());
  addr_ = std::move(parsed.value());
  return {};
}

std::string Client::Address() const {
  locks::ReaderLock lock(modifyLock_);
  return addr_.String();
}

void Client::SetToken(std::string token) {
  locks::WriterLock lock(modifyLock_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  locks::ReaderLock lock(modifyLock_);
  return token_;
}

void Client::ClearToken() {
  locks::WriterLock lock(modifyLock_);
  token_.clear();
}

void Client::SetNamespace(std::string ns) {
  locks::WriterLock lock(modifyLock_);
  // Requests already built share the old table; they keep it unchanged.
  auto table = headers_ ? std::make_shared<httpclient::Header>(*headers_)
                        : std::make_shared<httpclient::Header>();
  table->Set(kHeaderNamespace, std::move(ns));
  headers_ = std::move(table);
}

// Keeps the caller's table itself, not a copy, so the caller must not modify it afterwards. It
// replaces the whole table, including a namespace set earlier, and a null pointer makes Headers
// return nullopt.
void Client::SetHeaders(std::shared_ptr<httpclient::Header> headers) {
  locks::WriterLock lock(modifyLock_);
  headers_ = std::move(headers);
}

std::optional<httpclient::Header> Client::Headers() const {
  locks::ReaderLock lock(modifyLock_);
  if (!headers_) return std::nullopt;
  return *headers_;
}

void Client::SetWrappingLookupFunc(WrappingLookupFunc fn) {
  locks::WriterLock lock(modifyLock_);
  wrappingLookupFunc_ = std::move(fn);
}

WrappingLookupFunc Client::CurrentWrappingLookupFunc() const {
  locks::ReaderLock lock(modifyLock_);
  // The copy is made under the lock, so the caller can run the function after the lock is
  // released, even while another thread replaces it.
  return wrappingLookupFunc_;
}

void Client::SetMFACreds(std::vector<std::string> creds) {
  locks::WriterLock lock(modifyLock_);
  mfaCreds_ = std::move(creds);
}

void Client::SetPolicyOverride(bool on) {
  locks::WriterLock lock(modifyLock_);
  policyOverride_ = on;
}

namespace {
// Runs `change` on the configuration under the client's read lock, then the configuration's
// write lock; the client's lock is released before the change.
template <typename F>
void ChangeConfig(locks::SharedMutex& client_lock, Config& config, F change) {
  locks::ReaderLock client(client_lock);
  locks::WriterLock lock(config.modifyLock);
  client.unlock();
  // Called as a member: Clang 14 then maps the `c` of the change's lock annotation to `config`.
  change.operator()(config);
}
}  // namespace

void Client::SetLimiter(double rate, int burst) {
  // A new limiter replaces the pointer and the old object is not altered, so clones made earlier
  // go on sharing the old one.
  auto limiter = std::make_shared<RateLimiter>(rate, burst);
  ChangeConfig(modifyLock_, *config_,
               [&](Config& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.modifyLock) { c.Limiter = limiter; });
}

void Client::SetMaxRetries(int retries) {
  ChangeConfig(modifyLock_, *config_, [&](Config& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.modifyLock) {
    c.MaxRetries = retries;
  });
}

void Client::SetClientTimeout(Duration timeout) {
  ChangeConfig(modifyLock_, *config_,
               [&](Config& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.modifyLock) { c.Timeout = timeout; });
}

void Client::SetBackoff(httpclient::Backoff backoff) {
  ChangeConfig(modifyLock_, *config_, [&](Config& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.modifyLock) {
    // Moving out of the captured parameter is fine because ChangeConfig runs the change exactly
    // once.
    c.Backoff = std::move(backoff);
  });
}

void Client::SetOutputCurlString(bool on) {
  ChangeConfig(modifyLock_, *config_, [&](Config& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.modifyLock) {
    c.OutputCurlString = on;
  });
}

bool Client::OutputCurlString() const {
  locks::ReaderLock client(modifyLock_);
  locks::ReaderLock lock(config_->modifyLock);
  return config_->OutputCurlString;
}

// The new configuration has its own fields but shares the HTTP client and limiter objects, so TLS
// changes reach both clients. Headers, wrapping function, MFA credentials and the curl-output flag
// are not carried over. Both locks are released before NewClient runs, and it can fail on a bad
// environment.
fault::Result<std::shared_ptr<Client>> Client::Clone() const {
  auto config = std::make_shared<Config>();
  config->AssertUnshared();
  {
    locks::ReaderLock client(modifyLock_);
    locks::ReaderLock lock(config_->modifyLock);
    config->Address = config_->Address;
    config->HttpClient = config_->HttpClient;
    config->MaxRetries = config_->MaxRetries;
    config->Timeout = config_->Timeout;
    config->Backoff = config_->Backoff;
    config->Limiter = config_->Limiter;
  }
  return NewClient(config);
}

// ---------------------------------------------------------------------------------------------
// Service-record lookup

namespace {

struct SRVRecord {
  uint16_t priority, weight, port;
  std::string target;
};

std::optional<std::string> SystemSRVLookup(const std::string& service, const std::string& proto,
                                           const std::string& name) {
  const std::string query = "_" + service + "._" + proto + "." + name;
  // res_query may return the full length of an answer larger than this buffer, so the length is
  // capped to the buffer size before parsing.
  std::vector<unsigned char> answer(NS_PACKETSZ * 4);
  const int n =
      res_query(query.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  if (n <= 0) return std::nullopt;
  ns_msg msg;
  if (ns_initparse(answer.data(), std::min(n, static_cast<int>(answer.size())), &msg) != 0) {
    return std::nullopt;
  }
  std::vector<SRVRecord> records;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    // An SRV record holds three 16-bit numbers, six bytes, then a name of at least one byte, hence
    // the minimum of 7. A record that does not fit is skipped without giving up the others.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv ||
        ns_rr_rdlen(rr) < 7) {
      continue;
    }
    const unsigned char* rd = ns_rr_rdata(rr);
    SRVRecord r;
    r.priority = ns_get16(rd);
    r.weight = ns_get16(rd + 2);
    r.port = ns_get16(rd + 4);
    char target[NS_MAXDNAME];
    // The target may be a compressed name pointing elsewhere in the message, so the bounds of the
    // whole message are passed.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
    r.target = target;
    records.push_back(std::move(r));
  }
  if (records.empty()) return std::nullopt;
  // Lowest priority number first, then highest weight: of (10, 5), (10, 60) and (20, 90) the
  // record (10, 60) wins. The stable sort keeps the answer's order between equals, and weight is
  // not used for a random choice.
  std::stable_sort(records.begin(), records.end(), [](const SRVRecord& a, const SRVRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  std::string target = records.front().target;
  if (!target.empty() && target.back() == '.') target.pop_back();
  return target + ":" + std::to_string(records.front().port);
}

std::optional<std::string> LookupSRV(const std::string& name) {
  SRVLookupFunc fn;
  {
    locks::MutexLock lock(srv_mu);
    // Copied so that it runs without the lock; a replacement that itself calls
    // SetSRVLookupForTesting would otherwise deadlock. It is asked before the literal check below,
    // so it sees addresses and socket paths too.
    fn = srv_lookup_override;
  }
  if (fn) return fn("http", "tcp", name);
  // An address literal or a socket path has no service records.
  in6_addr addr6;
  in_addr addr4;
  if (name.empty() || name[0] == '/' || inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
      inet_pton(AF_INET6, name.c_str(), &addr6) == 1) {
    return std::nullopt;
  }
  return SystemSRVLookup("http", "tcp", name);
}

}  // namespace

void SetSRVLookupForTesting(SRVLookupFunc fn) {
  locks::MutexLock lock(srv_mu);
  srv_lookup_override = std::move(fn);
}

namespace internal {
// Gives code outside this source access to LookupSRV, which the unnamed namespace keeps local.
std::optional<std::string> LookupHTTPService(const std::string& host) { return LookupSRV(host); }
}  // namespace internal

}  // namespace api
