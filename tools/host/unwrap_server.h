// The server's unwrap endpoint, as far as one plugin's TLS bootstrap needs it.
//
// A loopback HTTPS server (127.0.0.1, port chosen by the system) that answers PUT or POST
// "/v1/sys/wrapping/unwrap" for the wrapping tokens it issued: each token unwraps once, into
// {"data":{"ServerCert":<base64 DER>,"ServerKey":<base64 SEC 1 DER>}}; a token it did not
// issue, or one already used, gets 400 with "wrapping token is not valid or does not exist".
// The token is taken from the "X-Tarvo-Token" header or from a JSON body {"token": ...}.
// Other paths get 404, other methods 405. Connections are served one at a time and closed after
// each answer; a peer that stalls is dropped after a few seconds.
//
// Thread-safety: every method may be called from any thread. The server owns its one thread,
// which the destructor stops and joins; the listening socket is closed with it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/fault/error.h"
#include "tools/host/identity.h"

namespace host {

class UnwrapServer {
 public:
  // `tls` is the HTTPS server's own identity; `wrapped` is what unwrapping hands out.
  static fault::Result<std::unique_ptr<UnwrapServer>> Start(Identity tls, Identity wrapped);
  ~UnwrapServer();
  UnwrapServer(const UnwrapServer&) = delete;
  UnwrapServer& operator=(const UnwrapServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string Address() const;
  // The endpoint's own certificate (PEM), for the client to trust.
  const std::string& TLSCertPEM() const { return tls_.cert_pem; }
  // A new single-use wrapping token whose "addr" claim is Address(), signed with the server's key.
  fault::Result<std::string> IssueToken();
  // One line per request answered ("PUT /v1/sys/wrapping/unwrap -> 200"); never a token.
  std::vector<std::string> Requests() const;

 private:
  UnwrapServer(Identity tls, Identity wrapped);
  fault::Error Listen();
  void Run();
  void ServeConnection(int fd);
  // The status and body for one request.
  std::pair<int, std::string> Answer(const std::string& method, const std::string& path,
                                     const std::string& token_header, const std::string& body);

  const Identity tls_;
  const Identity wrapped_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX, owned
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: the destructor wakes the thread with it
  int port_ = 0;

  mutable std::mutex mu_;
  std::set<std::string> tokens_;       // issued and not yet used; guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  unsigned long long next_token_ = 0;  // guarded by mu_

  std::thread thread_;  // last: starts after every member above exists
};

}  // namespace host
