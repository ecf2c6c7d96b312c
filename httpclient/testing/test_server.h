// A small HTTP/1.1 server for tests, on a loopback port chosen by the kernel (or a Unix-domain
// socket), optionally over TLS with OpenSSL (client certificates, protocol version limits).
//
// Each connection is served by its own thread; the server owns every thread and joins them in
// `Stop` (also run by the destructor), which first shuts every socket down so that blocked
// reads and handlers waiting in `WaitUntilClosed` return. Handlers run on connection threads and
// may block. Counters, `Requests` and `SetHandler` are safe to use from any thread. Making a
// server ignores SIGPIPE for the process (a test program's choice). A server that cannot listen
// aborts the test program with the reason.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helper/locks/locks.h"
#include "httpclient/header.h"

namespace httpclient::testing {

struct Request {
  std::string method;
  std::string target;  // as sent: origin form "/path?q", or absolute form through a proxy
  std::string proto;   // "HTTP/1.1"
  httpclient::Header header;
  std::string body;  // decoded from Content-Length or chunked framing
  bool chunked = false;
  std::string client_cert_cn;  // the verified client certificate's common name, if any
  std::string tls_group;       // the key exchange group agreed over TLS ("x25519"), if any
  int connection_id = 0;       // 1 for the first accepted connection, and so on
};

class ResponseWriter {
 public:
  // A whole response with a Content-Length.
  void Respond(int status, std::string_view body, const httpclient::Header& header = {});
  // The status line and headers only; `content_length` < 0 sends none.
  void WriteHead(int status, const httpclient::Header& header, int64_t content_length);
  // Body bytes after WriteHead.
  void Write(std::string_view data);
  // Close the connection after this exchange.
  void CloseAfter() { close_ = true; }
  // Blocks until the peer closes the connection or the server stops.
  void WaitUntilClosed();

 private:
  friend class Server;
  struct Conn;
  explicit ResponseWriter(Conn* conn) : conn_(conn) {}
  Conn* conn_;
  bool close_ = false;
  bool responded_ = false;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// A whole response, for handlers that only answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> header;  // in order; repeats allowed
  std::string body;
};
// A handler that answers each request with what `reply` returns for it.
Handler Answer(std::function<Reply(const Request&)> reply);

struct TLSOptions {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;         // when set, client certificates are verified against it
  bool require_client_cert = false;  // with `client_ca_pem`: refuse clients without one
  int min_version = 0;               // OpenSSL protocol version constants; 0 = library default
  int max_version = 0;
  bool offer_h2 = false;  // not supported: the server speaks HTTP/1.1 only
  std::string groups;     // key exchange groups accepted ("P-256:X25519"); empty = the default
};

struct Options {
  std::optional<TLSOptions> tls;
  std::string unix_path;  // listen on this Unix-domain socket instead of TCP
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  // Replaces the handler for requests read from now on.
  void SetHandler(Handler handler);
  // Every request read so far, in the order read, whatever the handler did with it.
  std::vector<Request> Requests() const;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  int connections() const { return connections_.load(); }
  int requests() const { return request_count_.load(); }
  int handshake_failures() const { return handshake_failures_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  Options options_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> request_count_{0};
  std::atomic<int> handshake_failures_{0};
  std::thread accept_thread_;
  mutable locks::Mutex mu_;
  Handler handler_ ABSL_GUARDED_BY(mu_);
  std::vector<Request> requests_ ABSL_GUARDED_BY(mu_);
  std::list<std::thread> conn_threads_ ABSL_GUARDED_BY(mu_);
  std::list<int> open_fds_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace httpclient::testing
