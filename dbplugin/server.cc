#include "dbplugin/server.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "dbplugin/status.h"
#include "grpcpp/server_context.h"
#include "helper/configmap/config_map.h"
#include "pluginframework/grpc_server.h"

namespace plugindb {
namespace {

// How often the running calls are checked for cancellation while any are in flight.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

// Cancels the call context of each running call whose gRPC call the host has cancelled (or
// whose connection is gone). The synchronous gRPC API offers no notification for this, so one
// thread looks at the running calls while there are any and sleeps on a condition otherwise.
class CancelWatcher {
 public:
  CancelWatcher() : thread_([this] { Loop(); }) {}
  ~CancelWatcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  struct Entry {
    grpc::ServerContext* server_context;
    callctx::CancelFunc cancel;
  };
  using Handle = std::list<Entry>::iterator;

  Handle Add(grpc::ServerContext* sc, callctx::CancelFunc cancel) {
    bool was_empty;
    Handle h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = entries_.empty();
      h = entries_.insert(entries_.end(), Entry{sc, std::move(cancel)});
    }
    if (was_empty) cv_.notify_all();
    return h;
  }
  void Remove(Handle h) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(h);
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      for (auto& e : entries_) {
        if (e.server_context->IsCancelled()) e.cancel();
      }
      cv_.wait_for(lock, kCancelPollInterval);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;         // guarded by mu_
  std::list<Entry> entries_;  // the running calls; guarded by mu_
  std::thread thread_;        // last: starts after the members it uses
};

// The call context of one incoming call: the call's deadline, and cancellation by the host.
class CallScope {
 public:
  CallScope(CancelWatcher& watcher, grpc::ServerContext* sc) : watcher_(watcher) {
    callctx::Context base;
    auto deadline = sc->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      auto [dctx, dcancel] = callctx::WithDeadline(
          base, callctx::Clock::now() + std::chrono::duration_cast<callctx::Clock::duration>(left));
      base = dctx;
      deadline_cancel_ = dcancel;
    }
    auto [ctx, cancel] = callctx::WithCancel(base);
    ctx_ = ctx;
    cancel_ = cancel;
    handle_ = watcher_.Add(sc, cancel_);
  }
  ~CallScope() {
    watcher_.Remove(handle_);
    cancel_();
    deadline_cancel_();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const callctx::Context& ctx() const { return ctx_; }

 private:
  CancelWatcher& watcher_;
  callctx::Context ctx_;
  callctx::CancelFunc cancel_;
  callctx::CancelFunc deadline_cancel_;
  CancelWatcher::Handle handle_;
};

class DatabaseService final : public pb::Database::Service {
 public:
  explicit DatabaseService(std::shared_ptr<DatabaseServer> server) : server_(std::move(server)) {}

  grpc::Status Type(grpc::ServerContext* sc, const pb::Empty* req,
                    pb::TypeResponse* resp) override {
    return Run(sc, resp, [&](const callctx::Context& ctx) { return server_->Type(ctx, *req); });
  }
  grpc::Status CreateUser(grpc::ServerContext* sc, const pb::CreateUserRequest* req,
                          pb::CreateUserResponse* resp) override {
    return Run(sc, resp,
               [&](const callctx::Context& ctx) { return server_->CreateUser(ctx, *req); });
  }
  grpc::Status RenewUser(grpc::ServerContext* sc, const pb::RenewUserRequest* req,
                         pb::Empty* resp) override {
    return Run(sc, resp,
               [&](const callctx::Context& ctx) { return server_->RenewUser(ctx, *req); });
  }
  grpc::Status RevokeUser(grpc::ServerContext* sc, const pb::RevokeUserRequest* req,
                          pb::Empty* resp) override {
    return Run(sc, resp,
               [&](const callctx::Context& ctx) { return server_->RevokeUser(ctx, *req); });
  }
  grpc::Status RotateRootCredentials(grpc::ServerContext* sc,
                                     const pb::RotateRootCredentialsRequest* req,
                                     pb::RotateRootCredentialsResponse* resp) override {
    return Run(sc, resp, [&](const callctx::Context& ctx) {
      return server_->RotateRootCredentials(ctx, *req);
    });
  }
  grpc::Status Init(grpc::ServerContext* sc, const pb::InitRequest* req,
                    pb::InitResponse* resp) override {
    return Run(sc, resp, [&](const callctx::Context& ctx) { return server_->Init(ctx, *req); });
  }
  grpc::Status Close(grpc::ServerContext* sc, const pb::Empty* req, pb::Empty* resp) override {
    return Run(sc, resp, [&](const callctx::Context& ctx) { return server_->Close(ctx, *req); });
  }
  grpc::Status Initialize(grpc::ServerContext* sc, const pb::InitializeRequest* req,
                          pb::Empty* resp) override {
    return Run(sc, resp,
               [&](const callctx::Context& ctx) { return server_->Initialize(ctx, *req); });
  }

