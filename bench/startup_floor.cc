// startup_floor: the least a plugin process can do before its handshake line, as the floor of
// the plugin's launch-to-handshake figures (bench/plugin_bench.cc). Linked as the plugin is
// (gRPC, Protocol Buffers and Abseil from their static archives, OpenSSL shared, libcurl not
// linked), it starts a gRPC server with the standard health service and nothing else on a fresh
// Unix socket in $TMPDIR, prints the handshake line the plugin prints
//
//   1|<highest of PLUGIN_PROTOCOL_VERSIONS, 5 without it>|unix|<socket path>|grpc
//
// and serves until SIGTERM or SIGINT, then removes the socket file.
//
// With TARVO_UNWRAP_TOKEN set it first does what the plugin's TLS bootstrap does: reads the
// token's "addr" claim, loads libcurl (dlopen, as the plugin does), makes one HTTPS PUT to
// <addr>/v1/sys/wrapping/unwrap trusting the file of `-ca-cert=FILE`, offering the key-exchange
// groups the plugin offers, unloads libcurl, and serves with mutual TLS on the unwrapped
// certificate and key (the client's certificate required and verified against the same one).
//
// A failure is one line on standard error and exit status 1.
#include <curl/curl.h>
#include <dlfcn.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "grpc_health.grpc.pb.h"
#include "nlohmann/json.hpp"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "startup_floor: %s\n", what.c_str());
  std::exit(1);
}

// "grpc.health.v1.Health": Check answers SERVING for the server as a whole ("") and NOT_FOUND
// for any other name, as the plugin's does; Watch is not served.
class Health final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (!req->service().empty())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// A Unix-domain socket listening at `path`, mode 0600 before it listens, as the plugin's.
int Listen(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) Fail("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    Fail("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// Must be kept in step with the plugin's HTTP transport (httpclient/transport.cc).
constexpr char kTLSGroups[] = "X25519:P-256:P-384:P-521";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int ProtocolVersion() {
  int best = 0;
  for (absl::string_view piece : absl::StrSplit(Env("PLUGIN_PROTOCOL_VERSIONS"), ',')) {
    int v = 0;
    if (absl::SimpleAtoi(piece, &v) && v > best) best = v;
  }
  return best > 0 ? best : 5;
}

// PEM armour around DER bytes, 64 characters a line.
std::string PEM(std::string_view type, const std::string& der) {
  const std::string b64 = absl::Base64Escape(absl::string_view(der));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  return out + "-----END " + std::string(type) + "-----\n";
}

// The "addr" claim of a JWT, read without checking its signature (as the bootstrap does).
std::string AddrClaim(const std::string& token) {
  std::vector<std::string> parts = absl::StrSplit(token, '.');
  std::string payload;
  if (parts.size() != 3 || !absl::WebSafeBase64Unescape(parts[1], &payload)) {
    Fail("the wrapping token is not a JWT");
  }
  nlohmann::json claims = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object() || !claims.contains("addr") || !claims["addr"].is_string()) {
    Fail("the wrapping token has no addr claim");
  }
  return claims["addr"].get<std::string>();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The libcurl functions used, resolved from the library loaded at run time.
struct Curl {
  void* handle = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename F>
void Resolve(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (fn == nullptr) Fail(std::string("libcurl.so.4 lacks ") + name);
}

// The unwrapped secret's body: one PUT to the unwrap endpoint, libcurl loaded for it only.
std::string Unwrap(const std::string& addr, const std::string& token, const std::string& ca) {
  Curl c;
  c.handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (c.handle == nullptr) Fail(std::string("cannot load libcurl.so.4: ") + dlerror());
  Resolve(c.handle, "curl_global_init", c.global_init);
  Resolve(c.handle, "curl_global_cleanup", c.global_cleanup);
  Resolve(c.handle, "curl_easy_init", c.easy_init);
  Resolve(c.handle, "curl_easy_setopt", c.easy_setopt);
  Resolve(c.handle, "curl_easy_perform", c.easy_perform);
  Resolve(c.handle, "curl_easy_getinfo", c.easy_getinfo);
  Resolve(c.handle, "curl_easy_cleanup", c.easy_cleanup);
  Resolve(c.handle, "curl_slist_append", c.slist_append);
  Resolve(c.handle, "curl_slist_free_all", c.slist_free_all);
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) Fail("curl_global_init failed");

  CURL* easy = c.easy_init();
  if (easy == nullptr) Fail("curl_easy_init failed");
  const std::string url = addr + "/v1/sys/wrapping/unwrap";
  const std::string header = "X-Tarvo-Token: " + token;
  curl_slist* headers = c.slist_append(nullptr, header.c_str());
  headers = c.slist_append(headers, "Content-Type: application/json");
  std::string body;
  c.easy_setopt(easy, CURLOPT_URL, url.c_str());
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  c.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(easy, CURLOPT_PROXY, "");
  if (!ca.empty()) c.easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  c.easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kTLSGroups);
  c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  c.easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = c.easy_perform(easy);
  long status = 0;
  c.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(easy);
  c.slist_free_all(headers);
  c.global_cleanup();
  dlclose(c.handle);
  if (rc != CURLE_OK) Fail("the unwrap request failed: curl code " + std::to_string(rc));
  if (status != 200) Fail("the unwrap request answered " + std::to_string(status));
  return body;
}

