#include "pluginframework/h2_guard.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"

namespace plugin {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// HTTP/2 (RFC 9113) frame types and flags read by the guard.
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kContinuation = 9,
};
constexpr uint8_t kAck = 0x1, kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kEnhanceYourCalm = 0xb;
constexpr size_t kClientPreface = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

struct FrameHead {
  uint32_t length;
  uint8_t type, flags;
  uint32_t stream;
};

// Finds the frame headers in one direction's byte stream, fed in pieces of any size.
class FrameScanner {
 public:
  explicit FrameScanner(size_t preface) : skip_(preface) {}

  // Calls `on_frame(FrameHead)` for each frame header completed by `bytes`; stops early (and
  // returns false) when it returns false.
  template <typename F>
  bool Feed(std::string_view bytes, F&& on_frame) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (skip_ > 0) {
        const size_t k = std::min<uint64_t>(skip_, bytes.size() - i);
        skip_ -= k;
        i += k;
        continue;
      }
      head_[have_++] = static_cast<unsigned char>(bytes[i++]);
      if (have_ < sizeof head_) continue;
      have_ = 0;
      FrameHead h{uint32_t(head_[0]) << 16 | uint32_t(head_[1]) << 8 | head_[2], head_[3], head_[4],
                  (uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 |
                   head_[8]) &
                      0x7fffffffu};
      skip_ = h.length;
      if (!on_frame(h)) return false;
    }
    return true;
  }
  // Whether the bytes fed so far end at a frame boundary.
  bool AtBoundary() const { return skip_ == 0 && have_ == 0; }

 private:
  uint64_t skip_;  // bytes of the preface or of a payload still to pass
  unsigned char head_[9] = {};
  size_t have_ = 0;
};

// Bytes waiting to be written, appended at the end and taken from the front.
struct Pending {
  std::string bytes;
  size_t pos = 0;
  size_t size() const { return bytes.size() - pos; }
  const char* data() const { return bytes.data() + pos; }
  void Take(size_t n) {
    pos += n;
    if (pos == bytes.size()) {
      bytes.clear();
      pos = 0;
    } else if (pos > (64u << 10)) {
      bytes.erase(0, pos);
      pos = 0;
    }
  }
};

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One relayed connection: the peer's socket (with its TLS session, if any) and the guard's end
// of the socket pair whose other end gRPC serves. Used by the relaying thread only.
struct Conn {
  UniqueFd peer, inner;
  SSLPtr ssl;  // null for plain connections
  bool handshaken = false;
  Clock::time_point handshake_deadline;
  bool handshake_wants_write = false;
  bool read_wants_write = false, write_wants_read = false;

  Pending to_inner, to_peer;
  FrameScanner from_peer{kClientPreface}, from_server{0};
  absl::flat_hash_set<uint32_t> open;  // streams the peer opened that have not ended
  uint32_t last_peer_stream = 0;
  bool in_header_block = false;
  uint64_t header_block = 0;
  int64_t unanswered = 0;  // PING and SETTINGS frames relayed to gRPC and not yet acknowledged

  bool peer_done = false;   // the peer closed, or its socket or TLS session failed
  bool inner_done = false;  // gRPC closed its end
  bool failed = false;      // the peer went beyond a limit
  std::optional<Clock::time_point> ending_since;  // failed or gRPC closed, bytes left for the peer

  // Reads the peer's frame headers; false once the peer goes beyond a limit.
  bool OnPeerFrame(const FrameHead& h) {
    switch (h.type) {
      case kHeaders:
        if (h.stream % 2 == 1 && h.stream > last_peer_stream) {
          last_peer_stream = h.stream;
          open.insert(h.stream);
          if (open.size() > kH2GuardMaxStreams) return false;
        }
        header_block = h.length;
        in_header_block = (h.flags & kEndHeaders) == 0;
        break;
      case kContinuation:
        header_block += h.length;
        if ((h.flags & kEndHeaders) != 0) in_header_block = false;
        break;
      case kRstStream:
        open.erase(h.stream);
        break;
      case kPing:
      case kSettings:
        if ((h.flags & kAck) == 0) ++unanswered;
        break;
      default:
        break;
    }
    return header_block <= kH2GuardMaxHeaderBlock;
  }

  void OnServerFrame(const FrameHead& h) {
    if ((h.type == kPing || h.type == kSettings) && (h.flags & kAck) != 0 && unanswered > 0) {
      --unanswered;
    }
    if (h.type == kRstStream ||
        ((h.type == kHeaders || h.type == kData) && (h.flags & kEndStream) != 0)) {
      open.erase(h.stream);
    }
  }

