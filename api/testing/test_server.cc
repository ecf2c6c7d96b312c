/*
 * Serves canned HTTP responses to tests and records what was asked. A constructor binds the socket
 * and, for TLS, prepares the context; `Start` then launches the thread, where `Run` polls for
 * connections and `Serve` parses one request, stores it, calls the handler and writes the reply.
 * The handler and the recorded requests are shared with the test's threads under `mu_`. A pipe
 * carries the stop signal from the destructor to the polling thread.
 */
#include "api/testing/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace apitest {

namespace {

std::string Lower(std::string s) {
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed: `Read` appends at the end and `Serve` erases from the
  // front, so body bytes that arrive with the headers are kept.
  std::string buf;
  // False means end of stream, an error or a receive timeout; the caller cannot tell which.
  bool Read() {
    char tmp[16384];
    const int n =
        ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::read(fd, tmp, sizeof tmp));
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  void Write(const std::string& s) {
    size_t off = 0;
    // One call may take only part of the data, so the loop resumes at `off`; an error abandons the
    // rest.
    while (off < s.size()) {
      const int n =
          ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
              : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

}  // namespace

TestServer::TestServer(Handler handler, std::optional<ServerTLS> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  // The zeroed address asked for port 0, so the port the system picked has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls_->cert_pem.data(), static_cast<int>(tls_->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls_->key_pem.data(), static_cast<int>(tls_->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so the local ones are
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!tls_->client_ca_pem.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      BIO* ab =
          BIO_new_mem_buf(tls_->client_ca_pem.data(), static_cast<int>(tls_->client_ca_pem.size()));
      // Reads until no certificate is left, so the PEM text may hold several CAs. The final failed
      // read leaves an entry in OpenSSL's error queue, which is cleared below so that it can't be
      // mistaken for a later error.
      while (X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
      }
      ERR_clear_error();
      BIO_free(ab);
      // `SSL_VERIFY_PEER` alone would still admit a client that sends no certificate.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl_ctx_ = ctx;
  }
  Start();
}

TestServer::TestServer(Handler handler, const std::string& socket_path)
    : handler_(std::move(handler)), socket_path_(socket_path) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  Start();
}

// Called last by both constructors, because the new thread reads `ssl_ctx_` without a lock.
// Listening and creating the pipe come before the thread, which polls both at once.
void TestServer::Start() {
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
  ::listen(listen_fd_, 16);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Run(); });
}

// The written byte makes `wake_[0]` readable, which ends `Run` once any current connection is
// done, so the join can wait for a running handler. The descriptors are closed only after the join
// because the thread uses them until then.
TestServer::~TestServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Takes effect from the next request that copies the handler; one already running keeps its copy.
void TestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void TestServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop request wins over waiting connections.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Serve(fd);
        ::close(fd);
      }
    }
  }
}

void TestServer::Serve(int fd) {
  // Each blocking receive gives up after five seconds, so a silent client can't hold the only
  // thread, and the destructor's join, forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Conn c{fd};
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      SSL_free(c.ssl);
      return;
    }
  }
  auto finish = [&] {
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  };
  size_t end;
  while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
    if (!c.Read()) return finish();
    // A TLS client hello on a plain server: nothing to answer.
    if (!c.ssl && !c.buf.empty() && c.buf[0] == '\x16') return finish();
  }
  RecordedRequest req;
  const std::string head = c.buf.substr(0, end);
  // Skips the four bytes of the blank line; what stays in the buffer is the start of the body.
  c.buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1", `sp1` is 3 and `sp2` is 10, so the target is the 6 characters from
  // index 4.
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // `line_end` is the break before the next header. The last header has no break after it, since
  // `head` stops before the blank line, so the search gives `npos` and the loop ends after that
  // header.
  while (line_end != std::string::npos) {
    const size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    const std::string line =
        head.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[Lower(line.substr(0, colon))].push_back(value);
  }
  // Must precede reading the body: a client that sent this header may hold the body back until it
  // gets the interim reply.
  if (Lower(req.Header("expect")) == "100-continue") c.Write("HTTP/1.1 100 Continue\r\n\r\n");
  if (req.Has("content-length")) {
    const size_t want = std::stoul(req.Header("content-length"));
    while (c.buf.size() < want) {
      if (!c.Read()) return finish();
    }
    req.body = c.buf.substr(0, want);
  } else if (Lower(req.Header("transfer-encoding")) == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = c.buf.find("\r\n")) == std::string::npos) {
        if (!c.Read()) return finish();
      }
      const size_t size = std::stoul(c.buf.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and both line breaks. For "5\r\nhello\r\n", `eol` is 1
      // and 1+2+5+2 = 10 bytes are needed, with the data at index 3. A chunk of size 0 ends the
      // body.
      while (c.buf.size() < eol + 2 + size + 2) {
        if (!c.Read()) return finish();
      }
      req.body += c.buf.substr(eol + 2, size);
      c.buf.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  }
  Handler handler;
  {
    // The request is recorded before the handler runs, so the handler sees it in `Requests`. The
    // handler is copied and called outside the lock; otherwise calling `Requests` or `SetHandler`
    // from it would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  TestResponse resp = handler(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += resp.body;
  c.Write(out);
  finish();
}

}  // namespace apitest
