// The retrying HTTP client.
//
// `Client::Do` sends a `Request` with its `HTTPClient`, rewinding the body before every
// attempt, asks `check_retry` after every attempt whether to go on, waits as `backoff` says
// (the wait ends early when the request's context ends; the next attempt then fails with the
// context's error), drains (at most 4096 bytes) and closes a response it discards, and logs
// through an optional `Logger`. Log lines and error texts never show a URL's password.
//
// Thread-safety: a `Client` holds only settings; one client may serve many threads at once as
// long as its settings are not changed meanwhile. One `Request` must not be sent by two threads
// at once (its HTTP request's body is replaced at every attempt). Loggers must accept
// concurrent lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "httpclient/body.h"
#include "httpclient/header.h"
#include "httpclient/http.h"

namespace httpclient {

// Yields a fresh stream of a request body.
using ReaderFunc = std::function<fault::Result<std::shared_ptr<Reader>>()>;

// Receives complete log lines (without a final line break).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(const std::string& line) = 0;
};

// Writes each line to a file descriptor, prefixed with the local date and time
// ("2024/01/31 15:04:05 "), one write per line. Safe for concurrent use.
class LineLogger : public Logger {
 public:
  explicit LineLogger(int fd = 2) : fd_(fd) {}
  void Printf(const std::string& line) override;

 private:
  int fd_;
};

using RequestLogHook = std::function<void(Logger*, const HTTPRequest&, int attempt)>;
using ResponseLogHook = std::function<void(Logger*, const HTTPResponse&)>;

struct RetryDecision {
  bool retry = false;
  fault::Error error;
};
using CheckRetry =
    std::function<RetryDecision(const callctx::Context&, const ResponsePtr&, const fault::Error&)>;
using Backoff =
    std::function<Duration(Duration min, Duration max, int attempt, const ResponsePtr&)>;
using ErrorHandler = std::function<DoResult(const ResponsePtr&, const fault::Error&, int attempts)>;

inline constexpr Duration kDefaultRetryWaitMin = std::chrono::seconds(1);
inline constexpr Duration kDefaultRetryWaitMax = std::chrono::seconds(30);
inline constexpr int kDefaultRetryMax = 4;
// The most bytes read from a response body that is discarded before a retry.
inline constexpr int64_t kRespReadLimit = 4096;

namespace internal {
std::string TypeName(const std::type_info& type);
}

// The body forms `NewRequest` accepts. Built implicitly from:
//   nothing or nullptr          no body
//   ReaderFunc, or any callable returning Result<shared_ptr<R>> (R a Reader)
//                               called once now (a failure is returned, a `LenReader` gives the
//                               length, the stream is closed) and again for every attempt
//   std::string, std::string_view, const char*, std::vector<char|uint8_t>
//                               bytes, sent whole on every attempt
//   shared_ptr<ByteBuffer>      the buffer's unread bytes at the time of each attempt (the
//                               buffer is not consumed); length = unread bytes now
//   shared_ptr<BytesReader>     its remaining bytes, read now
//   shared_ptr<R>, R a Reader and a Seeker
//                               sought to the start for every attempt (closing does nothing)
//   shared_ptr<R>, R another Reader
//                               read to the end now, then replayed
// Any other type fails `NewRequest` with "cannot handle type <type name>".
class RequestBody {
 public:
  enum class Kind { kNone, kFunc, kBytes, kBuffer, kBytesReader, kStream, kUnsupported };

  RequestBody() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RequestBody>)
      RequestBody(T&& value) {  // NOLINT: implicit by design
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
    } else if constexpr (std::is_same_v<D, ReaderFunc>) {
      kind_ = Kind::kFunc;
      func_ = std::forward<T>(value);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      kind_ = Kind::kBytes;
      bytes_ = std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::vector<char>> ||
                         std::is_same_v<D, std::vector<unsigned char>>) {
      kind_ = Kind::kBytes;
      bytes_.assign(value.begin(), value.end());
    } else if constexpr (std::is_same_v<D, std::shared_ptr<ByteBuffer>>) {
      kind_ = Kind::kBuffer;
      buffer_ = value;
    } else if constexpr (std::is_same_v<D, std::shared_ptr<BytesReader>>) {
      kind_ = Kind::kBytesReader;
      stream_ = value;
    } else if constexpr (IsReaderPtr<D>::value) {
      kind_ = Kind::kStream;
      stream_ = std::static_pointer_cast<Reader>(value);
    } else if constexpr (std::is_invocable_v<D&>) {
      using R = std::invoke_result_t<D&>;
      if constexpr (std::is_convertible_v<R, fault::Result<std::shared_ptr<Reader>>>) {
        kind_ = Kind::kFunc;
        func_ = [fn = D(std::forward<T>(
                     value))]() mutable -> fault::Result<std::shared_ptr<Reader>> { return fn(); };
      } else if constexpr (IsReaderResult<R>::value) {
        kind_ = Kind::kFunc;
        func_ =
            [fn = D(std::forward<T>(value))]() mutable -> fault::Result<std::shared_ptr<Reader>> {
          auto r = fn();
          if (!r.ok()) return r.error();
          return std::static_pointer_cast<Reader>(std::move(r).value());
        };
      } else {
        SetUnsupported(typeid(D));
      }
    } else {
      SetUnsupported(typeid(D));
    }
  }

  Kind kind() const { return kind_; }
  const ReaderFunc& func() const { return func_; }
  const std::string& bytes() const { return bytes_; }
  const std::shared_ptr<ByteBuffer>& buffer() const { return buffer_; }
  const std::shared_ptr<Reader>& stream() const { return stream_; }
  const std::string& unsupported_type() const { return bytes_; }

 private:
  template <typename P>
  struct IsReaderPtr : std::false_type {};
  template <typename R>
  struct IsReaderPtr<std::shared_ptr<R>> : std::is_base_of<Reader, R> {};
  template <typename P>
  struct IsReaderResult : std::false_type {};
  template <typename R>
  struct IsReaderResult<fault::Result<std::shared_ptr<R>>> : std::is_base_of<Reader, R> {};

  void SetUnsupported(const std::type_info& type) {
    kind_ = Kind::kUnsupported;
    bytes_ = internal::TypeName(type);
  }

  Kind kind_ = Kind::kNone;
  ReaderFunc func_;
  std::string bytes_;
  std::shared_ptr<ByteBuffer> buffer_;
  std::shared_ptr<Reader> stream_;
};

