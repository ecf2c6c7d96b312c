#include "dbplugin/grpc_transport.h"

#include <chrono>
#include <utility>

#include "dbplugin/status.h"
#include "grpcpp/client_context.h"
#include "helper/configmap/config_map.h"

namespace plugindb {

// A single shared value, so callers can recognise a shutdown by comparing with it.
const fault::Error ErrPluginShutdown = fault::New("plugin shutdown");

namespace {

// When the plugin process dies, the connection usually fails a moment before the framework has
// reaped the process and ended `done`. A call that failed for want of a connection therefore
// waits this long for `done` before it reports the failure as its own.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// One gRPC call under a call context: the context's deadline travels with the call, and the
// context's end cancels it.
class GRPCCall {
 public:
  explicit GRPCCall(const callctx::Context& ctx) {
    if (auto deadline = ctx.Deadline()) {
      // The two clocks need not agree, so the time left is carried over and not the time point:
      // five minutes left becomes system time plus five minutes. A deadline already past gives a
      // negative amount, and the call then fails as expired.
      auto left = *deadline - callctx::Clock::now();
      client_context_.set_deadline(
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    // Runs at once when `ctx` has already ended; gRPC then cancels the call as it starts.
    tie_ = ctx.OnDone([this] { client_context_.TryCancel(); });
  }
  // The registered callback holds `this`, so a copy would leave it pointing at the wrong object.
  GRPCCall(const GRPCCall&) = delete;
  GRPCCall& operator=(const GRPCCall&) = delete;

  grpc::ClientContext* get() { return &client_context_; }

 private:
  grpc::ClientContext client_context_;
  callctx::Registration tie_;  // released before client_context_ is destroyed
};

}  // namespace

// Calls `cancel` when `done` ends. The watch lasts as long as the returned registration, so the
// caller has to keep it for the whole operation.
callctx::Registration CtxCancelIfCanceled(callctx::CancelFunc cancel,
                                          const callctx::Context& done) {
  return done.OnDone([cancel = std::move(cancel)] { cancel(); });
}

// The child context of one bound operation. On destruction it first cancels the child, then
// releases the watcher (the quit signal).
class gRPCClient::BoundCall {
 public:
  // The child ends when the caller's context ends or when `done` does, whichever is first, so one
  // context is enough for the call to watch.
  BoundCall(const callctx::Context& ctx, const callctx::Context& done) {
    auto [child, cancel] = callctx::WithCancel(ctx);
    ctx_ = std::move(child);
    cancel_ = std::move(cancel);
    quit_ = CtxCancelIfCanceled(cancel_, done);
  }
  ~BoundCall() {
    cancel_();
    quit_.Release();
  }
  BoundCall(const BoundCall&) = delete;
  BoundCall& operator=(const BoundCall&) = delete;

  const callctx::Context& ctx() const { return ctx_; }

