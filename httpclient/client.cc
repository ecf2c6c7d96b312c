#include "httpclient/client.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <random>

#include "absl/strings/str_format.h"
#include "helper/timeutil/stamp.h"
#include "httpclient/transport_defaults.h"

namespace httpclient {

namespace internal {
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  // The demangler allocates with malloc, so the name is released with free, which also accepts the
  // null left by a failure.
  std::free(name);
  return out;
}
}  // namespace internal

void LineLogger::Printf(const std::string& line) {
  std::string out = timeutil::LocalStampNow() + line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    // A short write continues from where it stopped. Errors other than an interruption drop the
    // rest of the line, since logging has no way to report them.
    ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

namespace {

// Makes a body function for one of the forms, reading now what must be read now.
fault::Result<std::pair<ReaderFunc, int64_t>> BodyFunction(const RequestBody& body) {
  using Kind = RequestBody::Kind;
  // The returned function shares ownership of the bytes, and each call copies them into a new
  // reader at position 0, so one attempt's reads cannot affect the next.
  auto over_bytes = [](const std::shared_ptr<const std::string>& bytes) -> ReaderFunc {
    return [bytes]() -> fault::Result<std::shared_ptr<Reader>> {
      return std::shared_ptr<Reader>(std::make_shared<BytesReader>(*bytes));
    };
  };
  switch (body.kind()) {
    case Kind::kNone:
      return std::pair<ReaderFunc, int64_t>{nullptr, 0};
    case Kind::kFunc: {
      if (!body.func()) return std::pair<ReaderFunc, int64_t>{nullptr, 0};
      auto first = body.func()();
      if (!first.ok()) return first.error();
      // Stays 0 when the stream is null or cannot tell its length.
      int64_t length = 0;
      if (*first) {
        if (auto* lr = dynamic_cast<LenReader*>(first->get())) length = lr->Len();
        (void)(*first)->Close();  // only its length was wanted
      }
      return std::pair<ReaderFunc, int64_t>{body.func(), length};
    }
    case Kind::kBytes: {
      auto bytes = std::make_shared<const std::string>(body.bytes());
      return std::pair<ReaderFunc, int64_t>{over_bytes(bytes), static_cast<int64_t>(bytes->size())};
    }
    case Kind::kBuffer: {
      const auto& buffer = body.buffer();
      if (!buffer) return std::pair<ReaderFunc, int64_t>{nullptr, 0};
      // Copies through Bytes() because ByteBuffer::Read would consume the buffer and leave a retry
      // with nothing to send.
      ReaderFunc fn = [buffer]() -> fault::Result<std::shared_ptr<Reader>> {
        return std::shared_ptr<Reader>(std::make_shared<BytesReader>(std::string(buffer->Bytes())));
      };
      return std::pair<ReaderFunc, int64_t>{fn, buffer->Len()};
    }
    case Kind::kBytesReader:
    case Kind::kStream: {
      const auto& stream = body.stream();
      if (!stream) return std::pair<ReaderFunc, int64_t>{nullptr, 0};
      // A BytesReader is seekable too, but its kind keeps it out of this branch: rewinding would
      // resend bytes already consumed. With "hello" read up to the second byte, the code below
      // captures "llo", length 3.
      if (auto* seeker = dynamic_cast<Seeker*>(stream.get());
          seeker != nullptr && body.kind() == Kind::kStream) {
        int64_t length = 0;
        if (auto* lr = dynamic_cast<LenReader*>(stream.get())) length = lr->Len();
        // seeker points into the object that stream owns, so stream must be captured with it. The
        // NopCloser keeps the stream open when an attempt closes its body, or the next Seek would
        // act on a closed stream.
        ReaderFunc fn = [stream, seeker]() -> fault::Result<std::shared_ptr<Reader>> {
          auto pos = seeker->Seek(0, Whence::kStart);
          if (!pos.ok()) return pos.error();
          return std::shared_ptr<Reader>(std::make_shared<NopCloser>(stream));
        };
        return std::pair<ReaderFunc, int64_t>{fn, length};
      }
      // A stream that cannot be rewound is held in memory whole, which is the price of replaying
      // it.
      auto all = ReadAll(*stream);
      if (!all.ok()) return all.error();
      auto bytes = std::make_shared<const std::string>(std::move(all).value());
      return std::pair<ReaderFunc, int64_t>{over_bytes(bytes), static_cast<int64_t>(bytes->size())};
    }
    case Kind::kUnsupported:
      break;
  }
  // Only kUnsupported gets here; the other kinds return inside the switch.
  return fault::Errorf("cannot handle type %s", body.unsupported_type());
}

// Calls a body function and replaces a null stream by an empty one, so callers may dereference a
// successful result. The function itself must not be empty.
fault::Result<std::shared_ptr<Reader>> CallBody(const ReaderFunc& fn) {
  auto r = fn();
  if (!r.ok()) return r.error();
  if (!*r) return std::shared_ptr<Reader>(std::make_shared<BytesReader>(""));
  return r;
}

}  // namespace

Request& Request::WithContext(const callctx::Context& ctx) {
  http_ = http_->WithContext(ctx);
  return *this;
}

// For a seekable body this rewinds and reads the same stream that a send uses, so it must not run
// while the request is being sent.
fault::Result<std::string> Request::BodyBytes() const {
  if (!body_) return std::string();
  auto stream = CallBody(body_);
  if (!stream.ok()) return stream.error();
  auto all = ReadAll(**stream);
  (void)(*stream)->Close();  // the read's outcome is what counts
  return all;
}

fault::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                  const RequestBody& body) {
  // The body is prepared before the URL is checked: a body error wins over a URL error, and a
  // one-shot stream has been consumed even if the URL is then rejected.
  auto fn = BodyFunction(body);
  if (!fn.ok()) return fn.error();
  auto http = HTTPRequest::New(callctx::Context::Background(), method, url);
  if (!http.ok()) return http.error();
  (*http)->content_length = fn->second;
  return Request(std::move(fn->first), std::move(http).value());
}

