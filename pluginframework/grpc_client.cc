/*
 * Connects the host to a plugin over gRPC and hands out clients for the plugins in its set. The
 * constructor starts two threads, one for the broker's stream and one for its receive loop, and
 * Close ends both. Dispense and Ping copy the connection under the mutex and work on the copy, so
 * a Close meanwhile cannot take it from them.
 */
#include "pluginframework/grpc_client.h"

#include <grpcpp/grpcpp.h>

#include "absl/strings/str_format.h"
#include "grpc_health.grpc.pb.h"
#include "helper/strutil/strutil.h"
#include "pluginframework/grpc_creds.h"

namespace plugin {

std::string GRPCStatusText(int code, const std::string& message) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table is indexed by numeric status code: 5 gives "NotFound", while 17 or -1 falls outside
  // and gives "Code(17)" or "Code(-1)".
  std::string name = code >= 0 && code < 17 ? kNames[code] : absl::StrFormat("Code(%d)", code);
  return absl::StrFormat("rpc error: code = %s desc = %s", name, message);
}

fault::Result<std::unique_ptr<GRPCClient>> GRPCClient::Dial(const callctx::Context& done,
                                                            const NetAddr& addr,
                                                            const std::optional<TLSConfig>& tls,
                                                            PluginSet plugins) {
  auto conn = DialGRPC(addr, tls);
  if (!conn.ok()) return conn.error();
  return std::unique_ptr<GRPCClient>(new GRPCClient(done, *conn, std::move(plugins), tls));
}

GRPCClient::GRPCClient(callctx::Context done, std::shared_ptr<grpc::Channel> conn,
                       PluginSet plugins, const std::optional<TLSConfig>& tls)
    : done_(std::move(done)), plugins_(std::move(plugins)), conn_(std::move(conn)) {
  stream_end_ = std::make_shared<GRPCBrokerClient>(conn_);
  broker_ = std::make_shared<GRPCBroker>(stream_end_, tls);
  // Each thread holds its own share of its object, not this. The start order does not matter: Recv
  // waits until an announcement arrives or the end closes.
  stream_thread_ = std::thread([s = stream_end_] { (void)s->StartStream(); });
  run_thread_ = std::thread([b = broker_] { b->Run(); });
}

GRPCClient::~GRPCClient() { (void)Close(); }

fault::Error GRPCClient::Close() {
  (void)broker_->Close();  // always succeeds
  // The broker must be closed first, as that cancels the stream and makes both threads return. The
  // joinable tests let the destructor repeat Close.
  if (stream_thread_.joinable()) stream_thread_.join();
  if (run_thread_.joinable()) run_thread_.join();
  locks::MutexLock lock(mu_);
  conn_.reset();
  return {};
}

std::shared_ptr<grpc::Channel> GRPCClient::Conn() {
  locks::MutexLock lock(mu_);
  return conn_;
}

fault::Result<std::any> GRPCClient::Dispense(const std::string& name) {
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return fault::Errorf("unknown plugin type: %s", name);
  // A null plugin entry is reported the same way as one without a gRPC side.
  GRPCPlugin* gp = it->second ? GRPCSide(*it->second) : nullptr;
  if (gp == nullptr) return fault::Errorf("plugin %s doesn't support gRPC", strutil::Quote(name));
  std::shared_ptr<grpc::Channel> conn;
  {
    locks::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return fault::New("grpc: the connection to the plugin is closing");
  return gp->GRPCClient(done_, broker_, conn);
}

fault::Error GRPCClient::Ping() {
  std::shared_ptr<grpc::Channel> conn;
  {
    locks::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return fault::New("grpc: the connection to the plugin is closing");
  auto stub = grpc::health::v1::Health::NewStub(conn);
  grpc::ClientContext ctx;
  grpc::health::v1::HealthCheckRequest req;
  // The name must match the one the plugin's server sets in its health service. Only the call's
  // own status decides the result.
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status status = stub->Check(&ctx, req, &resp);
  if (!status.ok()) return fault::New(GRPCStatusText(status.error_code(), status.error_message()));
  return {};
}

}  // namespace plugin