 private:
  template <typename Resp, typename Fn>
  grpc::Status Run(grpc::ServerContext* sc, Resp* resp, Fn&& fn) {
    CallScope scope(watcher_, sc);
    try {
      auto result = fn(scope.ctx());
      if (!result.ok()) return ErrorToStatus(result.error());
      *resp = std::move(result).value();
      return grpc::Status::OK;
    } catch (...) {
      // Nothing a backend throws may end the plugin; its text may hold secrets, so it stays here.
      return grpc::Status(grpc::StatusCode::UNKNOWN, "internal error in database plugin");
    }
  }

  const std::shared_ptr<DatabaseServer> server_;
  CancelWatcher watcher_;
};

}  // namespace

gRPCServer::gRPCServer(std::shared_ptr<Database> impl) : impl_(std::move(impl)) {}

fault::Result<pb::TypeResponse> gRPCServer::Type(const callctx::Context&, const pb::Empty&) {
  auto name = impl_->Type();
  if (!name.ok()) return name.error();
  pb::TypeResponse resp;
  resp.set_type(std::move(name).value());
  return resp;
}

fault::Result<pb::CreateUserResponse> gRPCServer::CreateUser(const callctx::Context& ctx,
                                                             const pb::CreateUserRequest& req) {
  auto expiration = TimestampToTime(req.has_expiration() ? &req.expiration() : nullptr);
  if (!expiration.ok()) return expiration.error();
  // An absent record reads as the default (empty) message.
  auto creds = impl_->CreateUser(ctx, StatementsFromProto(req.statements()),
                                 UsernameConfigFromProto(req.username_config()), *expiration);
  if (!creds.ok()) return creds.error();
  pb::CreateUserResponse resp;
  resp.set_username(creds->username);
  resp.set_password(creds->password);
  return resp;
}

fault::Result<pb::Empty> gRPCServer::RenewUser(const callctx::Context& ctx,
                                               const pb::RenewUserRequest& req) {
  auto expiration = TimestampToTime(req.has_expiration() ? &req.expiration() : nullptr);
  if (!expiration.ok()) return expiration.error();
  if (auto err = impl_->RenewUser(ctx, StatementsFromProto(req.statements()), req.username(),
                                  *expiration)) {
    return err;
  }
  return pb::Empty();
}

fault::Result<pb::Empty> gRPCServer::RevokeUser(const callctx::Context& ctx,
                                                const pb::RevokeUserRequest& req) {
  if (auto err = impl_->RevokeUser(ctx, StatementsFromProto(req.statements()), req.username())) {
    return err;
  }
  return pb::Empty();
}

fault::Result<pb::RotateRootCredentialsResponse> gRPCServer::RotateRootCredentials(
    const callctx::Context& ctx, const pb::RotateRootCredentialsRequest& req) {
  auto config = impl_->RotateRootCredentials(
      ctx, std::vector<std::string>(req.statements().begin(), req.statements().end()));
  if (!config.ok()) return config.error();
  auto bytes = configmap::Encode(*config);
  if (!bytes.ok()) return bytes.error();
  pb::RotateRootCredentialsResponse resp;
  resp.set_config(std::move(bytes).value());
  return resp;
}

fault::Result<pb::InitResponse> gRPCServer::Init(const callctx::Context& ctx,
                                                 const pb::InitRequest& req) {
  auto config = configmap::Decode(req.config());
  if (!config.ok()) return config.error();
  auto saved = impl_->Init(ctx, std::move(config).value(), req.verify_connection());
  if (!saved.ok()) return saved.error();
  auto bytes = configmap::Encode(*saved);
  if (!bytes.ok()) return bytes.error();
  pb::InitResponse resp;
  resp.set_config(std::move(bytes).value());
  return resp;
}

fault::Result<pb::Empty> gRPCServer::Close(const callctx::Context&, const pb::Empty&) {
  // The host cannot act on a failed release; the call always succeeds.
  (void)impl_->Close();
  return pb::Empty();
}

fault::Result<pb::Empty> gRPCServer::Initialize(const callctx::Context& ctx,
                                                const pb::InitializeRequest& req) {
  pb::InitRequest init;
  init.set_config(req.config());
  init.set_verify_connection(req.verify_connection());
  auto resp = Init(ctx, init);
  if (!resp.ok()) return resp.error();
  return pb::Empty();
}

std::shared_ptr<grpc::Service> NewDatabaseService(std::shared_ptr<DatabaseServer> server) {
  return std::make_shared<DatabaseService>(std::move(server));
}

void RegisterDatabaseServer(plugin::GRPCServerHandle& grpc_server,
                            std::shared_ptr<DatabaseServer> server) {
  grpc_server.RegisterService(NewDatabaseService(std::move(server)));
}

}  // namespace plugindb
