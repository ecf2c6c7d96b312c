/*
 * Puts TLS over a connected socket and presents it as a byte connection. `MakeTLS` builds a
 * context from the PEM settings, switches the socket to non-blocking, ties it to an OpenSSL
 * session through a custom BIO and finishes the handshake before the caller gets the connection.
 * Reads and writes then share one session: OpenSSL runs under `ssl_mu_`, but the waiting is done
 * in `poll` without it, so a blocked reader does not hold up a writer. `Close` wakes waiters
 * through an eventfd, and the descriptor is released once the last operation has left.
 */
#include "pluginframework/netrpc/tls_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "helper/locks/locks.h"
#include "muxer/frame.h"

namespace plugin {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Takes the earliest queued OpenSSL error and then empties the queue, so that leftovers are not
// blamed on a later call. With an empty queue the result is `what` alone.
std::string SSLErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e == 0) return std::string(what);
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// Every certificate of a PEM bundle.
fault::Result<std::vector<X509*>> ReadCerts(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fault::New(SSLErrorText("tls: out of memory"));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
  ERR_clear_error();  // the end of the bundle reads as an error
  BIO_free(bio);
  if (certs.empty()) return fault::New("tls: no certificate found in PEM data");
  // The caller owns one reference to each certificate and must free it. The list is not empty
  // here, which lets `UseIdentity` take element 0 unchecked.
  return certs;
}

fault::Error AddTrusted(SSL_CTX* ctx, const std::string& pem) {
  auto certs = ReadCerts(pem);
  if (!certs.ok()) return certs.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  fault::Error err;
  // The loop runs to the end even after a failure, because each certificate has to be freed; the
  // store keeps its own reference to those it accepts.
  for (X509* c : *certs) {
    if (!err && X509_STORE_add_cert(store, c) != 1) {
      err = fault::New(SSLErrorText("tls: cannot add trusted certificate"));
    }
    X509_free(c);
  }
  return err;
}

fault::Error UseIdentity(SSL_CTX* ctx, const TLSConfig& config) {
  auto certs = ReadCerts(config.cert_chain_pem);
  if (!certs.ok()) return certs.error();
  fault::Error err;
  // The first certificate in the bundle is the leaf and the rest are its chain. OpenSSL takes its
  // own references in both calls, so all the certificates are freed below.
  if (SSL_CTX_use_certificate(ctx, (*certs)[0]) != 1) {
    err = fault::New(SSLErrorText("tls: cannot use certificate"));
  }
  for (size_t i = 1; i < certs->size(); ++i) {
    if (!err && SSL_CTX_add1_chain_cert(ctx, (*certs)[i]) != 1) {
      err = fault::New(SSLErrorText("tls: cannot use chain certificate"));
    }
  }
  for (X509* c : *certs) X509_free(c);
  if (err) return err;
  BIO* bio = BIO_new_mem_buf(config.private_key_pem.data(),
                             static_cast<int>(config.private_key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) return fault::New(SSLErrorText("tls: cannot read private key"));
  int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fault::New(SSLErrorText("tls: private key does not match certificate"));
  }
  return {};
}

