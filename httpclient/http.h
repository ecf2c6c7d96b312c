// The HTTP client layer, built on libcurl: requests, responses, transports and clients.
//
// `Transport` sends one request and returns its response once the response headers have
// arrived; the body is then read as a stream while the transfer continues on the reading
// thread (no thread of its own). Connections are kept in the transport's own cache of libcurl
// handles and reused when keep-alives are on and a response body was read to its end (or fully
// drained) and closed. Dropping or closing a body early closes its connection.
//
// `HTTPClient` adds an overall per-attempt timeout (covering the body read too) and a redirect
// policy on top of a transport.
//
// Cancellation: every request carries a call context; when it ends, a transfer in progress
// (connecting, sending, waiting for headers, or a body read) stops at once and fails with the
// context's error.
//
// Thread-safety: one `Transport` and one `HTTPClient` may serve any number of threads at once.
// Their settings are plain fields: set them before first use or while no request runs, since a
// request reads them when it starts. One request or response must not be used by two threads
// at once. A response body keeps its transport alive until it is closed or destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "httpclient/body.h"
#include "httpclient/header.h"
#include "httpclient/tls.h"

namespace httpclient {

using Duration = std::chrono::nanoseconds;
using BodyFunc = std::function<fault::Result<std::shared_ptr<Reader>>()>;

struct HTTPRequest;
struct HTTPResponse;
using RequestPtr = std::shared_ptr<HTTPRequest>;
using ResponsePtr = std::shared_ptr<HTTPResponse>;

// What sending gives back: a response, an error, or (from a redirect policy or a retry policy)
// both.
struct DoResult {
  ResponsePtr response;
  fault::Error error;
};

struct HTTPRequest {
  std::string method = "GET";
  // The absolute URL ("http://host:port/path?query", "https://..."); user information in it is
  // sent as basic authentication and never shown in error texts.
  std::string url;
  Header header;
  // When not empty, sent as the "Host" header instead of the URL's host.
  std::string host;
  // The body, or none. The transport closes it when the transfer ends.
  std::shared_ptr<Reader> body;
  // Yields a fresh copy of the body; lets a redirect that keeps the method (307, 308) send the
  // body again. Optional.
  BodyFunc get_body;
  // Bytes in `body`. 0 with a body means unknown (sent chunked, or as no body when the body
  // turns out to be empty).
  int64_t content_length = 0;
  callctx::Context context;

  // Checks the method (a token) and the URL (absolute http or https URL, or an origin-form
  // target beginning with "/" that must be completed before sending) and makes a request
  // without a body.
  static fault::Result<RequestPtr> New(const callctx::Context& ctx, std::string_view method,
                                       std::string_view url);
  // A shallow copy carrying `ctx`.
  RequestPtr WithContext(const callctx::Context& ctx) const;
};

struct HTTPResponse {
  std::string status;  // "200 OK"
  int status_code = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Never none for a response from a transport; closing it ends the transfer. Callers may
  // replace it (for example by a reader over bytes already read).
  std::shared_ptr<Reader> body;
  // From "Content-Length"; -1 when unknown.
  int64_t content_length = -1;
  // True when the transport asked for gzip and decoded the body (the "Content-Encoding" and
  // "Content-Length" headers are then removed).
  bool uncompressed = false;
  // The request that this response answers.
  RequestPtr request;

  // Reads the rest of the body and closes it.
  fault::Result<std::string> ReadBody();
  // The "Location" header resolved against the request's URL; `ErrNoLocation` without one.
  fault::Result<std::string> Location() const;
};

// "redirect response has no Location header"
extern const fault::Error ErrNoLocation;
// A redirect policy returns this to have the redirect response itself handed back (body open,
// no error) instead of followed.
extern const fault::Error ErrUseLastResponse;

// The kind of every error `HTTPClient::Do` returns for a failed exchange:
// `<Method> "<url without password>": <inner>`, e.g. `Get "http://127.0.0.1:1/": ...`.
// It wraps `inner` (the context's error after a cancellation, a transport failure otherwise).
class RequestError : public fault::ErrorValue {
 public:
  RequestError(std::string op, std::string url, fault::Error inner, bool timeout)
      : op_(std::move(op)), url_(std::move(url)), inner_(std::move(inner)), timeout_(timeout) {}
  std::string Text() const override;
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{inner_};
  }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const fault::Error& inner() const { return inner_; }
  // True when a deadline or the client's timeout ended the exchange.
  bool Timeout() const { return timeout_; }

 private:
  std::string op_, url_;
  fault::Error inner_;
  bool timeout_;
};

