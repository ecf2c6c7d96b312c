/*
 * Runs an HTTP/1.1 server on a listening socket, with one thread accepting connections and one
 * more thread per connection. Each connection thread does the TLS handshake if there is one, then
 * loops: parse a request out of a receive buffer, record it, run the current handler with a writer
 * on the same connection, and go round again until one side ends it. The mutex guards the handler,
 * the recorded requests, the connection threads and the open sockets. Shutdown relies on order:
 * wake the blocked sockets, join the accept thread, then join the connection threads without
 * holding the mutex.
 */
#include "httpclient/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpclient/http.h"

namespace httpclient::testing {

// The state of one connection, which outlives the single requests on it. Reads go through `in`, so
// bytes that arrive beyond the current line or body stay there for the next read, including the
// start of a following request. `broken` is set by a failed write and never reset.
struct ResponseWriter::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // unread received bytes
  bool broken = false;

  // Appends received bytes to `in`; false at end of stream or on an error.
  bool Fill() {
    char buf[16384];
    if (ssl != nullptr) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // A single send may take only part of the data, so this loops until nothing is left. After one
  // failure later calls return false at once, without touching the socket.
  bool WriteAll(std::string_view data) {
    if (broken) return false;
    while (!data.empty()) {
      if (ssl != nullptr) {
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        // The comma expression sets `broken` and then returns false.
        if (n <= 0) return broken = true, false;
        data.remove_prefix(static_cast<size_t>(n));
      } else {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return broken = true, false;
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }
  // A line ending in CRLF, without it.
  bool ReadLine(std::string* line) {
    // With `in` holding "Host: x\r\nabc", the line is "Host: x" and "abc" stays buffered.
    for (;;) {
      size_t pos = in.find("\r\n");
      if (pos != std::string::npos) {
        *line = in.substr(0, pos);
        in.erase(0, pos + 2);
        return true;
      }
      // Gives up once more than 1 MiB is buffered without a CRLF, so an endless line can't grow
      // the buffer without limit.
      if (in.size() > 1 << 20 || !Fill()) return false;
    }
  }
  // Appends to `out` rather than replacing it, which lets the chunked reader collect a body piece
  // by piece. If the stream ends early, `out` is left untouched.
  bool ReadExactly(size_t n, std::string* out) {
    while (in.size() < n) {
      if (!Fill()) return false;
    }
    out->append(in, 0, n);
    in.erase(0, n);
    return true;
  }
};

namespace {

// Prints errno, so call it before anything else can overwrite that value.
void Fail(const char* what) {
  std::fprintf(stderr, "test server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The sizes are compared first because strncasecmp is given only one length for both views.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string StatusLine(int status) {
  std::string text = httpclient::StatusText(status);
  return "HTTP/1.1 " + std::to_string(status) + " " + (text.empty() ? "Status" : text) + "\r\n";
}

}  // namespace

// Marks the response as begun, which keeps `Serve` from adding its own 500. The "Connection:
// close" line depends on `close_` at this moment, so a handler must call `CloseAfter` before this
// for the client to be told.
void ResponseWriter::WriteHead(int status, const httpclient::Header& header,
                               int64_t content_length) {
  responded_ = true;
  std::string out = StatusLine(status);
  for (const auto& [name, values] : header) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  // A Content-Length set by the handler wins over the computed one, so a test can announce a
  // length that differs from the body.
  if (content_length >= 0 && !header.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  }
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  conn_->WriteAll(out);
}

void ResponseWriter::Write(std::string_view data) { conn_->WriteAll(data); }

void ResponseWriter::Respond(int status, std::string_view body, const httpclient::Header& header) {
  WriteHead(status, header, static_cast<int64_t>(body.size()));
  Write(body);
}

void ResponseWriter::WaitUntilClosed() {
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are drained
    // first.
    if (conn_->ssl != nullptr && SSL_pending(conn_->ssl) > 0) {
      if (!conn_->Fill()) return;
      continue;
    }
    struct pollfd p {
      conn_->fd, POLLIN | POLLRDHUP, 0
    };
    // There is no timeout: the wait ends when the peer closes or half-closes, or when `Stop` shuts
    // the socket down.
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    // Data that arrives meanwhile is moved into `in`; left in the socket, it would make poll
    // return at once each time.
    if (!conn_->Fill()) return;
  }
}

Handler Answer(std::function<Reply(const Request&)> reply) {
  return [reply = std::move(reply)](const Request& r, ResponseWriter& w) {
    Reply out = reply(r);
    httpclient::Header header;
    for (auto& [name, value] : out.header) header.Add(name, value);
    w.Respond(out.status, out.body, header);
  };
}

// Sets up the TLS context, then the listening socket, and starts the accept thread last, because
// that thread uses both. Setup failures abort the process.
Server::Server(Handler handler, Options options)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // OpenSSL writes to the socket with write(); a peer that went away must not kill the test.
  static const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kSigpipeIgnored;
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The memory BIO reads straight from the option string without copying it, so the string must
    // stay alive until BIO_free.
    BIO* cb = BIO_new_mem_buf(options_.tls->cert_pem.data(),
                              static_cast<int>(options_.tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(options_.tls->key_pem.data(),
                              static_cast<int>(options_.tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      std::fprintf(stderr, "test server: bad certificate or key\n");
      std::abort();
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!options_.tls->client_ca_pem.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      BIO* b = BIO_new_mem_buf(options_.tls->client_ca_pem.data(),
                               static_cast<int>(options_.tls->client_ca_pem.size()));
      // Reads a bundle of several CA certificates. The loop ends when no further one can be read,
      // which leaves an error in OpenSSL's queue; it is cleared below.
      while (X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
      }
      BIO_free(b);
      ERR_clear_error();
      // SSL_VERIFY_PEER alone asks for a certificate but accepts a client that sends none; the
      // extra flag makes that handshake fail.
      int mode = SSL_VERIFY_PEER;
      if (options_.tls->require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx, mode, nullptr);
    }
    if (options_.tls->min_version != 0) {
      // At higher security levels OpenSSL can refuse old protocol versions even when the minimum
      // allows them.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, options_.tls->min_version);
    }
    if (options_.tls->max_version != 0) {
      SSL_CTX_set_max_proto_version(ctx, options_.tls->max_version);
    }
    if (!options_.tls->groups.empty() &&
        SSL_CTX_set1_groups_list(ctx, options_.tls->groups.c_str()) != 1) {
      Fail("SSL_CTX_set1_groups_list");
    }
    ssl_ctx_ = ctx;
  }

  if (!options_.unix_path.empty()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) Fail("socket");
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A path as long as the buffer is refused too, since one byte is needed for the terminating
    // NUL.
    if (options_.unix_path.size() >= sizeof addr.sun_path) {
      // A cut path would listen somewhere else than the test expects.
      errno = ENAMETOOLONG;
      Fail(options_.unix_path.c_str());
    }
    // The unlink that follows removes a leftover socket file, because bind fails on a name that
    // already exists.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", options_.unix_path.c_str());
    ::unlink(options_.unix_path.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) Fail("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reports which one, and `port_`
    // keeps it in host byte order.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // From here the kernel queues connections, so a client may connect as soon as the constructor
  // returns, even before the first accept.
  if (::listen(listen_fd_, 128) != 0) Fail("listen");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The context is freed only after `Stop` has joined the connection threads, which create their SSL
// objects from it.
Server::~Server() {
  Stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// `Serve` copies the handler for each request, so one already running finishes with the old
// handler.
void Server::SetHandler(Handler handler) {
  locks::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

std::vector<Request> Server::Requests() const {
  locks::MutexLock lock(mu_);
  return requests_;
}

std::string Server::URL() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Only the first call does the work; later ones return at once. A handler must not call it, since
// its own thread is among those joined.
void Server::Stop() {
  {
    locks::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutdown wakes threads blocked on these sockets but leaves the descriptors open; each
    // `Serve` closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the accept thread is gone, no connection thread can be added, so the swap below takes
  // them all.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::thread> threads;
  {
    locks::MutexLock lock(mu_);
    threads.swap(conn_threads_);
  }
  // Joined without the mutex, because `Serve` locks it before it exits and would otherwise
  // deadlock with this loop.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  if (!options_.unix_path.empty()) ::unlink(options_.unix_path.c_str());
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that left before being accepted, doesn't end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    locks::MutexLock lock(mu_);
    // A connection can be accepted while `Stop` runs. As both sides hold the mutex, either `Stop`
    // finds the descriptor in `open_fds_` or this check sees the flag.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int id = ++connections_;
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void Server::Serve(int fd, int id) {
  ResponseWriter::Conn conn;
  conn.fd = fd;
  std::string client_cn, group;
  bool ok = true;
  if (ssl_ctx_ != nullptr) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    // A failed handshake is counted and skips the request loop, but still reaches the cleanup at
    // the end.
    if (SSL_accept(conn.ssl) != 1) {
      ++handshake_failures_;
      ok = false;
    } else {
      const char* name = SSL_group_to_name(conn.ssl, SSL_get_negotiated_group(conn.ssl));
      group = name != nullptr ? name : "";
      if (X509* peer = SSL_get1_peer_certificate(conn.ssl)) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        client_cn = cn;
        X509_free(peer);
      }
    }
    ERR_clear_error();
  }
  while (ok && !stopping_) {
    Request req;
    req.connection_id = id;
    req.client_cert_cn = client_cn;
    req.tls_group = group;
    std::string line;
    // Waits for data only if nothing is left over from the previous read. It also guarantees that
    // `in[0]` exists below.
    if (conn.in.empty() && !conn.Fill()) break;
    if (conn.in[0] < 'A' || conn.in[0] > 'Z') {
      // Not HTTP (for example a TLS handshake): answer as an HTTP server would, and hang up.
      conn.WriteAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      break;
    }
    if (!conn.ReadLine(&line)) break;
    if (line.empty()) continue;
    // Splits at the first and last space: "GET /b HTTP/1.1" has them at 3 and 6, giving "GET",
    // "/b" and "HTTP/1.1". A line with fewer than two spaces ends the connection without a reply.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.proto = line.substr(sp2 + 1);
    bool headers_ok = true;
    for (;;) {
      if (!conn.ReadLine(&line)) {
        headers_ok = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.header.Add(line.substr(0, colon), value);
    }
    if (!headers_ok) break;
    // Sent before the body is read, since a client may hold the body back until it gets this
    // answer.
    if (EqualFold(req.header.Get("Expect"), "100-continue") &&
        !conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    if (req.header.Get("Transfer-Encoding") == "chunked") {
      req.chunked = true;
      for (;;) {
        if (!conn.ReadLine(&line)) {
          headers_ok = false;
          break;
        }
        // Parsing stops at the first character that isn't a hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer lines are read and dropped up to the blank line, so they aren't taken for the
          // next request.
          while (conn.ReadLine(&line) && !line.empty()) {
          }
          break;
        }
        // The CRLF after the chunk data must be consumed; otherwise the next size line would read
        // as empty, count as 0 and end the body early.
        std::string crlf;
        if (!conn.ReadExactly(size, &req.body) || !conn.ReadExactly(2, &crlf)) {
          headers_ok = false;
          break;
        }
      }
    } else if (req.header.Has("Content-Length")) {
      size_t size = std::strtoul(req.header.Get("Content-Length").c_str(), nullptr, 10);
      if (!conn.ReadExactly(size, &req.body)) headers_ok = false;
    }
    // A request cut short is neither counted nor recorded.
    if (!headers_ok) break;
    ++request_count_;
    Handler handler;
    {
      locks::MutexLock lock(mu_);
      requests_.push_back(req);
      // The request is recorded before its handler runs, so a client that has its answer will find
      // it in `Requests`. Copying the handler lets it run without the mutex, so it may block or
      // call `SetHandler`.
      handler = handler_;
    }
    ResponseWriter w(&conn);
    // Set before the handler runs so that `WriteHead` announces the close. After CONNECT the
    // stream may carry something other than HTTP, so no further request is parsed from it.
    if (req.header.Get("Connection") == "close" || req.method == "CONNECT") w.CloseAfter();
    handler(req, w);
    if (!w.responded_) w.Respond(500, "handler wrote no response");
    if (w.close_ || conn.broken) break;
  }
  if (conn.ssl != nullptr) {
    // The TLS close notice is sent only if the handshake succeeded and no write has failed.
    if (ok && !conn.broken) SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  // Removing the descriptor and closing it under one lock keeps `Stop` from shutting down a number
  // the kernel has already given to another socket.
  locks::MutexLock lock(mu_);
  open_fds_.remove(fd);
  ::close(fd);
}

}  // namespace httpclient::testing