fault::Result<CtxPtr> MakeContext(const TLSConfig& config, bool server) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return fault::New(SSLErrorText("tls: cannot create context"));
  SSL_CTX_set_min_proto_version(
      ctx.get(), config.min_version == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Partial writes let `SSL_write_ex` return after some of the data, and the loop in `Write`
  // carries on from there; the second mode lets a retry pass a buffer at another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    if (config.cert_chain_pem.empty()) return fault::New("tls: server needs a certificate");
    if (fault::Error err = UseIdentity(ctx.get(), config)) return err;
    if (!config.client_ca_pem.empty()) {
      if (fault::Error err = AddTrusted(ctx.get(), config.client_ca_pem)) return err;
    }
    // There are three outcomes: a required certificate makes the handshake fail without one, a CA
    // list alone checks a certificate if the client sends one, and with neither none is asked for.
    if (config.require_and_verify_client_cert) {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (!config.client_ca_pem.empty()) {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
  } else {
    if (!config.cert_chain_pem.empty()) {
      if (fault::Error err = UseIdentity(ctx.get(), config)) return err;
    }
    if (!config.root_ca_pem.empty()) {
      if (fault::Error err = AddTrusted(ctx.get(), config.root_ca_pem)) return err;
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return fault::New(SSLErrorText("tls: cannot load system roots"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL so that a closed peer is only an error.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes OpenSSL report that it wants to write again and not a hard error, which
  // is what sends `io` and `Handshake` to `poll`.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and does not go on if that fails, so flush has to
// report success though nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once, kept for the life of the process.
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosigpipe socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

class TLSConn : public muxer::Conn {
 public:
  TLSConn(UniqueFd fd, SSL* ssl)
      : fd_(std::move(fd)), ssl_(ssl), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TLSConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Runs the handshake; false with the reason on failure.
  fault::Error Handshake(bool server) {
    auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    for (;;) {
      ERR_clear_error();
      int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
      if (rc == 1) return {};
      int e = SSL_get_error(ssl_, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        std::string text = SSLErrorText("tls: handshake failed");
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        }
        return fault::New(text);
      }
      // The wait shrinks with each round: if 3 s have gone, `poll` gets at most 7000 ms. When it
      // times out, the loop tries the handshake once more before reporting the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fault::New("tls: handshake timed out");
      pollfd p{fd_.get(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return fault::Errorf("tls: poll: %s", std::strerror(errno));
      }
    }
  }

  muxer::IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (!enter()) return {0, muxer::ErrConnClosed};
    muxer::IoResult res =
        io([&](size_t* n) { return SSL_read_ex(ssl_, buf.data(), buf.size(), n); },
           /*reading=*/true);
    leave();
    return res;
  }

  muxer::IoResult Write(std::span<const char> buf) override {
    if (!enter()) return {0, muxer::ErrConnClosed};
    muxer::IoResult res;
    // Each round sends what is left after `res.n` bytes, and after an error `res.n` still tells
    // how much was taken. For 40000 bytes, a first part of 16384 leaves 23616 for the next round.
    while (res.n < buf.size() && !res.err) {
      muxer::IoResult part = io(
          [&](size_t* n) { return SSL_write_ex(ssl_, buf.data() + res.n, buf.size() - res.n, n); },
          /*reading=*/false);
      res.n += part.n;
      res.err = part.err;
    }
    leave();
    return res;
  }

  fault::Error Close() override {
    locks::MutexLock lock(mu_);
    if (closed_) return muxer::ErrConnClosed;
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    {
      // The lock order is `mu_` and then `ssl_mu_`. `io` releases `ssl_mu_` before `leave` takes
      // `mu_`, so the two cannot deadlock.
      locks::MutexLock ssl_lock(ssl_mu_);
      (void)SSL_shutdown(ssl_);  // best effort close_notify; never waits (non-blocking socket)
      ERR_clear_error();
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    // While an operation is still inside, closing the descriptor could let its number be reused
    // under that thread's `poll`, so in that case the last `leave` closes it.
    if (active_ == 0) fd_.Reset();
    return {};
  }

 private:
  bool enter() {
    locks::MutexLock lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() {
    locks::MutexLock lock(mu_);
    if (--active_ == 0 && closed_) fd_.Reset();
  }

  template <typename Op>
  muxer::IoResult io(const Op& op, bool reading) {
    for (;;) {
      size_t n = 0;
      int rc, e;
      {
        locks::MutexLock lock(ssl_mu_);
        // `SSL_get_error` also looks at the calling thread's error queue, so stale entries are
        // cleared first, and the result is read before another thread can use the session.
        ERR_clear_error();
        rc = op(&n);
        e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (e == SSL_ERROR_NONE) return {n, {}};
      if (e == SSL_ERROR_ZERO_RETURN) return {0, muxer::ErrEOF};
      // A read may have to wait for writability and a write for readability, so the direction to
      // wait for comes from OpenSSL and not from `reading`.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        pollfd fds[2] = {
            {fd_.get(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
            {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          return {0, fault::Errorf("tls: poll: %s", std::strerror(errno))};
        }
        // The eventfd stays readable once written, so each waiter sees the close, even one that
        // reaches `poll` late.
        if (fds[1].revents != 0) return {0, muxer::ErrConnClosed};
        continue;
      }
      // A peer that went away without close_notify ends the input too.
      if (reading && (e == SSL_ERROR_SYSCALL ||
                      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        return {0, muxer::ErrEOF};
      }
      return {0, fault::New(SSLErrorText(reading ? "tls: read" : "tls: write"))};
    }
  }

  UniqueFd fd_;  // reset under mu_ once closed and idle
  SSL* const ssl_;
  UniqueFd wake_;
  locks::Mutex ssl_mu_;  // held only while OpenSSL runs
  locks::Mutex mu_;
  int active_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

fault::Result<std::shared_ptr<muxer::Conn>> MakeTLS(UniqueFd fd, const TLSConfig& config,
                                                    bool server) {
  auto ctx = MakeContext(config, server);
  if (!ctx.ok()) return ctx.error();
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fault::Errorf("tls: fcntl: %s", std::strerror(errno));
  }
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) return fault::New(SSLErrorText("tls: cannot create session"));
  if (!server && !config.server_name.empty()) {
    // The first call sends the name in the handshake (SNI); the second makes verification require
    // that the certificate match it.
    SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
    SSL_set1_host(ssl, config.server_name.c_str());
  }
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return fault::New(SSLErrorText("tls: cannot create socket BIO"));
  }
  // The descriptor rides in the BIO's data pointer (read back by the BIO methods above).
  BIO_set_data(bio, reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                        static_cast<intptr_t>(fd.get())));
  // With the same BIO on both sides a single reference is handed over, so the BIO is not freed
  // separately.
  SSL_set_bio(ssl, bio, bio);
  // The connection takes over `ssl`, so a failed handshake frees it with the object. Moving the
  // `UniqueFd` does not change the descriptor number, so the one stored in the BIO stays right.
  auto conn = std::make_shared<TLSConn>(std::move(fd), ssl);
  if (fault::Error err = conn->Handshake(server)) return err;
  return std::shared_ptr<muxer::Conn>(std::move(conn));
}

}  // namespace

fault::Result<std::shared_ptr<muxer::Conn>> TLSServer(UniqueFd fd, const TLSConfig& config) {
  return MakeTLS(std::move(fd), config, true);
}

fault::Result<std::shared_ptr<muxer::Conn>> TLSClient(UniqueFd fd, const TLSConfig& config) {
  return MakeTLS(std::move(fd), config, false);
}

}  // namespace plugin