// A failure reported by libcurl while connecting, sending or receiving. Its text is libcurl's
// detailed message (TLS failures carry the TLS library's reason; a server that does not speak
// TLS to an "https" URL gives a `NotTLSError` that wraps one).
class TransportError : public fault::ErrorValue {
 public:
  TransportError(int curl_code, std::string text) : code_(curl_code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int curl_code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// The TLS handshake of an "https" URL met a server that answered in plain text (OpenSSL reads
// its answer as a record it cannot take: "wrong version number" and the like). Wraps the
// `TransportError` of the handshake; its text is "tls: oversized record received: the server
// did not answer in TLS (<the transport error's text>)".
class NotTLSError : public fault::ErrorValue {
 public:
  explicit NotTLSError(fault::Error transport) : transport_(std::move(transport)) {}
  std::string Text() const override {
    return "tls: oversized record received: the server did not answer in TLS (" +
           transport_.Text() + ")";
  }
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{transport_};
  }
  const fault::Error& transport() const { return transport_; }

 private:
  fault::Error transport_;
};

// Chooses the proxy URL for a request ("" = connect directly), or fails.
using ProxyFunc = std::function<fault::Result<std::string>(const HTTPRequest&)>;

// A proxy function from the standard environment variables, read now: HTTPS_PROXY/https_proxy
// for "https" URLs, HTTP_PROXY/http_proxy for "http" URLs (the upper-case name wins; the
// upper-case HTTP_PROXY is ignored when REQUEST_METHOD is set, as in a CGI program), and
// NO_PROXY/no_proxy (comma-separated host names, domain suffixes, ".suffix", IP addresses, CIDR
// ranges, each optionally with ":port"; "*" turns proxies off). "localhost" and loopback
// addresses are never proxied. A proxy value without a scheme means "http://".
ProxyFunc ProxyFromEnvironment();

// Sends requests. Non-copyable; share it through a shared_ptr.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- settings (zero values: no proxy, library timeouts, keep-alives on, no limits) ----
  ProxyFunc proxy;
  // Limit for opening a connection (name resolution and TCP); 0 = the library's default.
  Duration dial_timeout{0};
  // TCP keep-alive probe period; 0 = keep-alive probes off.
  Duration dial_keep_alive{0};
  // Try IPv6 and IPv4 addresses in parallel ("happy eyeballs"), the second after 300 ms.
  bool dual_stack = true;
  // Idle connections kept for all hosts together; 0 = no limit.
  int max_idle_conns = 0;
  // Idle connections kept per host; 0 = 2, below 0 = none.
  int max_idle_conns_per_host = 0;
  // An idle connection older than this is closed instead of reused; 0 = no limit.
  Duration idle_conn_timeout{0};
  // Limit for the TLS handshake; 0 = none (see the README on how it maps onto libcurl).
  Duration tls_handshake_timeout{0};
  // How long to wait for "100 Continue" after sending "Expect: 100-continue"; 0 = the
  // library's default. The header is sent only when the request carries it.
  Duration expect_continue_timeout{0};
  // Limit for the response headers after the request was sent; 0 = none.
  Duration response_header_timeout{0};
  // Keep no connection after a response (each request opens a new one).
  bool disable_keep_alives = false;
  // Do not ask for gzip (when asked for by the transport, it is decoded transparently).
  bool disable_compression = false;
  // Offer HTTP/2 (through ALPN) on TLS connections; HTTP/1.1 otherwise.
  bool force_attempt_http2 = false;
  // TLS settings; none means the library's defaults with the system's roots.
  std::shared_ptr<TLSClientConfig> tls_client_config;
  // When not empty, every connection goes to this Unix-domain socket, whatever the URL's host
  // (the URL's host, which may be any text such as the socket's path, only gives the "Host"
  // header); proxies are then not used. Idle connections are counted under "unix:<path>".
  std::string unix_socket_path;

  // Sends `req` and returns once the final response headers have arrived (1xx answers are
  // skipped). Does not follow redirects. The error is a `TransportError`, the context's error,
  // or a request-building error; it is never wrapped in a `RequestError` here.
  DoResult RoundTrip(const RequestPtr& req);

  // Closes every idle connection.
  void CloseIdleConnections();
  // Idle connections kept now, for all hosts or for one "scheme://host:port".
  int IdleConnections() const;
  int IdleConnections(std::string_view host_key) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// Enables HTTP/2 for TLS connections of `transport`; fails when libcurl was built without it.
fault::Error ConfigureHTTP2(Transport& transport);

// libcurl is loaded at run time (dlopen of libcurl.so.4) by the first request or URL that needs
// it and unloaded when nothing holds it any more: every cached connection, response body and
// URL parse holds it. A caller that makes a series of requests and wants the library gone
// afterwards holds it across them, so that it is loaded once, and drops every transport,
// client and body and then the hold. Fails, naming the library and the package to install,
// when libcurl cannot be loaded.
using LibCurlHold = std::shared_ptr<const void>;
fault::Result<LibCurlHold> HoldLibCurl();

// Decides whether to follow a redirect: given the next request and the requests made so far
// (oldest first), none to follow, `ErrUseLastResponse` to hand the redirect back, any other
// error to fail.
using CheckRedirectFunc =
    std::function<fault::Error(const HTTPRequest& next, const std::vector<RequestPtr>& via)>;

struct HTTPClient {
  // None means a process-wide pooled transport made on first use.
  std::shared_ptr<Transport> transport;
  // Overall limit of one call of `Do`, including redirects and the reading of the body; 0 =
  // none. Ending the limit fails the call or the body read with "... (the client's timeout
  // passed ...)".
  Duration timeout{0};
  // None: follow at most 10 redirects ("stopped after 10 redirects").
  CheckRedirectFunc check_redirect;

  // Sends the request, following redirects as the policy says: 301, 302 and 303 become GET
  // (HEAD stays HEAD) without body; 307 and 308 keep method and body (when the request has
  // `get_body` or no body; otherwise the redirect is handed back). Headers are copied, except
  // "Authorization", "Cookie" and "Www-Authenticate" when the host changes. On failure the error
  // is a `RequestError`; when a policy fails, the redirect response (body closed) comes with it.
  DoResult Do(const RequestPtr& req) const;
  DoResult Get(const callctx::Context& ctx, const std::string& url) const;
};

// The standard reason phrase of a status code ("OK", "Not Found"); empty when unknown.
std::string StatusText(int code);

// Removes the password of the user information of a URL ("http://u:xxxxx@h/"), for texts that
// may be shown or logged.
std::string RedactURL(std::string_view url);

}  // namespace httpclient
