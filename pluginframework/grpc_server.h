// The gRPC side of the plugin server.
//
// `GRPCServerHandle` is one gRPC server: services are registered on it while it is assembled;
// `Serve(listener)` builds and starts it and hands every connection accepted on the listener
// (our own socket, never one gRPC opens) to gRPC through an `H2Guard` (h2_guard.h), which ends
// TLS with the handle's configuration and holds each connection to fixed limits, until the
// listener closes or the server stops. `Stop` ends it at once (closes the listener being served,
// cancels running calls); `GracefulStop` stops accepting and waits for running calls. Both may be
// called from any thread, before, during or after `Serve`; after either, `Serve` returns at once.
// The handle owns its registered services and outlives none of them being served.
//
// `GRPCServer` is the gRPC `ServerProtocol`: `Init` builds the server from the factory (with TLS
// credentials when a TLS configuration is given) and registers the health service ("" and
// "plugin" SERVING), the broker service and every plugin's services; `Config` is the handshake's
// extra field; `Serve` serves on a thread of its own and returns when `DoneCh` ends. The
// destructor stops the server and joins every thread it started. `GRPCProtocolServer` is its
// entry in a serve configuration's table of protocol servers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "pluginframework/listener.h"
#include "pluginframework/plugin.h"
#include "pluginframework/tls_config.h"

namespace grpc {
class Server;
class ServerBuilder;
class ServerCredentials;
class Service;
}  // namespace grpc

namespace plugin {

class GRPCBrokerServer;
class H2Guard;
class HealthServer;

// Limits of every gRPC server built here (the handle applies them; a factory may tune further
// through `Builder()`). A plugin serves one host over one or two local connections, so each is
// far above what the host needs and bounds what any peer can make the plugin hold.
//
// Streams one connection may have open at once, as announced to the peer: a host's calls beyond
// it wait in its own transport. gRPC's customary value; the database service runs at most 64
// calls at once. gRPC holds a peer to it once the peer has acknowledged it; the guard holds every
// peer to `kH2GuardMaxStreams` whatever it acknowledged.
inline constexpr int kGRPCMaxConcurrentStreams = 100;
// Memory gRPC may use for the server's connections and calls (buffers, headers, messages in
// flight). A plugin's calls carry a few KiB; 128 MiB still admits dozens of messages of the
// largest size at once.
inline constexpr size_t kGRPCMemoryQuotaBytes = 128u << 20;
// Threads gRPC may start for services on its synchronous API (the broker's stream, a plugin's
// synchronous services); calls beyond them are answered RESOURCE_EXHAUSTED. Services on the
// callback API use no such threads.
inline constexpr int kGRPCMaxSyncThreads = 32;
// Largest message received or sent: gRPC's default for receiving, applied to sending too.
inline constexpr int kGRPCMaxMessageBytes = 4 << 20;
// Largest header list of a call: gRPC's default; the host sends a few hundred bytes.
inline constexpr int kGRPCMaxMetadataBytes = 8 << 10;

// Options a server factory is given. No TLS configuration means plaintext.
struct GRPCServerOptions {
  std::optional<TLSConfig> tls;
};

class GRPCServerHandle {
 public:
  explicit GRPCServerHandle(const GRPCServerOptions& options);
  ~GRPCServerHandle();
  GRPCServerHandle(const GRPCServerHandle&) = delete;
  GRPCServerHandle& operator=(const GRPCServerHandle&) = delete;

  // Keeps `service` alive and serves it. Only before `Serve`.
  void RegisterService(std::shared_ptr<grpc::Service> service);
  // For further tuning before `Serve` (do not add listening ports: connections come from the
  // listener given to Serve).
  grpc::ServerBuilder& Builder();

  // Serves connections accepted on `listener` (see the file comment). Returns the error that
  // ended it, or none after Stop/GracefulStop.
  fault::Error Serve(Listener& listener);
  void Stop();
  void GracefulStop();

 private:
  void Shutdown(bool graceful);

  const std::optional<TLSConfig> tls_;
  std::vector<std::shared_ptr<grpc::Service>> services_;  // outlive server_
  std::unique_ptr<grpc::ServerBuilder> builder_;

  locks::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  Listener* serving_ ABSL_GUARDED_BY(mu_) = nullptr;           // the listener being served
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(mu_);  // set once by Serve
  // Set once by Serve, stopped after server_ has shut down, kept until the handle goes.
  std::unique_ptr<H2Guard> guard_ ABSL_GUARDED_BY(mu_);
};

// A new server built with exactly `options`, the limits above, and the library's defaults
// otherwise.
std::unique_ptr<GRPCServerHandle> DefaultGRPCServer(const GRPCServerOptions& options);

// The extra configuration sent to the host.
struct GRPCServerConfig {
  std::string StdoutAddr;
  std::string StderrAddr;
};

// The name under which the plugin's health is reported.
inline constexpr const char* kGRPCServiceName = "plugin";

class GRPCServer : public ServerProtocol {
 public:
  // `stdout_fd` and `stderr_fd` are the read ends of the output pipes: held, not read, not
  // owned. `done` ends serving.
  GRPCServer(PluginSet plugins, GRPCServerFactory server, std::optional<TLSConfig> tls,
             callctx::Context done, int stdout_fd = -1, int stderr_fd = -1);
  ~GRPCServer() override;

  std::string Config() override;
  fault::Error Init() override;
  void Serve(Listener& listener) override;
  void Stop();
  void GracefulStop();

  std::shared_ptr<GRPCBroker> Broker() const { return broker_; }

 private:
  const PluginSet plugins_;
  const GRPCServerFactory factory_;
  const std::optional<TLSConfig> tls_;
  const callctx::Context done_;
  const int stdout_fd_;
  const int stderr_fd_;
  GRPCServerConfig config_;

  std::shared_ptr<HealthServer> health_;
  std::shared_ptr<GRPCBrokerServer> broker_server_;
  std::shared_ptr<GRPCBroker> broker_;
  std::unique_ptr<GRPCServerHandle> server_;
  std::thread broker_thread_;  // the broker's Run loop
  std::thread serve_thread_;   // the gRPC serving loop
};

// The gRPC entry of `ServeConfig::Servers`: a `GRPCServer` over servers built by `factory`.
ProtocolServerFactory GRPCProtocolServer(GRPCServerFactory factory = DefaultGRPCServer);

}  // namespace plugin
