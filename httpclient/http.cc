#include "httpclient/http.h"

#include <cctype>

#include "httpclient/internal/url.h"
#include "httpclient/transport_defaults.h"

namespace httpclient {

const fault::Error ErrNoLocation = fault::New("redirect response has no Location header");
const fault::Error ErrUseLastResponse =
    fault::New("redirect not followed: the redirect response is the answer");

namespace {

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Gives the verb for error texts: "DELETE" becomes "Delete", and an empty method counts as "Get".
std::string Op(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string HostOf(const std::string& url) {
  auto parts = internal::SplitURL(url);
  return parts.ok() ? parts->host : "";
}

// Keeps the client's timeout context alive as long as the body is read, and names the client's
// timeout in a read error it caused.
class TimeoutBody : public Reader {
 public:
  TimeoutBody(std::shared_ptr<Reader> inner, callctx::Context ctx, callctx::CancelFunc cancel,
              callctx::Context parent)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        parent_(std::move(parent)) {}
  ~TimeoutBody() override { cancel_(); }
  fault::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (!r.ok() && fault::Is(r.error(), callctx::kDeadlineExceeded) && !parent_.Done()) {
      return fault::Wrapf("{{err}} (the client's timeout passed while reading the body)",
                          r.error());
    }
    return r;
  }
  fault::Error Close() override {
    auto err = inner_->Close();
    cancel_();
    return err;
  }

 private:
  std::shared_ptr<Reader> inner_;
  callctx::Context ctx_;
  callctx::CancelFunc cancel_;
  callctx::Context parent_;
};

}  // namespace

fault::Result<RequestPtr> HTTPRequest::New(const callctx::Context& ctx, std::string_view method,
                                           std::string_view url) {
  if (!ValidMethod(method)) return fault::Errorf("invalid HTTP method \"%s\"", method);
  std::string text(url);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return fault::Errorf("parse \"%s\": invalid control character in URL", RedactURL(text));
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return fault::Errorf("parse \"%s\": invalid URL escape \"%s\"", RedactURL(text),
                           text.substr(i, 3));
    }
  }
  if (text.empty() || text[0] != '/') {
    auto parts = internal::SplitURL(text);
    // A host that is no host name (such as a Unix socket's path) is left to the transport.
    if (!parts.ok())
      parts = internal::SplitURL(internal::ReplaceAuthority(text, "localhost", nullptr));
    if (!parts.ok()) {
      return fault::Errorf("parse \"%s\": %s", RedactURL(text), parts.error().Text());
    }
  }
  auto req = std::make_shared<HTTPRequest>();
  req->method = std::string(method);
  req->url = std::move(text);
  req->context = ctx;
  return req;
}

// The header is copied but the body reader is shared, so reading it through one request uses it up
// for the other.
RequestPtr HTTPRequest::WithContext(const callctx::Context& ctx) const {
  auto copy = std::make_shared<HTTPRequest>(*this);
  copy->context = ctx;
  return copy;
}

fault::Result<std::string> HTTPResponse::ReadBody() {
  if (!body) return std::string();
  auto all = ReadAll(*body);
  (void)body->Close();  // the read's outcome is what counts
  return all;
}

fault::Result<std::string> HTTPResponse::Location() const {
  std::string loc = header.Get("Location");
  if (loc.empty()) return ErrNoLocation;
  // Without a request there is no base URL, so a relative value such as "/next" comes back
  // unresolved.
  if (!request) return loc;
  return internal::ResolveURL(request->url, loc);
}

std::string RequestError::Text() const { return op_ + " \"" + url_ + "\": " + inner_.Text(); }