  // The peer went beyond a limit: gRPC's end is closed (it drops every call of the
  // connection) and the peer is told GOAWAY if the bytes queued for it end at a frame boundary.
  void Fail() {
    failed = true;
    inner.Reset();
    to_inner = Pending();
    if (from_server.AtBoundary()) {
      const uint32_t last = last_peer_stream;
      const unsigned char goaway[17] = {0,
                                        0,
                                        8,
                                        kGoAway,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        uint8_t(last >> 24),
                                        uint8_t(last >> 16),
                                        uint8_t(last >> 8),
                                        uint8_t(last),
                                        0,
                                        0,
                                        0,
                                        uint8_t(kEnhanceYourCalm)};
      to_peer.bytes.append(reinterpret_cast<const char*>(goaway), sizeof goaway);
    }
  }

  bool MayReadPeer() const {
    return handshaken && !peer_done && !failed && to_inner.size() < kH2GuardBufferBytes &&
           to_peer.size() < kH2GuardBufferBytes && unanswered < kH2GuardMaxUnanswered;
  }
  bool MayReadInner() const {
    return inner.valid() && !inner_done && !failed && to_peer.size() < kH2GuardBufferBytes;
  }

  // Moves what can be moved without blocking; true when anything moved.
  bool Step() {
    bool moved = false;
    if (!handshaken) {
      handshake_wants_write = false;
      const int rc = SSL_accept(ssl.get());
      if (rc == 1) {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl.get(), &proto, &len);
        handshaken = true;
        if (std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") {
          peer_done = true;  // as gRPC's own TLS: no HTTP/2 without "h2" chosen by ALPN
        }
        moved = true;
      } else {
        const int e = SSL_get_error(ssl.get(), rc);
        if (e == SSL_ERROR_WANT_WRITE) {
          handshake_wants_write = true;
        } else if (e != SSL_ERROR_WANT_READ) {
          peer_done = true;
        }
        ERR_clear_error();
        return false;
      }
    }
    char buf[16384];
    // From the peer.
    while (MayReadPeer()) {
      ssize_t n;
      if (ssl) {
        read_wants_write = false;
        const int r = SSL_read(ssl.get(), buf, sizeof buf);
        if (r <= 0) {
          const int e = SSL_get_error(ssl.get(), r);
          if (e == SSL_ERROR_WANT_WRITE) {
            read_wants_write = true;
          } else if (e != SSL_ERROR_WANT_READ) {
            peer_done = true;
          }
          ERR_clear_error();
          break;
        }
        n = r;
      } else {
        n = ::read(peer.get(), buf, sizeof buf);
        if (n < 0 && WouldBlock()) break;
        if (n <= 0) {
          peer_done = true;
          break;
        }
      }
      moved = true;
      const std::string_view got(buf, size_t(n));
      if (!from_peer.Feed(got, [this](const FrameHead& h) { return OnPeerFrame(h); })) {
        Fail();
        break;
      }
      to_inner.bytes.append(got);
    }
    // To gRPC.
    while (inner.valid() && !inner_done && to_inner.size() > 0) {
      const ssize_t n = ::send(inner.get(), to_inner.data(), to_inner.size(), MSG_NOSIGNAL);
      if (n < 0 && WouldBlock()) break;
      if (n <= 0) {
        inner_done = true;
        break;
      }
      to_inner.Take(size_t(n));
      moved = true;
    }
    // From gRPC.
    while (MayReadInner()) {
      const ssize_t n = ::read(inner.get(), buf, sizeof buf);
      if (n < 0 && WouldBlock()) break;
      if (n <= 0) {
        inner_done = true;
        break;
      }
      moved = true;
      const std::string_view got(buf, size_t(n));
      from_server.Feed(got, [this](const FrameHead& h) {
        OnServerFrame(h);
        return true;
      });
      to_peer.bytes.append(got);
    }
    // To the peer.
    while (!peer_done && to_peer.size() > 0) {
      ssize_t n;
      if (ssl) {
        write_wants_read = false;
        const int size = int(std::min<size_t>(to_peer.size(), 1u << 20));
        const int w = SSL_write(ssl.get(), to_peer.data(), size);
        if (w <= 0) {
          const int e = SSL_get_error(ssl.get(), w);
          if (e == SSL_ERROR_WANT_READ) {
            write_wants_read = true;
          } else if (e != SSL_ERROR_WANT_WRITE) {
            peer_done = true;
          }
          ERR_clear_error();
          break;
        }
        n = w;
      } else {
        n = ::send(peer.get(), to_peer.data(), to_peer.size(), MSG_NOSIGNAL);
        if (n < 0 && WouldBlock()) break;
        if (n <= 0) {
          peer_done = true;
          break;
        }
      }
      to_peer.Take(size_t(n));
      moved = true;
    }
    return moved;
  }

  // Whether the connection is over: the peer is gone, its handshake took too long, or it
  // failed or gRPC closed and what was left for the peer is written (or could not be written
  // within `kLinger`). Sets `deadline` to when it will be over if nothing moves.
  bool Over(Clock::time_point now, std::optional<Clock::time_point>* deadline) {
    static constexpr auto kLinger = std::chrono::seconds(2);
    if (peer_done) return true;
    if (!handshaken) {
      *deadline = handshake_deadline;
      return now >= handshake_deadline;
    }
    if (!failed && !inner_done) return false;
    if (to_peer.size() == 0) return true;
    if (!ending_since) ending_since = now;
    *deadline = *ending_since + kLinger;
    return now >= **deadline;
  }

  void Events(pollfd* p, pollfd* q) const {
    short pe = 0;
    if (!handshaken) {
      pe = handshake_wants_write ? POLLOUT : POLLIN;
    } else {
      if ((MayReadPeer() && !read_wants_write) || write_wants_read) pe |= POLLIN;
      if ((to_peer.size() > 0 && !write_wants_read) || read_wants_write) pe |= POLLOUT;
    }
    *p = {peer.get(), pe, 0};
    short qe = 0;
    if (MayReadInner()) qe |= POLLIN;
    if (to_inner.size() > 0) qe |= POLLOUT;
    *q = {inner.valid() ? inner.get() : -1, qe, 0};
  }
};

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

