/*
 * Runs a plugin's gRPC server on connections accepted from a listener the caller supplies.
 * GRPCServer::Init assembles the health, broker and plugin services on a GRPCServerHandle; Serve
 * then starts the threads and waits for the done context. The handle passes each accepted
 * connection through the H2Guard and gives the resulting descriptor to gRPC. Services must be
 * registered before serving, because the handle builds the server then.
 */
#include "pluginframework/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "absl/strings/str_format.h"
#include "helper/strutil/strutil.h"
#include "nlohmann/json.hpp"
#include "pluginframework/grpc_broker.h"
#include "pluginframework/grpc_creds.h"
#include "pluginframework/h2_guard.h"
#include "pluginframework/health.h"

namespace plugin {

GRPCServerHandle::GRPCServerHandle(const GRPCServerOptions& options)
    : tls_(options.tls), builder_(std::make_unique<grpc::ServerBuilder>()) {
  // The limits are set at construction, so a factory can still change them through Builder()
  // before serving.
  builder_->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kGRPCMaxConcurrentStreams);
  builder_->AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kGRPCMaxMetadataBytes);
  builder_->SetMaxReceiveMessageSize(kGRPCMaxMessageBytes);
  builder_->SetMaxSendMessageSize(kGRPCMaxMessageBytes);
  grpc::ResourceQuota quota("plugin server");
  quota.Resize(kGRPCMemoryQuotaBytes);
  quota.SetMaxThreads(kGRPCMaxSyncThreads);
  builder_->SetResourceQuota(quota);
}

GRPCServerHandle::~GRPCServerHandle() { Stop(); }

void GRPCServerHandle::RegisterService(std::shared_ptr<grpc::Service> service) {
  // The builder keeps only a raw pointer. services_ holds the share that keeps the service alive,
  // and is declared before server_ so that it is destroyed later.
  builder_->RegisterService(service.get());
  services_.push_back(std::move(service));
}

grpc::ServerBuilder& GRPCServerHandle::Builder() { return *builder_; }

fault::Error GRPCServerHandle::Serve(Listener& listener) {
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  H2Guard* guard = nullptr;
  {
    // Held from the stopped_ test until serving_ is set, so a Shutdown comes either before, and
    // nothing starts, or after, and finds the listener to close.
    locks::MutexLock lock(mu_);
    if (stopped_) return {};
    if (server_) return fault::New("grpc: the server is already serving");
    auto started = H2Guard::Start(tls_);
    if (!started.ok()) return started.error();
    guard_ = std::move(started).value();
    guard = guard_.get();
    // The guard ends TLS: gRPC is handed plain HTTP/2.
    acceptor = builder_->experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
        grpc::InsecureServerCredentials());
    server_ = builder_->BuildAndStart();
    if (!server_) return fault::New("grpc: the server could not be started");
    serving_ = &listener;
  }
  fault::Error result;
  for (;;) {
    // Runs without mu_, since Shutdown needs the lock to close the listener, which is what ends
    // this wait.
    auto conn = listener.Accept();
    if (!conn.ok()) {
      result = conn.error();
      break;
    }
    auto relayed = guard->Admit(std::move(conn).value());
    if (!relayed.ok()) continue;  // refused and closed: the plugin's peers need no more
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = -1;
    params.fd = relayed->Release();  // gRPC owns it from here on
    acceptor->HandleNewConnection(&params);
  }
  // Shutdown holds mu_ to its end, so a Serve it interrupted returns only after the server is
  // down. The accept error caused by closing the listener is then dropped; otherwise it is
  // returned.
  locks::MutexLock lock(mu_);
  serving_ = nullptr;
  if (stopped_) return {};
  return result;
}

// Only the first call shuts the gRPC server down. An immediate stop passes the current time as
// deadline, so running calls are cancelled; without a deadline they may finish. The guard carries
// their traffic and so stops last.
void GRPCServerHandle::Shutdown(bool graceful) {
  locks::MutexLock lock(mu_);
  bool first = !stopped_;
  stopped_ = true;
  if (serving_) (void)serving_->Close();
  if (!server_ || !first) return;
  if (graceful) {
    server_->Shutdown();
  } else {
    server_->Shutdown(std::chrono::system_clock::now());
  }
  server_->Wait();
  if (guard_) guard_->Stop();
}