// Mutual TLS on the certificate and key of an unwrapped secret.
std::shared_ptr<grpc::ServerCredentials> MutualTLS(const std::string& secret) {
  nlohmann::json doc = nlohmann::json::parse(secret, nullptr, /*allow_exceptions=*/false);
  std::string cert, key;
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    Fail("the unwrapped secret has no data");
  }
  const nlohmann::json& data = doc["data"];
  if (!data.contains("ServerCert") || !data["ServerCert"].is_string() ||
      !data.contains("ServerKey") || !data["ServerKey"].is_string() ||
      !absl::Base64Unescape(data["ServerCert"].get<std::string>(), &cert) ||
      !absl::Base64Unescape(data["ServerKey"].get<std::string>(), &key)) {
    Fail("the unwrapped secret has no certificate and key");
  }
  const std::string cert_pem = PEM("CERTIFICATE", cert);
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = cert_pem;
  opts.pem_key_cert_pairs.push_back({PEM("EC PRIVATE KEY", key), cert_pem});
  return grpc::SslServerCredentials(opts);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  bool serve_first = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.rfind("-ca-cert=", 0) == 0) ca = std::string(arg.substr(9));
    if (arg == "-serve-first") serve_first = true;
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (const std::string token = Env("TARVO_UNWRAP_TOKEN"); !token.empty()) {
    creds = MutualTLS(Unwrap(AddrClaim(token), token, ca));
  }

  std::string dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::mt19937_64 rng(std::random_device{}());
  const std::string path = dir + "/plugin" + std::to_string(100000000 + rng() % 900000000);

  Health health;
  grpc::ServerBuilder builder;
  builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  int listen_fd = -1;
  if (serve_first) {
    int bound = 0;
    builder.AddListeningPort("unix:" + path, creds, &bound);
    server = builder.BuildAndStart();
    if (!server || bound == 0) Fail("cannot serve on " + path);
  } else {
    listen_fd = Listen(path);
    acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  }

  const std::string line = "1|" + std::to_string(ProtocolVersion()) + "|unix|" + path + "|grpc\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    Fail("cannot write the handshake line");
  }

  std::thread accepting;
  if (!serve_first) {
    server = builder.BuildAndStart();
    if (!server) Fail("cannot start the gRPC server");
    accepting = std::thread([&] {
      for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down below
        }
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
        params.listener_fd = -1;
        params.fd = fd;  // gRPC's from here on
        acceptor->HandleNewConnection(&params);
      }
    });
  }

  int sig = 0;
  sigwait(&stop, &sig);
  if (accepting.joinable()) {
    shutdown(listen_fd, SHUT_RDWR);  // wakes the blocked accept
    accepting.join();
    close(listen_fd);
  }
  server->Shutdown();
  server.reset();
  unlink(path.c_str());
  return 0;
}
