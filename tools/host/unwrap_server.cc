/*
 * Runs a small HTTPS server on the loopback interface that trades a one-time token for a
 * certificate and private key. One thread accepts connections and serves them one after another, a
 * single request each: handshake, header parsing, body reading, decision, reply, close. The token
 * set and the request log are shared with callers under one mutex. A token has to be issued before
 * a client can redeem it, and the listening socket must exist first because the token carries its
 * address. Destruction wakes the thread through an eventfd and joins it before closing what it
 * uses.
 */
#include "tools/host/unwrap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "nlohmann/json.hpp"

namespace host {
namespace {

// 1,048,576 bytes, applied to the header part and to the declared body length separately.
constexpr size_t kMaxRequest = 1 << 20;
// Limits each socket receive or send, not the whole exchange. With one serving thread, a silent
// peer would otherwise block later clients and the destructor's join.
constexpr int kPeerTimeoutSeconds = 5;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

// Advances by the count OpenSSL reports until everything is sent, and returns false on the first
// failure. Empty data returns true without calling OpenSSL.
bool WriteAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data() + off, data.size() - off, &n) != 1) return false;
    off += n;
  }
  return true;
}

// Empty text gives {"errors":[]}, while "x" gives {"errors":["x"]}.
std::string ErrorBody(const std::string& text) {
  nlohmann::json body = {
      {"errors", text.empty() ? nlohmann::json::array() : nlohmann::json::array({text})}};
  return body.dump();
}

}  // namespace

UnwrapServer::UnwrapServer(Identity tls, Identity wrapped)
    : tls_(std::move(tls)), wrapped_(std::move(wrapped)) {}