Client NewClient() {
  Client c;
  c.http_client = DefaultClient();
  c.logger = std::make_shared<LineLogger>(2);
  c.check_retry = DefaultRetryPolicy;
  c.backoff = DefaultBackoff;
  return c;
}

DoResult Client::Do(Request& req) const {
  const std::string& method = req.method();
  std::string url = RedactURL(req.url());
  if (logger) logger->Printf(absl::StrFormat("[DEBUG] %s %s", method, url));

  static const std::shared_ptr<HTTPClient> kFallbackClient = DefaultClient();
  const HTTPClient& hc = http_client ? *http_client : *kFallbackClient;
  CheckRetry policy = check_retry ? check_retry : CheckRetry(DefaultRetryPolicy);
  Backoff wait_fn = backoff ? backoff : Backoff(DefaultBackoff);

  ResponsePtr resp;
  fault::Error err;
  for (int i = 0;; ++i) {
    HTTPRequest& http = req.http();
    if (req.body_func()) {
      auto body = CallBody(req.body_func());
      if (!body.ok()) return {resp, body.error()};
      http.body = std::move(body).value();
      http.get_body = req.body_func();
    } else {
      http.body.reset();
    }
    if (request_log_hook) request_log_hook(logger.get(), http, i);

    auto sent = hc.Do(req.http_ptr());
    resp = sent.response;
    err = sent.error;
    int code = resp ? resp->status_code : 0;

    RetryDecision decision = policy(http.context, resp, err);

    if (err) {
      if (logger) {
        logger->Printf(absl::StrFormat("[ERR] %s %s request failed: %s", method, url, err.Text()));
      }
    } else if (response_log_hook && resp) {
      response_log_hook(logger.get(), *resp);
    }

    if (!decision.retry) {
      if (decision.error) return {resp, decision.error};
      return {resp, err};
    }

    int remain = retry_max - i;
    if (remain <= 0) break;

    if (!err && resp && resp->body) {
      auto drained = Discard(*resp->body, kRespReadLimit);
      if (!drained.ok() && logger) {
        logger->Printf(
            absl::StrFormat("[ERR] error reading response body: %s", drained.error().Text()));
      }
      (void)resp->body->Close();  // the response is dropped for the retry
    }

    Duration wait = wait_fn(retry_wait_min, retry_wait_max, i, resp);
    std::string desc = absl::StrFormat("%s %s", method, url);
    if (code > 0) desc = absl::StrFormat("%s (status: %d)", desc, code);
    if (logger) {
      logger->Printf(absl::StrFormat("[DEBUG] %s: retrying in %s (%d left)", desc,
                                     FormatDuration(wait), remain));
    }
    if (wait.count() > 0) http.context.WaitFor(wait);
  }

  if (error_handler) return error_handler(resp, err, retry_max + 1);
  if (resp && resp->body) (void)resp->body->Close();  // the response is dropped
  return {nullptr, fault::Errorf("%s %s giving up after %d attempts", method, url, retry_max + 1)};
}