 private:
  callctx::Context ctx_;
  callctx::CancelFunc cancel_;
  callctx::Registration quit_;
};

std::unique_ptr<DatabaseClient> NewDatabaseClient(
    const std::shared_ptr<grpc::ChannelInterface>& cc) {
  return pb::Database::NewStub(cc);
}

gRPCClient::gRPCClient(std::unique_ptr<DatabaseClient> client,
                       std::shared_ptr<grpc::ChannelInterface> client_conn, callctx::Context done,
                       callctx::Clock::duration close_timeout)
    : client_(std::move(client)),
      client_conn_(std::move(client_conn)),
      done_(std::move(done)),
      close_timeout_(close_timeout) {}

// Once `done_` has ended, any failure is reported as the shutdown, whatever its status. Before
// that, only UNAVAILABLE is in question: it waits up to the grace period and becomes the shutdown
// if `done_` ends in that time. Other errors return without delay.
fault::Error gRPCClient::ShutdownMapping(const fault::Error& err) const {
  if (!err) return err;
  if (!done_.Done()) {
    const auto* status = fault::As<GRPCStatusError>(err);
    // If `done_` can never end, waiting would only cost two seconds, so the error is returned at
    // once.
    if (status == nullptr || status->Code() != grpc::StatusCode::UNAVAILABLE || !done_.CanEnd()) {
      return err;
    }
    if (!done_.WaitFor(kShutdownGrace)) return err;
  }
  return ErrPluginShutdown;
}

fault::Result<std::string> gRPCClient::Type() {
  // There is no caller's context here, so the call gets no deadline beyond what `done_` may have.
  GRPCCall call(done_);
  pb::TypeResponse resp;
  if (auto err = StatusToError(client_->Type(call.get(), pb::Empty(), &resp))) return err;
  return std::string(resp.type());
}

fault::Result<UserCredentials> gRPCClient::CreateUser(const callctx::Context& ctx,
                                                      Statements statements,
                                                      UsernameConfig username_config,
                                                      timeutil::Time expiration) {
  // Range errors surface here, without the \"rpc error\" prefix and without a call to the plugin.
  auto ts = TimeToTimestamp(expiration);
  if (!ts.ok()) return ts.error();
  pb::CreateUserRequest req;
  StatementsToProto(statements, req.mutable_statements());
  UsernameConfigToProto(username_config, req.mutable_username_config());
  *req.mutable_expiration() = *ts;

  // Declared before `call`, so it is destroyed after it: the RPC's tie to the child context is
  // gone before that context is cancelled.
  BoundCall bound(ctx, done_);
  GRPCCall call(bound.ctx());
  pb::CreateUserResponse resp;
  if (auto err = StatusToError(client_->CreateUser(call.get(), req, &resp))) {
    return ShutdownMapping(err);
  }
  return UserCredentials{resp.username(), resp.password()};
}

fault::Error gRPCClient::RenewUser(const callctx::Context& ctx, Statements statements,
                                   std::string username, timeutil::Time expiration) {
  auto ts = TimeToTimestamp(expiration);
  if (!ts.ok()) return ts.error();
  pb::RenewUserRequest req;
  StatementsToProto(statements, req.mutable_statements());
  req.set_username(std::move(username));
  *req.mutable_expiration() = *ts;

  BoundCall bound(ctx, done_);
  GRPCCall call(bound.ctx());
  pb::Empty resp;
  return ShutdownMapping(StatusToError(client_->RenewUser(call.get(), req, &resp)));
}

fault::Error gRPCClient::RevokeUser(const callctx::Context& ctx, Statements statements,
                                    std::string username) {
  pb::RevokeUserRequest req;
  StatementsToProto(statements, req.mutable_statements());
  req.set_username(std::move(username));

  BoundCall bound(ctx, done_);
  GRPCCall call(bound.ctx());
  pb::Empty resp;
  return ShutdownMapping(StatusToError(client_->RevokeUser(call.get(), req, &resp)));
}

fault::Result<configmap::ConfigMap> gRPCClient::RotateRootCredentials(
    const callctx::Context& ctx, std::vector<std::string> statements) {
  pb::RotateRootCredentialsRequest req;
  req.mutable_statements()->Assign(statements.begin(), statements.end());

  BoundCall bound(ctx, done_);
  GRPCCall call(bound.ctx());
  pb::RotateRootCredentialsResponse resp;
  if (auto err = StatusToError(client_->RotateRootCredentials(call.get(), req, &resp))) {
    return ShutdownMapping(err);
  }
  // \"null\" decodes to the absent map, which is a successful result, so callers have to check the
  // pointer.
  return configmap::Decode(resp.config());
}

// On success the reply's entries are written into the caller's own map, which is also what is
// returned. A plugin that lacks Init is configured through Initialize instead.
fault::Result<configmap::ConfigMap> gRPCClient::Init(const callctx::Context& ctx,
                                                     configmap::ConfigMap config,
                                                     bool verify_connection) {
  // Encoded once and kept, because the fallback sends the same bytes again.
  auto bytes = configmap::Encode(config);
  if (!bytes.ok()) return bytes.error();
  pb::InitRequest req;
  req.set_config(*bytes);
  req.set_verify_connection(verify_connection);

  BoundCall bound(ctx, done_);
  pb::InitResponse resp;
  fault::Error err;
  {
    // The scope ends the first call before a fallback starts; a ClientContext cannot be used for a
    // second call. Both calls share `bound`, and so the same deadline and cancellation.
    GRPCCall call(bound.ctx());
    err = StatusToError(client_->Init(call.get(), req, &resp));
  }
  if (err) {
    const auto* status = fault::As<GRPCStatusError>(err);
    if (status != nullptr && status->Code() == grpc::StatusCode::UNIMPLEMENTED) {
      // A plugin from before `Init`: configure it the old way; it returns no configuration.
      pb::InitializeRequest legacy;
      legacy.set_config(*bytes);
      legacy.set_verify_connection(verify_connection);
      GRPCCall call(bound.ctx());
      pb::Empty empty;
      // Replaces the UNIMPLEMENTED error, so what is reported afterwards is the outcome of
      // Initialize.
      err = StatusToError(client_->Initialize(call.get(), legacy, &empty));
      if (!err) return config;
    }
    return ShutdownMapping(err);
  }

  auto reply = configmap::Decode(resp.config());
  if (!reply.ok()) return reply.error();
  // An absent reply gives an absent result, and the caller's map stays as it was.
  if (!*reply) return configmap::ConfigMap();
  // A caller may pass no map; the reply's entries then need a new one to go into.
  if (!config) config = configmap::NewMap();
  // Keys in the reply overwrite the caller's, and keys missing from it are kept: {a:\"x\", b:2}
  // with the reply {a:1} becomes {a:1.0, b:2}.
  for (auto& [key, value] : (*reply)->items()) (*config)[key] = std::move(value);
  return config;
}

fault::Error gRPCClient::Close() {
  // Close takes no context: bounded here, so that a plugin that hangs while it closes cannot hold
  // its host (which then ends the process).
  auto [bounded, cancel] = callctx::WithTimeout(done_, close_timeout_);
  fault::Error err;
  {
    GRPCCall call(bounded);
    pb::Empty resp;
    err = StatusToError(client_->Close(call.get(), pb::Empty(), &resp));
  }
  cancel();
  return err;
}

fault::Error gRPCClient::Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                                    bool verify_connection) {
  // Goes through Init, so it has the same fallback, and the reply is still merged into the map
  // passed in although only the error is returned.
  return Init(ctx, std::move(config), verify_connection).error();
}

}  // namespace plugindb