fault::Result<SSLCtxPtr> ServerContext(const TLSConfig& tls) {
  auto fail = [](const char* what) {
    ERR_clear_error();
    return fault::Errorf("tls: %s", what);
  };
  if (tls.min_version == TLSVersion::kTLS13) {
    return fault::New("tls: a minimum version of TLS 1.3 is not supported by this transport");
  }
  if (tls.cert_chain_pem.empty() || tls.private_key_pem.empty()) {
    return fault::New("tls: the server configuration has no certificate or private key");
  }
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  BioPtr chain(BIO_new_mem_buf(tls.cert_chain_pem.data(), int(tls.cert_chain_pem.size())));
  X509Ptr leaf(chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return fail("cannot read the server certificate");
  }
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return fail("cannot read the server certificate chain");
    }
  }
  ERR_clear_error();  // the end of the PEM text
  BioPtr kb(BIO_new_mem_buf(tls.private_key_pem.data(), int(tls.private_key_pem.size())));
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail("cannot read the server private key, or it does not match the certificate");
  }

  int verify = SSL_VERIFY_NONE;
  if (tls.require_and_verify_client_cert) {
    verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else if (!tls.client_ca_pem.empty()) {
    verify = SSL_VERIFY_PEER;
  }
  if (verify != SSL_VERIFY_NONE) {
    BioPtr cab(BIO_new_mem_buf(tls.client_ca_pem.data(), int(tls.client_ca_pem.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int roots = 0;
    while (X509* ca = cab ? PEM_read_bio_X509(cab.get(), nullptr, nullptr, nullptr) : nullptr) {
      const int ok = X509_STORE_add_cert(store, ca);
      X509_free(ca);
      if (ok != 1) return fail("cannot read the client CA certificates");
      ++roots;
    }
    ERR_clear_error();
    if (roots == 0 && tls.require_and_verify_client_cert) {
      return fail("no client CA certificate to verify clients with");
    }
  }
  SSL_CTX_set_verify(ctx.get(), verify, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectH2, nullptr);
  return ctx;
}

}  // namespace

struct H2Guard::Impl {
  SSLCtxPtr ctx;  // null: plain connections
  UniqueFd wake_read, wake_write;

  locks::Mutex mu;
  std::vector<std::unique_ptr<Conn>> incoming ABSL_GUARDED_BY(mu);
  int admitted ABSL_GUARDED_BY(mu) = 0;  // connections admitted and not yet closed
  bool stopping ABSL_GUARDED_BY(mu) = false;

  locks::Mutex join_mu;  // held while joining the thread
  bool joined ABSL_GUARDED_BY(join_mu) = false;

  void Wake() {
    const char b = 0;
    (void)!::write(wake_write.get(), &b, 1);  // a full pipe wakes the loop as well
  }

  void Run() ABSL_LOCKS_EXCLUDED(mu) {
    std::vector<std::unique_ptr<Conn>> conns;  // the relaying thread's own
    std::optional<Clock::time_point> trim_at;
    std::vector<pollfd> fds;
    for (;;) {
      {
        locks::MutexLock lock(mu);
        if (stopping) break;
        for (auto& c : incoming) conns.push_back(std::move(c));
        incoming.clear();
      }
      auto now = Clock::now();
      // Step every connection until nothing moves, then drop those that are over.
      std::optional<Clock::time_point> next;
      for (auto it = conns.begin(); it != conns.end();) {
        Conn& c = **it;
        while (c.Step()) {
        }
        std::optional<Clock::time_point> deadline;
        if (!c.Over(now, &deadline)) {
          if (deadline) next = std::min(next.value_or(*deadline), *deadline);
          ++it;
          continue;
        }
        it = conns.erase(it);
        trim_at = now + std::chrono::seconds(1);
        locks::MutexLock lock(mu);
        --admitted;
      }
      if (trim_at && now >= *trim_at) {
        // gRPC has let go of what the closed connections held by now; glibc keeps freed memory
        // in its arenas unless told to hand it back.
        ::malloc_trim(0);
        trim_at.reset();
      }
      if (trim_at) next = std::min(next.value_or(*trim_at), *trim_at);
      fds.assign(1 + 2 * conns.size(), pollfd{});
      fds[0] = {wake_read.get(), POLLIN, 0};
      for (size_t i = 0; i < conns.size(); ++i) {
        conns[i]->Events(&fds[1 + 2 * i], &fds[2 + 2 * i]);
      }
      int timeout = -1;
      if (next) {
        timeout = int(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count(), 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
        char drain[64];
        while (::read(wake_read.get(), drain, sizeof drain) > 0) {
        }
      }
    }
    conns.clear();
    locks::MutexLock lock(mu);
    incoming.clear();
    admitted = 0;
  }
};

H2Guard::H2Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

fault::Result<std::unique_ptr<H2Guard>> H2Guard::Start(const std::optional<TLSConfig>& tls) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    auto ctx = ServerContext(*tls);
    if (!ctx.ok()) return ctx.error();
    impl->ctx = std::move(ctx).value();
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fault::Errorf("h2 guard: pipe: %s", std::strerror(errno));
  }
  impl->wake_read.Reset(p[0]);
  impl->wake_write.Reset(p[1]);
  std::unique_ptr<H2Guard> guard(new H2Guard(std::move(impl)));
  guard->thread_ = std::thread([impl = guard->impl_.get()] { impl->Run(); });
  return guard;
}

H2Guard::~H2Guard() { Stop(); }

void H2Guard::Stop() {
  {
    locks::MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->Wake();
  locks::MutexLock lock(impl_->join_mu);
  if (impl_->joined) return;
  if (thread_.joinable()) thread_.join();
  impl_->joined = true;
}

fault::Result<UniqueFd> H2Guard::Admit(UniqueFd conn) {
  auto c = std::make_unique<Conn>();
  c->peer = std::move(conn);
  if (impl_->ctx) {
    c->ssl.reset(SSL_new(impl_->ctx.get()));
    if (!c->ssl || SSL_set_fd(c->ssl.get(), c->peer.get()) != 1) {
      ERR_clear_error();
      return fault::New("h2 guard: cannot start a TLS session");
    }
    c->handshake_deadline = Clock::now() + kH2GuardHandshakeLimit;
  } else {
    c->handshaken = true;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return fault::Errorf("h2 guard: socketpair: %s", std::strerror(errno));
  }
  c->inner.Reset(pair[0]);
  UniqueFd grpc_end(pair[1]);
  {
    locks::MutexLock lock(impl_->mu);
    if (impl_->stopping) return fault::New("h2 guard: stopped");
    if (impl_->admitted >= kH2GuardMaxConnections) {
      return fault::Errorf("h2 guard: %d connections already open", kH2GuardMaxConnections);
    }
    ++impl_->admitted;
    impl_->incoming.push_back(std::move(c));
  }
  impl_->Wake();
  return grpc_end;
}

}  // namespace plugin