DoResult HTTPClient::Do(const RequestPtr& req) const {
  static const std::shared_ptr<Transport> kProcessDefault = DefaultPooledTransport();
  Transport& rt = transport ? *transport : *kProcessDefault;
  if (!req) return {nullptr, fault::New("no request to send")};

  callctx::Context parent = req->context;
  callctx::Context ctx = parent;
  callctx::CancelFunc cancel;
  if (timeout.count() > 0) std::tie(ctx, cancel) = callctx::WithTimeout(parent, timeout);
  bool handed_off = false;
  struct CancelGuard {
    callctx::CancelFunc& cancel;
    bool& handed_off;
    ~CancelGuard() {
      if (!handed_off) cancel();
    }
  } guard{cancel, handed_off};

  auto wrap = [&](const RequestPtr& r, fault::Error err) {
    bool is_timeout = fault::Is(err, callctx::kDeadlineExceeded);
    if (is_timeout && timeout.count() > 0 && !parent.Done()) {
      err = fault::Wrapf(
          "{{err}} (the client's timeout passed while awaiting the response headers)", err);
    }
    return fault::Make<RequestError>(Op(r->method), RedactURL(r->url), err, is_timeout);
  };
  auto finish = [&](ResponsePtr resp) {
    if (timeout.count() > 0) {
      resp->body = std::make_shared<TimeoutBody>(resp->body, ctx, cancel, parent);
      handed_off = true;
    }
    return DoResult{std::move(resp), {}};
  };

  std::vector<RequestPtr> via;
  RequestPtr cur = timeout.count() > 0 ? req->WithContext(ctx) : req;
  for (;;) {
    auto [resp, err] = rt.RoundTrip(cur);
    if (err) return {nullptr, wrap(cur, err)};
    resp->request = cur;
    int code = resp->status_code;
    if (!IsRedirect(code) || resp->header.Get("Location").empty()) return finish(resp);

    auto loc = resp->Location();
    if (!loc.ok()) {
      (void)resp->body->Close();  // the response is dropped for the error
      return {nullptr, wrap(cur, fault::Errorf("failed to parse Location header \"%s\": %s",
                                               resp->header.Get("Location"), loc.error().Text()))};
    }
    auto next = std::make_shared<HTTPRequest>();
    next->url = *loc;
    next->context = ctx;
    next->header = cur->header;
    bool include_body = code == 307 || code == 308;
    if (include_body) {
      next->method = cur->method;
      bool has_body = cur->body != nullptr || cur->content_length != 0;
      if (has_body && !cur->get_body) return finish(resp);  // cannot send the body again
      if (cur->get_body) {
        auto body = cur->get_body();
        if (!body.ok()) {
          (void)resp->body->Close();  // the response is dropped for the error
          return {nullptr, wrap(cur, body.error())};
        }
        next->body = std::move(body).value();
        next->get_body = cur->get_body;
        next->content_length = cur->content_length;
      }
    } else {
      next->method = (cur->method == "GET" || cur->method == "HEAD") ? cur->method : "GET";
      next->header.Del("Content-Type");
      next->header.Del("Content-Length");
    }
    if (HostOf(next->url) != HostOf(cur->url)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        next->header.Del(h);
      }
    }
    via.push_back(cur);
    fault::Error check;
    if (check_redirect) {
      check = check_redirect(*next, via);
    } else if (via.size() >= 10) {
      check = fault::New("stopped after 10 redirects");
    }
    if (fault::Is(check, ErrUseLastResponse)) return finish(resp);
    if (check) {
      (void)resp->body->Close();  // the response is dropped for the error
      return {resp, wrap(next, check)};
    }
    // Drain a little so the connection can be reused, then follow.
    if (resp->content_length == -1 || resp->content_length <= 2048) {
      (void)Discard(*resp->body, 2048);
    }
    (void)resp->body->Close();  // the response is dropped for the next hop
    cur = next;
  }
}

DoResult HTTPClient::Get(const callctx::Context& ctx, const std::string& url) const {
  auto req = HTTPRequest::New(ctx, "GET", url);
  // Nothing was sent yet, so this error is returned without a RequestError around it.
  if (!req.ok()) return {nullptr, req.error()};
  return Do(*req);
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(start + at);
  return out;
}

// Codes outside the table, such as 402, give the empty text, so a caller that needs a phrase must
// supply its own.
std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace httpclient