fault::Result<std::unique_ptr<UnwrapServer>> UnwrapServer::Start(Identity tls, Identity wrapped) {
  std::unique_ptr<UnwrapServer> s(new UnwrapServer(std::move(tls), std::move(wrapped)));
  if (auto err = s->Listen()) return err;
  // The thread starts only once the socket and TLS context are ready. It keeps a raw pointer,
  // which is valid because the object lives on the heap and its destructor joins the thread.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

// Stores each resource in its member as soon as it exists, so a failure halfway leaves the
// destructor to release it. An empty error means success.
fault::Error UnwrapServer::Listen() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fault::New("unwrap server: cannot make a TLS context");
  ssl_ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The memory BIO reads the PEM text without copying it, so the string must outlive the BIO.
  BIO* cert_bio = BIO_new_mem_buf(tls_.cert_pem.data(), static_cast<int>(tls_.cert_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(tls_.key_pem.data(), static_cast<int>(tls_.key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  // The certificate goes in before the key, because OpenSSL checks a new key against the
  // certificate already loaded.
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references, so these are released whether or not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!loaded) return fault::New("unwrap server: cannot load its certificate and key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fault::Errorf("unwrap server: socket: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back the real one for Address.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fault::Errorf("unwrap server: listen: %s", std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return fault::Errorf("unwrap server: eventfd: %s", std::strerror(errno));
  return {};
}

// Writing to the eventfd makes it readable, which ends the poll in Run. Joining comes before
// closing, or the thread could poll a closed or reused descriptor. If Start failed there is no
// thread, and only the resources that were made are released.
UnwrapServer::~UnwrapServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string UnwrapServer::Address() const { return "https://127.0.0.1:" + std::to_string(port_); }

fault::Result<std::string> UnwrapServer::IssueToken() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = "wrap-" + std::to_string(++next_token_);
  }
  // Made outside the lock so that building the token does not hold up the serving thread. The
  // counter was already advanced under the lock, so concurrent callers get distinct ids, starting
  // with "wrap-1".
  auto token = MakeWrappingToken(tls_, Address(), id, 300);
  if (!token.ok()) return token.error();
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.insert(*token);
  return token;
}

std::vector<std::string> UnwrapServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void UnwrapServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a stop request wins over clients still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kPeerTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ServeConnection(fd);
    ::close(fd);
  }
}

void UnwrapServer::ServeConnection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  };
  if (SSL_accept(ssl) != 1) {
    // done() is not used here because SSL_shutdown must not be called after a failed handshake.
    // The error queue belongs to the thread, so it is emptied to keep old entries from affecting
    // the next connection.
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }

  std::string in;
  char buf[4096];
  size_t header_end = std::string::npos;
  // Searches the whole buffer after each read, since the blank line may be split between two
  // reads.
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1 || in.size() > kMaxRequest) return done();
    in.append(buf, n);
  }
  std::string head = in.substr(0, header_end);
  // The last read may have gone past the blank line; those bytes are the start of the body.
  std::string body = in.substr(header_end + 4);

  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  // For "PUT /v1/sys/wrapping/unwrap HTTP/1.1" the spaces are at 3 and 27, so the path is the 23
  // characters from index 4.
  size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return done();
  const std::string method = request_line.substr(0, sp1);
  std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Dropping the query lets Answer compare the path exactly and keeps the query out of the request
  // log.
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);

  std::string token_header;
  long long content_length = 0;
  bool chunked = false, expect_continue = false;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header line has no line ending left, because the head was cut just before the blank
    // line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "x-tarvo-token") token_header = value;
    // A missing or non-numeric length counts as 0, which means an empty body.
    if (name == "content-length") content_length = std::atoll(value.c_str());
    if (name == "transfer-encoding" && Lower(value) != "identity") chunked = true;
    if (name == "expect" && Lower(value) == "100-continue") expect_continue = true;
  }

  int status = 0;
  std::string answer;
  if (chunked) {
    status = 411;
    answer = ErrorBody("a request body needs a length");
  } else if (content_length < 0 || static_cast<size_t>(content_length) > kMaxRequest) {
    status = 413;
    answer = ErrorBody("request body too large");
  } else {
    // A client that sent this header may hold its body back until told to go on, so both sides
    // would wait without the interim reply. It is skipped when the body has already arrived.
    if (expect_continue && body.size() < static_cast<size_t>(content_length) &&
        !WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return done();
    }
    while (body.size() < static_cast<size_t>(content_length)) {
      size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return done();
      body.append(buf, n);
    }
    // Drops bytes beyond the declared length; they are not treated as another request, as the
    // connection closes after this reply.
    body.resize(static_cast<size_t>(content_length));
    std::tie(status, answer) = Answer(method, path, token_header, body);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the reply is sent, so a client that has its answer is already visible in
    // Requests. Only method, path and status are kept, not the token.
    requests_.push_back(method + " " + path + " -> " + std::to_string(status));
  }
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(answer.size()) + "\r\n\r\n" + answer;
  WriteAll(ssl, response);
  // Both strings may contain the private key, so their bytes are wiped before the memory is
  // released.
  OPENSSL_cleanse(answer.data(), answer.size());
  OPENSSL_cleanse(response.data(), response.size());
  done();
}

// Checks path, method and JSON syntax before looking at the token, so a request refused for one of
// those leaves its token unspent.
std::pair<int, std::string> UnwrapServer::Answer(const std::string& method, const std::string& path,
                                                 const std::string& token_header,
                                                 const std::string& body) {
  if (path != "/v1/sys/wrapping/unwrap") return {404, ErrorBody("")};
  if (method != "PUT" && method != "POST") return {405, ErrorBody("unsupported operation")};
  std::string token = token_header;
  if (!body.empty()) {
    // With exceptions turned off, bad input comes back as a discarded value. A string "token" in
    // the body replaces the header's token; other valid JSON leaves the header's in force.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {400, ErrorBody("failed to parse JSON input")};
    if (parsed.is_object() && parsed.contains("token") && parsed["token"].is_string()) {
      token = parsed["token"].get<std::string>();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing is both the check and the spending, done under one lock. A second use finds nothing
    // to erase and gets 400, even if the first reply was lost on the way.
    if (token.empty() || tokens_.erase(token) == 0) {
      return {400, ErrorBody("wrapping token is not valid or does not exist")};
    }
  }
  nlohmann::json secret = {
      {"request_id", "unwrap-" + std::to_string(port_)},
      {"lease_id", ""},
      {"renewable", false},
      {"lease_duration", 0},
      {"data",
       {{"ServerCert", Base64(wrapped_.cert_der)}, {"ServerKey", Base64(wrapped_.key_der)}}},
      {"wrap_info", nullptr},
      {"warnings", nullptr},
      {"auth", nullptr}};
  return {200, secret.dump()};
}

}  // namespace host