// A request that can be sent more than once: its body function rewinds the body.
class Request {
 public:
  Request(ReaderFunc body, RequestPtr http) : body_(std::move(body)), http_(std::move(http)) {}

  // The HTTP request (shared with the caller until `WithContext` replaces it).
  HTTPRequest& http() { return *http_; }
  const HTTPRequest& http() const { return *http_; }
  const RequestPtr& http_ptr() const { return http_; }
  const ReaderFunc& body_func() const { return body_; }

  // Forwarded operations of the HTTP request.
  Header& header() { return http_->header; }
  const Header& header() const { return http_->header; }
  const std::string& method() const { return http_->method; }
  const std::string& url() const { return http_->url; }
  const callctx::Context& context() const { return http_->context; }

  // Replaces the HTTP request by a shallow copy carrying `ctx`; the body function is kept.
  Request& WithContext(const callctx::Context& ctx);
  // All body bytes (empty without a body), read through the body function.
  fault::Result<std::string> BodyBytes() const;

 private:
  ReaderFunc body_;
  RequestPtr http_;
};

// Makes a request with the background context. Fails with "cannot handle type %T", with the
// body function's or a reader's error, or with the HTTP request's method or URL error.
fault::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                  const RequestBody& body = {});

// Settings of the retrying client. Unset `http_client`, `check_retry` and `backoff` mean a
// non-pooled default client, `DefaultRetryPolicy` and `DefaultBackoff`; unset logger, hooks and
// error handler mean none.
struct Client {
  std::shared_ptr<HTTPClient> http_client;
  std::shared_ptr<Logger> logger;
  Duration retry_wait_min = kDefaultRetryWaitMin;
  Duration retry_wait_max = kDefaultRetryWaitMax;
  int retry_max = kDefaultRetryMax;
  RequestLogHook request_log_hook;
  ResponseLogHook response_log_hook;
  CheckRetry check_retry;
  Backoff backoff;
  ErrorHandler error_handler;

  DoResult Do(Request& req) const;
  DoResult Get(std::string_view url) const;
  DoResult Head(std::string_view url) const;
  DoResult Post(std::string_view url, std::string_view content_type, const RequestBody& body) const;
  DoResult PostForm(std::string_view url, const Values& data) const;
};

// A client over a new non-pooled default client, logging to standard error, waits 1 s to
// 30 s, 4 retries, `DefaultRetryPolicy`, `DefaultBackoff`, no error handler.
Client NewClient();

// Ended context: stop with its error. Sending error: retry. Status 0 or >= 500 except 501:
// retry. Otherwise stop, no error.
RetryDecision DefaultRetryPolicy(const callctx::Context& ctx, const ResponsePtr& resp,
                                 const fault::Error& err);
// min * 2^attempt, capped at max (and max when it does not fit in 64-bit nanoseconds).
Duration DefaultBackoff(Duration min, Duration max, int attempt, const ResponsePtr& resp);
// (min + (max - min) * r) * (attempt + 1) with r uniform in [0, 1); min * (attempt + 1) when
// max <= min.
Duration LinearJitterBackoff(Duration min, Duration max, int attempt, const ResponsePtr& resp);
// Returns the response and error as given.
DoResult PassthroughErrorHandler(const ResponsePtr& resp, const fault::Error& err, int attempts);

// A duration as text: "1.5s", "500ms", "2m0s", "0s".
std::string FormatDuration(Duration d);

}  // namespace httpclient