DoResult Client::Get(std::string_view url) const {
  auto req = NewRequest("GET", url);
  if (!req.ok()) return {nullptr, req.error()};
  return Do(*req);
}

DoResult Client::Head(std::string_view url) const {
  auto req = NewRequest("HEAD", url);
  if (!req.ok()) return {nullptr, req.error()};
  return Do(*req);
}

DoResult Client::Post(std::string_view url, std::string_view content_type,
                      const RequestBody& body) const {
  auto req = NewRequest("POST", url, body);
  if (!req.ok()) return {nullptr, req.error()};
  req->header().Set("Content-Type", std::string(content_type));
  return Do(*req);
}

DoResult Client::PostForm(std::string_view url, const Values& data) const {
  return Post(url, "application/x-www-form-urlencoded", EncodeValues(data));
}

RetryDecision DefaultRetryPolicy(const callctx::Context& ctx, const ResponsePtr& resp,
                                 const fault::Error& err) {
  // Checked first because a send under an ended context fails as well and would otherwise count as
  // retryable.
  if (ctx.Done()) return {false, ctx.Err()};
  if (err) return {true, err};
  int code = resp ? resp->status_code : 0;
  // So 500 and 503 are retried, while 501, 404 and 429 are not.
  if (code == 0 || (code >= 500 && code != 501)) return {true, {}};
  return {false, {}};
}

Duration DefaultBackoff(Duration min, Duration max, int attempt, const ResponsePtr&) {
  // Computed as a double so that a large attempt cannot overflow an integer; the range is checked
  // before the cast, which would be undefined for a value that does not fit. With 1 s and 30 s the
  // waits are 1, 2, 4, 8, 16, then 30 s, as 32 exceeds the cap.
  double mult = std::pow(2.0, attempt) * static_cast<double>(min.count());
  // 2^63 is the first value that does not fit into a signed 64-bit count.
  if (!(mult < 9223372036854775808.0) || mult != std::trunc(mult)) return max;
  Duration sleep(static_cast<int64_t>(mult));
  if (static_cast<double>(sleep.count()) != mult || sleep > max) return max;
  return sleep;
}

Duration LinearJitterBackoff(Duration min, Duration max, int attempt, const ResponsePtr&) {
  // Attempts count from 0, so the first wait uses a factor of 1.
  int64_t k = static_cast<int64_t>(attempt) + 1;
  if (max <= min) return min * k;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  // A generator per call needs no lock between threads.
  std::mt19937_64 rng(static_cast<uint64_t>(nanos));
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  double r = dist(rng);
  auto jitter = static_cast<int64_t>(static_cast<double>((max - min).count()) * r);
  // max bounds the jittered base, not the product: with 1 s, 3 s, r = 0.5 and attempt 1, the wait
  // is (1 + 1) * 2 = 4 s.
  return (min + Duration(jitter)) * k;
}

DoResult PassthroughErrorHandler(const ResponsePtr& resp, const fault::Error& err, int) {
  return {resp, err};
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after it: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    // v holds the fraction as an integer of `digits` digits; drop trailing zeros.
    std::string s = std::to_string(v);
    // Restores leading zeros lost by to_string: 1050 ns has the fraction 50, padded to "050" and
    // trimmed to ".05", giving "1.05µs".
    s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? std::string() : "." + s;
  };
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + frac(u % 1000, 3) + "µs";
    } else {
      out = std::to_string(u / 1000000) + frac(u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t fr = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = std::to_string(s) + frac(fr, 9) + "s";
    // Once hours appear, minutes and seconds are written even when zero: 3600 s is "1h0m0s".
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace httpclient
