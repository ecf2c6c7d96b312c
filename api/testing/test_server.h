// A small HTTP/1.1 server for tests: TCP on 127.0.0.1 (port chosen by the system) or a Unix
// socket, plain or TLS (OpenSSL), one connection at a time on its own thread, which the
// destructor stops and joins. Every response closes its connection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apitest {

struct RecordedRequest {
  std::string method;
  std::string target;                                       // path and query as sent
  std::map<std::string, std::vector<std::string>> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ServerTLS {
  std::string cert_pem, key_pem;
  std::string client_ca_pem;  // when set, a client certificate is required and verified
};

class TestServer {
 public:
  using Handler = std::function<TestResponse(const RecordedRequest&)>;

  // TCP on loopback; TLS when `tls` is given.
  explicit TestServer(Handler handler, std::optional<ServerTLS> tls = std::nullopt);
  // A Unix-domain socket at `socket_path` (plain HTTP).
  TestServer(Handler handler, const std::string& socket_path);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  std::vector<RecordedRequest> Requests() const;
  void SetHandler(Handler handler);

 private:
  void Start();
  void Run();
  void Serve(int fd);

  Handler handler_;  // guarded by mu_
  std::optional<ServerTLS> tls_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string socket_path_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace apitest
