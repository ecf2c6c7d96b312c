/*
 * Builds API requests from the client's settings, turns them into HTTP requests and sends them. A
 * request starts as a snapshot of address, token and headers taken under the client's lock, may be
 * given a JSON body, and is encoded anew for each pass of the send loop. That loop applies the
 * rate limit, dry run, timeout and retries, and follows at most one redirect. Response and error
 * can come back together, and the caller then closes the response.
 */
#include "api/request.h"

#include <cstdlib>
#include <mutex>

#include "api/client.h"
#include "api/output_string.h"
#include "api/response.h"
#include "helper/strutil/strutil.h"

namespace api {

namespace internal {
std::optional<std::string> LookupHTTPService(const std::string& host);
}

const char DefaultWrappingTTL[] = "5m";

namespace {

// Go's path.Clean: repeated slashes collapsed, "." and ".." resolved, no trailing slash.
std::string CleanPath(std::string_view p) {
  // For example, "/v1//a/../b/" gives the parts v1, a, then b in place of a, and comes out as
  // "/v1/b".
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // At the last segment j is the length of `p`, so this steps past the end and stops the loop.
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." removes the part before it. With none to remove, a rooted path drops it ("/../a" is
    // "/a") and a relative one keeps it ("../a"), which is why a kept ".." must not be popped by
    // the next one.
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/.."; a rooted path has at least its "/".
  if (out.empty()) return ".";
  return out;
}

// Go's path.Join of two elements.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string joined;
  if (!a.empty()) joined.append(a);
  // The extra slash is harmless when `b` is rooted: "/base" and "/v1/x" join as "/base//v1/x" and
  // are cleaned to "/base/v1/x". Cleaning also drops a trailing slash from the request path.
  if (!a.empty() && !b.empty()) joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

// Every character of the token prints (`strutil::IsPrint`); an invalid UTF-8 byte reads as
// U+FFFD, which does.
bool TokenIsPrintable(std::string_view token) {
  while (!token.empty()) {
    char32_t cp;
    const size_t n = strutil::DecodeRune(token, cp);
    if (!strutil::IsPrint(cp)) return false;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    token.remove_prefix(n == 0 ? 1 : n);
  }
  return true;
}

const fault::Error ErrNonPrintableToken =
    fault::New("configured Tarvo token contains non-printable characters and cannot be used");
const fault::Error ErrProtocolDowngrade = fault::New("redirect would cause protocol downgrade");

constexpr char kOversizedHelp[] =
    "{{err}}\n\n"
    "This error usually means that the server is running with TLS disabled\n"
    "but the client is configured to use TLS. Please either enable TLS\n"
    "on the server or run the client with -address set to an address\n"
    "that uses the http protocol:\n\n"
    "    tarvo <command> -address http://<address>\n\n"
    "You can also set the TARVO_ADDR environment variable:\n\n\n"
    "    TARVO_ADDR=http://<address> tarvo <command>\n\n"
    "where <address> is replaced by the actual address to the server.";

// The URL to hand to the HTTP layer. A Unix-socket client's host is the socket path, which is
// no host name: the transport dials the socket and the URL names "localhost".
std::string HTTPURL(const urlutil::URL& u, const std::string& query) {
  // Works on a copy because the request's own URL must keep the socket path as its host;
  // ToHTTPRequest tests it again for the Host header.
  urlutil::URL copy = u;
  copy.raw_query = query;
  copy.force_query = false;
  copy.fragment.clear();
  copy.raw_fragment.clear();
  if (!copy.host.empty() && copy.host[0] == '/') copy.host = "localhost";
  if (copy.Path.empty() || copy.Path[0] != '/') {
    copy.Path = "/" + copy.Path;
    // The raw form belongs to the path before the slash was added and would no longer match it.
    copy.raw_path.clear();
  }
  return copy.String();
}

}  // namespace

// The environment variable wins for every operation, and an empty one counts as unset. `path`
// comes without its "v1/" prefix, otherwise the comparison with "sys/wrapping/wrap" would not
// match.
std::string DefaultWrappingLookupFunc(const std::string& operation, const std::string& path) {
  if (const char* ttl = std::getenv(kEnvTarvoWrapTTL); ttl != nullptr && *ttl != '\0') return ttl;
  if ((operation == "PUT" || operation == "POST") && path == "sys/wrapping/wrap") {
    return DefaultWrappingTTL;
  }
  return "";
}

Request Client::NewRequest(std::string_view method, std::string_view request_path) const {
  urlutil::URL addr;
  std::string token;
  std::vector<std::string> mfa;
  WrappingLookupFunc lookup;
  std::shared_ptr<const httpclient::Header> headers;
  bool policy_override;
  {
    // The lock covers just the copying. The service lookup and the caller-supplied wrapping lookup
    // run after it is released, so a slow lookup does not hold up writers.
    locks::ReaderLock lock(modifyLock_);
    addr = addr_;
    token = token_;
    mfa = mfaCreds_;
    lookup = wrappingLookupFunc_;
    headers = headers_;
    policy_override = policyOverride_;
  }

  std::string host = addr.host;
  // An address with an explicit port is used as it stands; the service lookup may replace the host
  // only when no port is given.
  if (addr.Port().empty()) {
    if (auto target = internal::LookupHTTPService(addr.Hostname())) host = *target;
  }

  Request r;
  r.Method = std::string(method);
  r.URL.scheme = addr.scheme;
  r.URL.user = addr.user;
  r.URL.host = host;
  r.URL.Path = JoinPath(addr.Path, request_path);
  r.ClientToken = token;
  r.MFAHeaderVals = mfa;
  r.Headers = headers;
  r.PolicyOverride = policy_override;

  std::string lookup_path(request_path);
  if (lookup_path.rfind("/v1/", 0) == 0) {
    lookup_path.erase(0, 4);
  } else if (lookup_path.rfind("v1/", 0) == 0) {
    lookup_path.erase(0, 3);
  }
  // A configured lookup replaces the default one entirely, including its reading of the
  // environment variable.
  r.WrapTTL =
      lookup ? lookup(r.Method, lookup_path) : DefaultWrappingLookupFunc(r.Method, lookup_path);
  return r;
}

// Encodes before storing, so a failure, such as a string with invalid UTF-8, leaves the earlier
// body in place. A null value is still a body: it is sent as the text "null".
fault::Error Request::SetJSONBody(nlohmann::json value) {
  std::string encoded;
  try {
    encoded = value.dump();
  } catch (const std::exception& ex) {
    return fault::Errorf("cannot encode the request body as JSON: %s", ex.what());
  }
  Obj = std::move(value);
  BodyBytes = std::move(encoded);
  return {};
}

// Encodes `Obj` again, so changes made to it since the last encoding reach the wire. Without
// encoded bytes there is nothing to renew, and a stream in `Body` is left alone.
fault::Error Request::ResetJSONBody() {
  if (!BodyBytes) return {};
  return SetJSONBody(Obj);
}

fault::Result<httpclient::Request> Request::ToHTTPRequest() {
  const std::string query = httpclient::EncodeValues(Params);
  httpclient::RequestBody body;
  // Encoded bytes win over a stream when both are set; ToHTTP keeps the same order.
  if (BodyBytes) {
    body = *BodyBytes;
  } else if (Body) {
    body = Body;
  }
  auto req = httpclient::NewRequest(Method, HTTPURL(URL, query), body);
  if (!req.ok()) return req.error();
  httpclient::HTTPRequest& http = req->http();
  http.host = (!URL.host.empty() && URL.host[0] == '/') ? "localhost" : URL.host;

  if (Headers) {
    for (const auto& [name, values] : *Headers) {
      for (const auto& v : values) http.header.Add(name, v);
    }
  }
  // Set comes after the configured headers were added, so the request's own token replaces a
  // configured header of the same name. MFA values are added instead, because there may be
  // several.
  if (!ClientToken.empty()) http.header.Set(kHeaderToken, ClientToken);
  if (!WrapTTL.empty()) http.header.Set(kHeaderWrapTTL, WrapTTL);
  for (const auto& v : MFAHeaderVals) http.header.Add(kHeaderMFA, v);
  if (PolicyOverride) http.header.Set(kHeaderPolicyOverride, "true");
  return req;
}

fault::Result<httpclient::RequestPtr> Request::ToHTTP() {
  auto req = ToHTTPRequest();
  if (!req.ok()) return req.error();
  httpclient::RequestPtr http = req->http_ptr();
  if (BodyBytes) {
    http->body = std::make_shared<httpclient::BytesReader>(*BodyBytes);
    // The length is known for encoded bytes but not for a stream, so the other branch leaves it
    // alone.
    http->content_length = static_cast<int64_t>(BodyBytes->size());
  } else if (Body) {
    http->body = Body;
  }
  return http;
}

RawResult Client::RawRequest(Request& r) {
  return RawRequestWithContext(callctx::Context::Background(), r);
}

RawResult Client::RawRequestWithContext(const callctx::Context& ctx_in, Request& r) {
  std::string token;
  std::shared_ptr<RateLimiter> limiter;
  int max_retries;
  httpclient::Backoff backoff;
  std::shared_ptr<httpclient::HTTPClient> http_client;
  Duration timeout;
  bool output_curl;
  {
    // Takes the client's lock first and the config's second; code that needs both must keep this
    // order to avoid a deadlock. The copies let the send run without either lock.
    locks::ReaderLock client(modifyLock_);
    token = token_;
    locks::ReaderLock lock(config_->modifyLock);
    limiter = config_->Limiter;
    max_retries = config_->MaxRetries;
    backoff = config_->Backoff;
    http_client = config_->HttpClient;
    timeout = config_->Timeout;
    output_curl = config_->OutputCurlString;
  }

  callctx::Context ctx = ctx_in;
  // The outcome of the wait does not matter: a request whose wait fails goes ahead.
  if (limiter) (void)limiter->Wait(ctx);

  if (!TokenIsPrintable(token)) return {nullptr, ErrNonPrintableToken};

  int redirect_count = 0;
  for (;;) {
    auto req = r.ToHTTPRequest();
    if (!req.ok()) return {nullptr, req.error()};

    // A dry run ends here, before anything is sent, and returns the request as an error that is
    // also kept as the process's latest.
    if (output_curl) {
      auto err = std::make_shared<const OutputStringError>(req.value());
      SetLastOutputStringError(err);
      return {nullptr, fault::Error(err)};
    }

    // A timeout of zero adds no deadline.
    if (timeout.count() != 0) {
      // Not cancelled on return: it ends at its deadline, so the body stays readable until then.
      ctx = callctx::WithTimeout(ctx, timeout).first;
    }
    req->WithContext(ctx);

    httpclient::Client retrying;
    retrying.http_client = http_client;
    retrying.retry_wait_min = std::chrono::seconds(1);
    retrying.retry_wait_max = std::chrono::nanoseconds(1500000000);
    retrying.retry_max = max_retries;
    retrying.check_retry = httpclient::DefaultRetryPolicy;
    retrying.backoff = backoff ? backoff : httpclient::Backoff(httpclient::LinearJitterBackoff);
    retrying.error_handler = httpclient::PassthroughErrorHandler;

    httpclient::DoResult sent = retrying.Do(req.value());
    std::shared_ptr<Response> result;
    // A response can arrive along with an error; both are passed on so the caller can close the
    // response.
    if (sent.response) result = std::make_shared<Response>(sent.response);
    if (sent.error) {
      if (fault::ContainsType<httpclient::NotTLSError>(sent.error)) {
        return {result, fault::Wrapf(kOversizedHelp, sent.error)};
      }
      return {result, sent.error};
    }
    if (!result) return {nullptr, {}};

    const int code = result->StatusCode();
    // Only the first redirect is followed. With the count at 1, a second one falls through and is
    // handled like any other answer.
    if ((code == 301 || code == 302 || code == 307) && redirect_count == 0) {
      auto location = result->http().Location();
      if (!location.ok()) return {result, location.error()};
      auto next = urlutil::Parse(*location);
      if (!next.ok()) return {result, next.error()};
      // Moving from http to https is allowed; leaving https is not.
      if (r.URL.scheme == "https" && next->scheme != "https") {
        return {result, ErrProtocolDowngrade};
      }
      // This changes the caller's request, which keeps the new URL after the call. Method,
      // parameters and body stay as they were.
      r.URL = std::move(next.value());
      if (auto err = r.ResetJSONBody()) return {result, err};
      redirect_count = 1;
      // The next pass drops this response, so it must be closed here; the other exits leave it
      // open for the caller.
      result->Close();
      continue;
    }
    // The response goes back even when its status makes an error: SendForSecret still reads the
    // body of a 404 to look for a secret.
    fault::Error err = result->Error();
    return {result, err};
  }
}

}  // namespace api