void GRPCServerHandle::Stop() { Shutdown(false); }
void GRPCServerHandle::GracefulStop() { Shutdown(true); }

std::unique_ptr<GRPCServerHandle> DefaultGRPCServer(const GRPCServerOptions& options) {
  return std::make_unique<GRPCServerHandle>(options);
}

GRPCServer::GRPCServer(PluginSet plugins, GRPCServerFactory server, std::optional<TLSConfig> tls,
                       callctx::Context done, int stdout_fd, int stderr_fd)
    : plugins_(std::move(plugins)),
      factory_(std::move(server)),
      tls_(std::move(tls)),
      done_(std::move(done)),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd) {}

GRPCServer::~GRPCServer() {
  // Stop makes the serving thread return so it can be joined. The broker is closed separately
  // because, if no host ever opened the stream, Run would still be waiting in Recv.
  Stop();
  if (serve_thread_.joinable()) serve_thread_.join();
  if (broker_) (void)broker_->Close();  // always succeeds
  if (broker_thread_.joinable()) broker_thread_.join();
}

std::string GRPCServer::Config() {
  // ordered_json keeps insertion order; the plain json type would sort the keys and put
  // stderr_addr first.
  nlohmann::ordered_json j;
  j["stdout_addr"] = config_.StdoutAddr;
  j["stderr_addr"] = config_.StderrAddr;
  return j.dump() + "\n";
}

fault::Error GRPCServer::Init() {
  // The configuration is checked here, before the handshake; the guard ends TLS with it.
  auto creds = ServerCredentialsFor(tls_);
  if (!creds.ok()) return creds.error();
  GRPCServerOptions opts;
  opts.tls = tls_;
  server_ = factory_(opts);
  if (!server_) return fault::New("the gRPC server factory returned no server");

  health_ = std::make_shared<HealthServer>();
  health_->SetServingStatus(kGRPCServiceName, 1);
  server_->RegisterService(health_->Service());

  // Created before the plugins are registered, since each receives the broker. If a later step
  // fails, the destructor cleans up what exists, hence its null tests.
  broker_server_ = std::make_shared<GRPCBrokerServer>();
  RegisterGRPCBrokerServer(*server_, *broker_server_);
  broker_ = std::make_shared<GRPCBroker>(broker_server_, tls_);

  for (const auto& [name, p] : plugins_) {
    GRPCPlugin* gp = p ? GRPCSide(*p) : nullptr;
    if (gp == nullptr)
      return fault::Errorf("%s is not a GRPC-compatible plugin", strutil::Quote(name));
    if (fault::Error err = gp->GRPCServer(broker_, *server_)) {
      return fault::Errorf("error registring %s: %s", strutil::Quote(name), err.Text());
    }
  }
  return {};
}

// Each thread is started once, so a repeated call only waits for done_. Returning does not stop
// the server, and the serving thread still uses listener, which must live until that thread is
// joined.
void GRPCServer::Serve(Listener& listener) {
  // The broker's loop only hands on what the host announces over a served stream: it starts
  // with serving, after the handshake line, not in `Init`.
  if (broker_ && !broker_thread_.joinable()) {
    broker_thread_ = std::thread([broker = broker_] { broker->Run(); });
  }
  if (server_ && !serve_thread_.joinable()) {
    serve_thread_ = std::thread([this, &listener] { (void)server_->Serve(listener); });
  }
  done_.Wait();
}

void GRPCServer::Stop() {
  // Health goes first, while the server can still answer calls.
  if (health_) health_->Shutdown();
  if (server_) server_->Stop();
}

void GRPCServer::GracefulStop() {
  if (health_) health_->Shutdown();
  if (server_) server_->GracefulStop();
}

ProtocolServerFactory GRPCProtocolServer(GRPCServerFactory factory) {
  return [factory = std::move(factory)](
             const ProtocolServerParams& params) -> std::unique_ptr<ServerProtocol> {
    // The factory is copied, not moved, so the returned function can be called again.
    return std::make_unique<GRPCServer>(params.plugins, factory, params.tls, params.done,
                                        params.stdout_fd, params.stderr_fd);
  };
}

}  // namespace plugin
