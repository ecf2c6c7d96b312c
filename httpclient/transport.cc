// The libcurl layer: a cache of (multi, easy) handle pairs per transport and the transfer that
// drives one request on the calling thread.
//
// Each pooled pair owns one multi handle whose connection cache holds at most one connection,
// and one easy handle that is added to it for each transfer. A pair goes back to its
// transport's cache after a transfer that ended cleanly, so the next request to the same
// destination with the same settings reuses its connection. Pairs of transfers that were cut
// short are destroyed, which closes their connection.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <type_traits>

#include "helper/locks/locks.h"
#include "helper/parseutil/parseutil.h"
#include "httpclient/http.h"
#include "httpclient/internal/libcurl.h"
#include "httpclient/internal/url.h"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

using internal::CurlApi;
using internal::CurlRef;

// One multi handle and one easy handle, always used together. It holds the library while it
// lives.
struct HandlePair {
  CurlRef curl;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;       // settings and destination it was last used for
  std::string host_key;  // "scheme://host:port"
  Clock::time_point idle_since;

  explicit HandlePair(CurlRef library)
      : curl(std::move(library)), multi(curl->api().multi_init()), easy(curl->api().easy_init()) {
    if (multi != nullptr) curl->api().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~HandlePair() {
    if (easy != nullptr) curl->api().easy_cleanup(easy);
    if (multi != nullptr) curl->api().multi_cleanup(multi);
  }
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// The transport's settings as RoundTrip found them, so a later change does not affect a transfer
// that is already running.
struct PoolLimits {
  bool keep_alive = true;
  // 0 or less sets no limit on the total.
  int max_idle = 0;
  // 0 means the default of 2, and a negative number keeps nothing idle.
  int max_idle_per_host = 0;
  Duration idle_timeout{0};
};

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating NUL of the list, so a NUL byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ValidHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    // CR or LF would end the header line and start another one, and NUL would cut the C string
    // handed to libcurl.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

struct Transport::Pool {
  mutable locks::Mutex mu;
  std::list<std::unique_ptr<HandlePair>> idle ABSL_GUARDED_BY(mu);  // least recently used first

  // Takes an idle pair last used with `key`, or makes a new one (loading libcurl if need be).
  fault::Result<std::unique_ptr<HandlePair>> Checkout(const std::string& key,
                                                      Duration idle_timeout) {
    std::vector<std::unique_ptr<HandlePair>> expired;
    std::unique_ptr<HandlePair> found;
    {
      locks::MutexLock lock(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (idle_timeout.count() > 0 && now - (*it)->idle_since > idle_timeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    auto curl = internal::Curl::Load();
    if (!curl.ok()) return curl.error();
    return std::make_unique<HandlePair>(std::move(curl).value());
  }

  void Return(std::unique_ptr<HandlePair> pair, const PoolLimits& limits) {
    std::vector<std::unique_ptr<HandlePair>> dropped;
    {
      locks::MutexLock lock(mu);
      // Applies the default, so with a setting of 0 a third idle pair for the same host is
      // dropped.
      int per_host = limits.max_idle_per_host == 0 ? 2 : limits.max_idle_per_host;
      int same_host = 0;
      // Counts pairs by host and not by full key, so pairs with different TLS settings share one
      // allowance.
      for (const auto& p : idle) same_host += p->host_key == pair->host_key ? 1 : 0;
      // The returning pair is the one that gives way when its host is full; the pairs already idle
      // stay.
      if (!limits.keep_alive || per_host < 0 || same_host >= per_host) {
        dropped.push_back(std::move(pair));
      } else {
        if (limits.max_idle > 0) {
          // Evicts the oldest until there is room for one more: with a limit of 3 and 3 idle, one
          // leaves and the new one makes 3 again.
          while (static_cast<int>(idle.size()) >= limits.max_idle) {
            dropped.push_back(std::move(idle.front()));
            idle.pop_front();
          }
        }
        pair->idle_since = Clock::now();
        // Added at the back, which keeps the list in the order that Checkout and the eviction
        // above rely on.
        idle.push_back(std::move(pair));
      }
    }
    // `dropped` closes its connections here, outside the lock.
  }
};

namespace {

// 262144 bytes of unread body. OnWrite tests this before it appends, so the buffer can pass the
// limit by one delivery.
constexpr size_t kMaxBuffered = size_t{256} * 1024;

// The key exchange groups offered over TLS, in order. The client sends a key share for the first
// only, so it decides the cost of a handshake with any server that accepts it: X25519 and P-256
// are several times faster to compute than P-384 and P-521 (which a system's OpenSSL
// configuration may put first). Servers that take only the later ones are still reached, at the
// cost of one more round trip.
constexpr char kTLSGroups[] = "X25519:P-256:P-384:P-521";

// Sets options on one easy handle and keeps the first one libcurl refuses; after a refusal the
// remaining settings are skipped.
class EasyOptions {
 public:
  EasyOptions(const CurlApi& api, CURL* easy) : api_(api), easy_(easy) {}

  template <typename T>
  void Set(CURLoption option, T value) {
    // libcurl reads numbers as long (curl_off_t for the *_LARGE options): an int or an
    // enumerator would be read wrongly.
    static_assert(
        !std::is_integral_v<T> || std::is_same_v<T, long> || std::is_same_v<T, curl_off_t>,
        "pass a long or a curl_off_t");
    static_assert(!std::is_enum_v<T>, "pass a long");
    if (refused_ != CURLE_OK) return;
    CURLcode rc = api_.easy_setopt(easy_, option, value);
    if (rc != CURLE_OK) {
      refused_ = rc;
      option_ = option;
    }
  }

  // The first refusal, naming its option; none when every option was taken.
  fault::Error Refusal() const {
    if (refused_ == CURLE_OK) return {};
    const curl_easyoption* info = api_.easy_option_by_id(option_);
    std::string name = info != nullptr ? std::string("CURLOPT_") + info->name
                                       : "option " + std::to_string(static_cast<int>(option_));
    return fault::Make<TransportError>(
        static_cast<int>(refused_),
        "curl: cannot set " + name + ": " + api_.easy_strerror(refused_));
  }

 private:
  const CurlApi& api_;
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
  CURLoption option_{};
};

// One request in flight. Lives until its response body is finished or closed.
class Transfer {
 public:
  Transfer(std::shared_ptr<Transport::Pool> pool, std::unique_ptr<HandlePair> pair,
           PoolLimits limits, const callctx::Context& ctx)
      : curl_(pair->curl),
        pool_(std::move(pool)),
        pair_(std::move(pair)),
        limits_(limits),
        ctx_(ctx) {
    errbuf_[0] = '\0';
  }
  ~Transfer() { Finish(/*reuse=*/false); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  fault::Error Start(const HTTPRequest& req, const Transport& t, const std::string& url,
                     const std::string& proxy, const std::string& host_override, bool is_https);
  // Drives the transfer until the final response headers are in.
  fault::Error AwaitHeaders(Duration header_timeout);
  // Reads body bytes; 0 at the end.
  fault::Result<size_t> ReadBody(char* buf, size_t n);
  // Ends the transfer; the handle pair goes back to the cache when `reuse` and the transfer
  // ended cleanly.
  void Finish(bool reuse);

  // Response head, valid after AwaitHeaders.
  int status_code = 0;
  std::string reason;
  std::string proto = "HTTP/1.1";
  int proto_major = 1, proto_minor = 1;
  Header header;
  bool asked_gzip = false;

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode OnSSLContext(CURL* easy, void* ssl_ctx, void* self);

  // Start's steps, in order; each returns its own error or the first option refused so far.
  fault::Error SetCallbacksAndLimits(EasyOptions& opts, const Transport& t, bool is_https);
  fault::Error SetHeaders(EasyOptions& opts, const HTTPRequest& req, const Transport& t,
                          const std::string& host_override);
  fault::Error SetMethodAndBody(EasyOptions& opts, const HTTPRequest& req);
  fault::Error SetTLS(EasyOptions& opts, const Transport& t);
  fault::Error AddToMulti();

  fault::Error Drive(const std::function<bool()>& ready, Clock::time_point deadline,
                     const fault::Error& deadline_error);
  void CollectMessages();
  fault::Error ResultError();

  const CurlApi& api() const { return curl_->api(); }

  CurlRef curl_;  // first: the library outlives every handle below
  // Keeps the pool alive until the pair has been given back, even if the transport is gone.
  std::shared_ptr<Transport::Pool> pool_;
  std::unique_ptr<HandlePair> pair_;
  PoolLimits limits_;
  callctx::Context ctx_;
  callctx::Registration registration_;
  // Atomic because the context's callback may set it on another thread while OnProgress reads it
  // on the driving one.
  std::atomic<bool> cancelled_{false};
  // Tells Finish whether the easy handle has to be removed from the multi handle.
  bool added_ = false;
  bool finished_ = false;

  // libcurl keeps this pointer and does not copy the list, so it must live until the transfer is
  // removed in Finish.
  curl_slist* headers_ = nullptr;
  std::string url_, proxy_, method_;
  // A private copy for OnSSLContext, which runs while the transfer is driven and not during Start.
  std::shared_ptr<TLSClientConfig> tls_;
  std::shared_ptr<Reader> req_body_;
  BodyFunc get_body_;
  // The request body's own error. libcurl reports just an aborted read, so ResultError returns
  // this one instead.
  fault::Error body_error_;
  fault::Error read_error_;  // sticky: every read after a failed one fails the same way

  bool in_final_block_ = false;
  bool headers_done_ = false;
  // Fields of the block being received. They become `header` only when that block proves to be the
  // final one.
  Header pending_header_;
  std::string body_buf_;
  // Index of the first unread byte in `body_buf_`; it never exceeds the buffer's size.
  size_t body_pos_ = 0;
  bool paused_ = false;
  // Set when libcurl reports the transfer complete, with success or failure in `result_`. Unread
  // body bytes may still be buffered then.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
};

// libcurl calls this once for each complete header line. Any return value other than the full
// length would abort the transfer, so ignored lines also return `len`.
size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->headers_done_) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    // A status line opens a new block, so the fields of an earlier interim response are discarded.
    t->pending_header_ = Header();
    size_t sp = line.find(' ');
    // In "HTTP/2 200" the space is at 6, so the version is the 6 - 5 = 1 character "2".
    std::string_view version = line.substr(5, sp == std::string_view::npos ? line.npos : sp - 5);
    if (version == "2" || version == "2.0") {
      t->proto = "HTTP/2.0", t->proto_major = 2, t->proto_minor = 0;
    } else if (version == "1.0") {
      t->proto = "HTTP/1.0", t->proto_major = 1, t->proto_minor = 0;
    } else if (version == "3" || version == "3.0") {
      t->proto = "HTTP/3.0", t->proto_major = 3, t->proto_minor = 0;
    } else {
      t->proto = "HTTP/1.1", t->proto_major = 1, t->proto_minor = 1;
    }
    t->status_code = 0;
    t->reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      // For "404 Not Found" the second space is at 3, giving code 404 and reason "Not Found".
      // Without a second space the whole rest is the code.
      auto code = parseutil::ParseInt32(rest.substr(0, sp2));
      // A code that does not parse becomes 0, which the blank-line test below does not accept as
      // final.
      t->status_code = code.ok() ? *code : 0;
      if (sp2 != std::string_view::npos) {
        std::string_view r = rest.substr(sp2 + 1);
        while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
        t->reason = std::string(r);
      }
    }
    t->in_final_block_ = true;
    return len;
  }
  if (line.empty()) {
    // A blank line ends a block. A 1xx block is interim and the real response follows, except 101,
    // after which no further head comes: 103 then 200 completes at the 200.
    if (t->status_code >= 200 || t->status_code == 101) {
      t->header = std::move(t->pending_header_);
      t->headers_done_ = true;
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t')) {
    // An obsolete folded continuation line: join it to the last value.
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pending_header_.Add(name, std::string(value));
  return len;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  // Holds the server back while the caller reads slowly. Nothing of this delivery is taken;
  // libcurl hands over the same bytes again once ReadBody resumes the transfer.
  if (t->body_buf_.size() - t->body_pos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Starts again at the front once everything has been read. While unread bytes remain, the read
  // part stays in place.
  if (t->body_pos_ > 0 && t->body_pos_ == t->body_buf_.size()) {
    t->body_buf_.clear();
    t->body_pos_ = 0;
  }
  t->body_buf_.append(data, len);
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // An upload without a body, such as an empty POST, ends here at once.
  if (!t->req_body_) return 0;
  auto n = t->req_body_->Read(data, size * count);
  if (!n.ok()) {
    // Saved before the abort, since the abort code cannot carry the reader's error.
    t->body_error_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl calls this when it has to send the body again, for example after a reused connection
// turned out to be closed.
int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // Only a rewind to the very start is supported.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->req_body_) return CURL_SEEKFUNC_OK;
  // Seeking the same reader is tried first, then a fresh body from `get_body_`; with neither,
  // libcurl is told that it cannot rewind.
  if (auto* seeker = dynamic_cast<Seeker*>(t->req_body_.get())) {
    return seeker->Seek(0, Whence::kStart).ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  if (t->get_body_) {
    auto fresh = t->get_body_();
    // The old body is still in place here, and Finish will close it.
    if (!fresh.ok()) return CURL_SEEKFUNC_FAIL;
    (void)t->req_body_->Close();  // replaced by the fresh one
    t->req_body_ = std::move(fresh).value();
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  // A nonzero result makes libcurl abort. ResultError then reports the context's error, because it
  // looks at the context first.
  return t->cancelled_.load() ? 1 : 0;
}

// Runs when libcurl sets up a new TLS connection. A reused connection does not pass here, which is
// why RoundTrip puts these settings into the pool key. A result other than CURLE_OK fails the
// connection.
CURLcode Transfer::OnSSLContext(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const TLSClientConfig& tls = *t->tls_;
  if (tls.min_version != TLSVersion::kDefault) {
    // The enumerators hold the protocol's own version numbers, which OpenSSL's constants share, so
    // a cast is enough.
    SSL_CTX_set_min_proto_version(ctx, static_cast<int>(tls.min_version));
  }
  if (tls.root_cas && !tls.insecure_skip_verify) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    // The store takes its own reference to each certificate, so the pool is left untouched. An
    // empty pool gives an empty store, which trusts nothing.
    for (const auto& cert : tls.root_cas->certs()) X509_STORE_add_cert(store, cert.get());
    // Replaces the context's previous store and hands this one over, so it is not freed here.
    SSL_CTX_set_cert_store(ctx, store);
  }
  if (tls.client_certificate && !tls.client_certificate->empty()) {
    const Certificate& c = *tls.client_certificate;
    if (SSL_CTX_use_certificate(ctx, c.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    // The intermediates after the leaf are added with their own references, so the shared chain
    // stays valid for other transfers.
    for (size_t i = 1; i < c.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, c.chain[i].get());
    // Set after the certificate, so that OpenSSL can check that the two belong together.
    if (SSL_CTX_use_PrivateKey(ctx, c.private_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (!tls.server_name.empty() && !tls.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, tls.server_name.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, tls.server_name.c_str(), tls.server_name.size());
    }
  }
  // A name that failed to parse as an address leaves an error behind, which could be mistaken for
  // a failure of the handshake that follows.
  ERR_clear_error();
  return CURLE_OK;
}

fault::Error Transfer::Start(const HTTPRequest& req, const Transport& t, const std::string& url,
                             const std::string& proxy, const std::string& host_override,
                             bool is_https) {
  if (!pair_ || !pair_->valid()) return fault::New("curl: cannot make a transfer handle");
  api().easy_reset(pair_->easy);
  url_ = url;
  proxy_ = proxy;
  method_ = req.method;
  req_body_ = req.body;
  get_body_ = req.get_body;

  EasyOptions opts(api(), pair_->easy);
  if (fault::Error err = SetCallbacksAndLimits(opts, t, is_https)) return err;
  if (fault::Error err = SetHeaders(opts, req, t, host_override)) return err;
  if (fault::Error err = SetMethodAndBody(opts, req)) return err;
  if (fault::Error err = SetTLS(opts, t)) return err;
  return AddToMulti();
}

// The destination, this transfer's callbacks, the protocol and the transport's time limits,
// keep-alive and reuse settings, the socket and the proxy.
fault::Error Transfer::SetCallbacksAndLimits(EasyOptions& opts, const Transport& t, bool is_https) {
  opts.Set(CURLOPT_URL, url_.c_str());
  opts.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  opts.Set(CURLOPT_FOLLOWLOCATION, 0L);
  opts.Set(CURLOPT_NOSIGNAL, 1L);
  opts.Set(CURLOPT_ERRORBUFFER, errbuf_);
  opts.Set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  opts.Set(CURLOPT_HEADERDATA, this);
  opts.Set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  opts.Set(CURLOPT_WRITEDATA, this);
  opts.Set(CURLOPT_READFUNCTION, &Transfer::OnRead);
  opts.Set(CURLOPT_READDATA, this);
  opts.Set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
  opts.Set(CURLOPT_SEEKDATA, this);
  opts.Set(CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  opts.Set(CURLOPT_XFERINFODATA, this);
  opts.Set(CURLOPT_NOPROGRESS, 0L);
  opts.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opts.Set(CURLOPT_HTTP_VERSION, static_cast<long>(t.force_attempt_http2 ? CURL_HTTP_VERSION_2TLS
                                                                         : CURL_HTTP_VERSION_1_1));
  auto ms = [](Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  Duration connect = t.dial_timeout;
  if (is_https && connect.count() > 0) connect += t.tls_handshake_timeout;
  if (connect.count() > 0) opts.Set(CURLOPT_CONNECTTIMEOUT_MS, ms(connect));
  if (t.dial_keep_alive.count() > 0) {
    long secs = std::max<long>(1, ms(t.dial_keep_alive) / 1000);
    opts.Set(CURLOPT_TCP_KEEPALIVE, 1L);
    opts.Set(CURLOPT_TCP_KEEPIDLE, secs);
    opts.Set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (t.dual_stack) opts.Set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  if (t.expect_continue_timeout.count() > 0) {
    opts.Set(CURLOPT_EXPECT_100_TIMEOUT_MS, ms(t.expect_continue_timeout));
  }
  if (t.disable_keep_alives) opts.Set(CURLOPT_FORBID_REUSE, 1L);
  if (t.idle_conn_timeout.count() > 0) {
    opts.Set(CURLOPT_MAXAGE_CONN, std::max<long>(1, ms(t.idle_conn_timeout) / 1000));
  }
  if (!t.unix_socket_path.empty()) opts.Set(CURLOPT_UNIX_SOCKET_PATH, t.unix_socket_path.c_str());
  opts.Set(CURLOPT_PROXY, proxy_.c_str());  // "" = never a proxy, not even curl's env
  if (is_https) opts.Set(CURLOPT_SSL_EC_CURVES, kTLSGroups);
  return opts.Refusal();
}

// The request's headers (checked first), the Host override, and the headers curl would add on
// its own turned off; asks for gzip unless the caller chose an encoding or a range.
fault::Error Transfer::SetHeaders(EasyOptions& opts, const HTTPRequest& req, const Transport& t,
                                  const std::string& host_override) {
  bool has_expect = false, has_accept = false, has_accept_encoding = false, has_range = false;
  for (const auto& [name, values] : req.header) {
    bool valid_name = !name.empty();
    for (unsigned char c : name) valid_name = valid_name && IsTokenChar(c);
    if (!valid_name) return fault::Errorf("invalid HTTP header name \"%s\"", name);
    if (name == "Host") continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return fault::Errorf("invalid value for HTTP header \"%s\"", name);
      }
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      headers_ = api().slist_append(headers_, line.c_str());
    }
    has_expect |= name == "Expect";
    has_accept |= name == "Accept";
    has_accept_encoding |= name == "Accept-Encoding";
    has_range |= name == "Range";
  }
  if (!host_override.empty()) {
    if (!ValidHeaderValue(host_override)) return fault::New("invalid Host header");
    headers_ = api().slist_append(headers_, ("Host: " + host_override).c_str());
  }
  if (!has_expect) headers_ = api().slist_append(headers_, "Expect:");
  if (!has_accept) headers_ = api().slist_append(headers_, "Accept:");
  opts.Set(CURLOPT_HTTPHEADER, headers_);
  if (!t.disable_compression && !has_accept_encoding && !has_range && req.method != "HEAD") {
    opts.Set(CURLOPT_ACCEPT_ENCODING, "gzip");
    asked_gzip = true;
  }
  return opts.Refusal();
}

// HEAD asks for no body; a body, POST, PUT and PATCH upload (chunked when the length is not
// known); anything else is a GET or a custom method without a body. An empty body is closed.
fault::Error Transfer::SetMethodAndBody(EasyOptions& opts, const HTTPRequest& req) {
  bool has_body = req_body_ != nullptr;
  int64_t length = req.content_length;
  // A length of 0 may mean "empty" or "not set". A reader that reports 0 bytes left is empty; for
  // any other the length becomes -1.
  if (has_body && length == 0) {
    if (auto* lr = dynamic_cast<LenReader*>(req_body_.get()); lr != nullptr && lr->Len() == 0) {
      has_body = false;
    } else {
      length = -1;  // unknown: chunked
    }
  }
  if (req.method == "HEAD") {
    opts.Set(CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    opts.Set(CURLOPT_UPLOAD, 1L);
    // -1 means unknown, which HTTP/1.1 sends in chunks; without a body the size is an explicit 0.
    opts.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? length : 0));
    // An upload is a PUT by default, so the real method is put back here.
    opts.Set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    opts.Set(CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") opts.Set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (!has_body && req_body_) {
    (void)req_body_->Close();  // not sent: nothing depends on it
    req_body_.reset();
  }
  return opts.Refusal();
}

// With a TLS configuration: verification as it asks, and the hook that applies the rest to
// each connection's context (OnSSLContext).
fault::Error Transfer::SetTLS(EasyOptions& opts, const Transport& t) {
  // Without a configuration libcurl's own verification and default roots stay in force.
  if (!t.tls_client_config) return opts.Refusal();
  tls_ = std::make_shared<TLSClientConfig>(*t.tls_client_config);
  if (tls_->insecure_skip_verify) {
    opts.Set(CURLOPT_SSL_VERIFYPEER, 0L);
    opts.Set(CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!tls_->server_name.empty()) {
    opts.Set(CURLOPT_SSL_VERIFYHOST, 0L);  // checked against server_name instead
  }
  if (tls_->root_cas) {
    // Drops libcurl's default roots, since OnSSLContext installs a store with the pool's
    // certificates alone.
    opts.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    opts.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  opts.Set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
  opts.Set(CURLOPT_SSL_CTX_DATA, this);
  return opts.Refusal();
}

// Starts the transfer on its multi handle; the context's end cancels it from then on.
fault::Error Transfer::AddToMulti() {
  CURLMcode mc = api().multi_add_handle(pair_->multi, pair_->easy);
  if (mc != CURLM_OK) return fault::Make<TransportError>(0, api().multi_strerror(mc));
  added_ = true;
  CURLM* multi = pair_->multi;
  registration_ = ctx_.OnDone([this, multi] {
    cancelled_.store(true);
    api().multi_wakeup(multi);
  });
  return {};
}

void Transfer::CollectMessages() {
  int queued = 0;
  while (CURLMsg* msg = api().multi_info_read(pair_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

fault::Error Transfer::ResultError() {
  if (ctx_.Done()) return ctx_.Err();
  if (body_error_) return body_error_;
  std::string text = errbuf_[0] != '\0' ? errbuf_ : api().easy_strerror(result_);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  fault::Error err = fault::Make<TransportError>(static_cast<int>(result_), text);
  if (result_ == CURLE_SSL_CONNECT_ERROR &&
      (text.find("wrong version number") != std::string::npos ||
       text.find("packet length too long") != std::string::npos ||
       text.find("record layer failure") != std::string::npos)) {
    return fault::Make<NotTLSError>(std::move(err));
  }
  return err;
}

fault::Error Transfer::Drive(const std::function<bool()>& ready, Clock::time_point deadline,
                             const fault::Error& deadline_error) {
  while (!ready() && !done_) {
    if (ctx_.Done()) return ctx_.Err();
    int running = 0;
    CURLMcode mc = api().multi_perform(pair_->multi, &running);
    if (mc != CURLM_OK) return fault::Make<TransportError>(0, api().multi_strerror(mc));
    CollectMessages();
    if (ready() || done_) break;
    auto now = Clock::now();
    if (deadline != Clock::time_point::max() && now >= deadline) return deadline_error;
    int timeout_ms = 1000;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 1, 1000));
    }
    int fds = 0;
    api().multi_poll(pair_->multi, nullptr, 0, timeout_ms, &fds);
  }
  if (done_ && result_ != CURLE_OK) return ResultError();
  if (!ready() && ctx_.Done()) return ctx_.Err();
  return {};
}

fault::Error Transfer::AwaitHeaders(Duration header_timeout) {
  // 0 or less sets no limit. The time starts here, so connecting and sending the request count
  // towards it.
  auto deadline =
      header_timeout.count() > 0 ? Clock::now() + header_timeout : Clock::time_point::max();
  static const fault::Error kHeaderTimeout = fault::New("timed out awaiting the response headers");
  auto err = Drive([this] { return headers_done_; }, deadline, kHeaderTimeout);
  if (err) return err;
  // The transfer ended without an error but no final block arrived.
  if (!headers_done_)
    return fault::Make<TransportError>(CURLE_GOT_NOTHING,
                                       "server closed the connection "
                                       "without a complete response");
  return {};
}

fault::Result<size_t> Transfer::ReadBody(char* buf, size_t n) {
  if (read_error_) return read_error_;
  if (n == 0) return size_t{0};
  if (finished_ && body_pos_ >= body_buf_.size()) {
    if (done_ && result_ != CURLE_OK) return ResultError();
    return size_t{0};
  }
  if (body_pos_ >= body_buf_.size() && !done_) {
    if (paused_) {
      paused_ = false;
      api().easy_pause(pair_->easy, CURLPAUSE_CONT);
    }
    auto err = Drive([this] { return body_pos_ < body_buf_.size(); }, Clock::time_point::max(), {});
    if (err) {
      read_error_ = err;
      Finish(false);
      return err;
    }
  }
  if (body_pos_ < body_buf_.size()) {
    size_t count = std::min(n, body_buf_.size() - body_pos_);
    std::memcpy(buf, body_buf_.data() + body_pos_, count);
    body_pos_ += count;
    return count;
  }
  // Done and drained.
  if (result_ != CURLE_OK) {
    read_error_ = ResultError();
    Finish(false);
    return read_error_;
  }
  Finish(true);
  return size_t{0};
}

void Transfer::Finish(bool reuse) {
  if (finished_) return;
  finished_ = true;
  // Given up before libcurl finished it: its resolver thread may outlive the handles.
  if (added_ && !done_) internal::Curl::KeepMapped();
  registration_.Release();
  if (pair_ && added_) api().multi_remove_handle(pair_->multi, pair_->easy);
  added_ = false;
  if (headers_ != nullptr) {
    api().slist_free_all(headers_);
    headers_ = nullptr;
  }
  if (req_body_) {
    (void)req_body_->Close();  // the transfer is over: nothing depends on it
    req_body_.reset();
  }
  if (pair_ && reuse && done_ && result_ == CURLE_OK && limits_.keep_alive) {
    api().easy_reset(pair_->easy);  // drops pointers to this transfer
    pool_->Return(std::move(pair_), limits_);
  }
  pair_.reset();
}

// The response body: reads drive the transfer.
class CurlBody : public Reader {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  fault::Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return fault::New("read on a closed response body");
    return t_->ReadBody(buf, n);
  }
  fault::Error Close() override {
    // Destroying the transfer finishes it without reuse, which changes nothing if the end of the
    // body was already read.
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

Transport::Transport() : pool_(std::make_shared<Pool>()) {}
Transport::~Transport() = default;

void Transport::CloseIdleConnections() {
  // Swapped out under the lock and destroyed after it, so closing connections does not hold up
  // other requests. Pairs in use are not affected and may still be returned later.
  std::list<std::unique_ptr<HandlePair>> idle;
  {
    locks::MutexLock lock(pool_->mu);
    idle.swap(pool_->idle);
  }
}

int Transport::IdleConnections() const {
  locks::MutexLock lock(pool_->mu);
  return static_cast<int>(pool_->idle.size());
}

int Transport::IdleConnections(std::string_view host_key) const {
  locks::MutexLock lock(pool_->mu);
  int n = 0;
  for (const auto& p : pool_->idle) n += p->host_key == host_key ? 1 : 0;
  return n;
}

DoResult Transport::RoundTrip(const RequestPtr& req) {
  if (!req) return {nullptr, fault::New("no request to send")};
  if (req->context.Done()) return {nullptr, req->context.Err()};
  // With a Unix-domain socket the URL's host only names the "Host" header (it may even be the
  // socket's path); connections go to the socket.
  std::string url = req->url;
  std::string host_override = req->host;
  if (!unix_socket_path.empty()) {
    std::string old_host;
    url = internal::ReplaceAuthority(req->url, "localhost", &old_host);
    if (host_override.empty()) host_override = old_host;
  }
  auto parts = internal::SplitURL(url);
  if (!parts.ok()) {
    if (!req->url.empty() && req->url[0] == '/') {
      return {nullptr, fault::New("no host in the request URL")};
    }
    return {nullptr, fault::Errorf("parse \"%s\": %s", RedactURL(req->url), parts.error().Text())};
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return {nullptr, fault::Errorf("unsupported protocol scheme \"%s\"", parts->scheme)};
  }
  if (parts->host.empty()) return {nullptr, fault::New("no host in the request URL")};
  bool is_https = parts->scheme == "https";
  std::string host_key = unix_socket_path.empty()
                             ? parts->scheme + "://" +
                                   (parts->ipv6 ? "[" + parts->host + "]" : parts->host) + ":" +
                                   parts->port
                             : "unix:" + unix_socket_path;

  std::string proxy_url;
  if (unix_socket_path.empty() && proxy) {
    auto p = proxy(*req);
    if (!p.ok()) return {nullptr, p.error()};
    proxy_url = *p;
  }

  std::string key = host_key + "|" + unix_socket_path + "|" + proxy_url + "|" +
                    (force_attempt_http2 ? "h2" : "h1");
  if (tls_client_config) {
    const auto& tls = *tls_client_config;
    key += "|" + std::to_string(tls.root_cas ? tls.root_cas->id() : 0) + "|" +
           std::to_string(tls.client_certificate ? tls.client_certificate->id : 0) + "|" +
           tls.server_name + "|" + (tls.insecure_skip_verify ? "i" : "v") + "|" +
           std::to_string(static_cast<int>(tls.min_version));
  }

  PoolLimits limits{!disable_keep_alives, max_idle_conns, max_idle_conns_per_host,
                    idle_conn_timeout};
  auto checked_out = pool_->Checkout(key, idle_conn_timeout);
  if (!checked_out.ok()) return {nullptr, checked_out.error()};
  std::unique_ptr<HandlePair> pair = std::move(checked_out).value();
  pair->key = key;
  pair->host_key = host_key;
  auto transfer = std::make_unique<Transfer>(pool_, std::move(pair), limits, req->context);
  if (auto err = transfer->Start(*req, *this, url, proxy_url, host_override, is_https)) {
    return {nullptr, err};
  }
  if (auto err = transfer->AwaitHeaders(response_header_timeout)) return {nullptr, err};

  auto resp = std::make_shared<HTTPResponse>();
  resp->status_code = transfer->status_code;
  std::string reason = transfer->reason.empty() ? StatusText(resp->status_code) : transfer->reason;
  resp->status = std::to_string(resp->status_code) + (reason.empty() ? "" : " " + reason);
  resp->proto = transfer->proto;
  resp->proto_major = transfer->proto_major;
  resp->proto_minor = transfer->proto_minor;
  resp->header = transfer->header;
  std::string length = resp->header.Get("Content-Length");
  if (!length.empty()) {
    auto n = parseutil::ParseInt64(length);
    if (n.ok() && *n >= 0) resp->content_length = *n;
  }
  if (transfer->asked_gzip && resp->header.Get("Content-Encoding") == "gzip") {
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->content_length = -1;
    resp->uncompressed = true;
  }
  if (req->method == "HEAD" || resp->status_code == 204 || resp->status_code == 304) {
    if (req->method != "HEAD") resp->content_length = 0;
  }
  resp->request = req;
  resp->body = std::make_shared<CurlBody>(std::move(transfer));
  return {resp, {}};
}

fault::Result<LibCurlHold> HoldLibCurl() {
  auto curl = internal::Curl::Load();
  if (!curl.ok()) return curl.error();
  return LibCurlHold(std::move(curl).value());
}

fault::Error ConfigureHTTP2(Transport& transport) {
  auto curl = internal::Curl::Load();
  if (!curl.ok()) return curl.error();
  curl_version_info_data* info = (*curl)->api().version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_HTTP2) == 0) {
    return fault::New("http2: libcurl was built without HTTP/2 support");
  }
  transport.force_attempt_http2 = true;
  return {};
}

}  // namespace httpclient
