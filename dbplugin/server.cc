#include "dbplugin/server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>

#include "dbplugin/status.h"
#include "dbplugin/worker_pool.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/server_callback.h"
#include "helper/configmap/config_map.h"
#include "helper/locks/locks.h"
#include "pluginframework/grpc_server.h"

namespace plugindb {
namespace {

// The pool limit before any Init: the SQL layer's default.
constexpr int64_t kDefaultPoolLimit = 2;
constexpr auto kFarDeadline = std::chrono::hours(24 * 365);

// One call: the reactor that gRPC drives and the item a worker runs. It is made on gRPC's thread
// once the request has arrived, and deletes itself when gRPC is done with it (`OnDone`, which
// comes only after `Finish`). `Finish` is called exactly once: by the worker that ran the call,
// by `OnCancel` when it takes the call back out of the queue, or at once when the queue is full.
class CallBase : public grpc::ServerUnaryReactor, public WorkItem {
 public:
  CallBase(grpc::CallbackServerContext* sc, WorkerPool& pool) : pool_(pool) {
    const auto left = sc->deadline() - std::chrono::system_clock::now();
    // A deadline further off than kFarDeadline is none (and keeps the sum in range).
    std::tie(ctx_, cancel_) =
        left < kFarDeadline
            ? callctx::WithTimeout(callctx::Context::Background(),
                                   std::chrono::duration_cast<callctx::Clock::duration>(left))
            : callctx::WithCancel(callctx::Context::Background());
  }

  // Runs the call at once on the calling (gRPC's) thread: for calls that never wait.
  void RunHere() {
    Publish();
    Run();
  }

  // Hands the call to a worker; answers RESOURCE_EXHAUSTED when too many calls wait.
  void Start() {
    Publish();
    if (!pool_.Submit(this)) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "too many calls waiting for the database backend"));
    }
  }

  void Run() noexcept final {
    grpc::Status status;
    if (ctx_.Done()) {
      status = EndedStatus();
    } else {
      try {
        status = Invoke(ctx_);
      } catch (...) {
        // Nothing a backend throws may end the plugin; its text may hold secrets, so it stays.
        status = grpc::Status(grpc::StatusCode::UNKNOWN, "internal error in database plugin");
      }
    }
    Publish();
    Finish(std::move(status));
  }

  void OnCancel() final {
    Publish();
    cancel_();
    if (pool_.Remove(this)) Finish(EndedStatus());
  }

  void OnDone() final {
    Publish();
    delete this;
  }

  // Lets gRPC run OnCancel and OnDone on the thread that finds the call ended instead of handing
  // them to its executor: a thread wake-up less per call. Both are short and never block
  // (OnCancel's context callbacks only signal: the driver's break is one message).
  bool InternalInlineable() final { return true; }

 protected:
  ~CallBase() override { cancel_(); }
  virtual grpc::Status Invoke(const callctx::Context& ctx) = 0;

 private:
  // The answer to a call whose context ended before it reached the backend. gRPC's own
  // cancellation at the deadline may come a moment before the context's timer.
  grpc::Status EndedStatus() const {
    auto deadline = ctx_.Deadline();
    if (ctx_.Err() == callctx::kDeadlineExceeded ||
        (deadline && callctx::Clock::now() >= *deadline)) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, callctx::kDeadlineExceeded.Text());
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, callctx::kCanceled.Text());
  }

  // gRPC hands a call between its threads (the handler's, `OnCancel`'s, `OnDone`'s) with
  // synchronisation of its own; passing through this lock at each step also orders what this
  // object does on each of them for tools that cannot see gRPC's.
  void Publish() { locks::MutexLock lock(mu_); }

  WorkerPool& pool_;
  locks::Mutex mu_;
  callctx::Context ctx_;  // constant after construction
  callctx::CancelFunc cancel_;
};

template <typename Fn>
class Call final : public CallBase {
 public:
  Call(grpc::CallbackServerContext* sc, WorkerPool& pool, Fn fn)
      : CallBase(sc, pool), fn_(std::move(fn)) {}

 private:
  grpc::Status Invoke(const callctx::Context& ctx) override { return fn_(ctx); }

  Fn fn_;
};

template <typename Resp>
grpc::Status Reply(fault::Result<Resp> result, Resp* resp) {
  if (!result.ok()) return ErrorToStatus(result.error());
  *resp = std::move(result).value();
  return grpc::Status::OK;
}

class DatabaseService final : public pb::Database::CallbackService {
 public:
  DatabaseService(std::shared_ptr<DatabaseServer> server, DatabaseServiceLimits limits)
      : server_(std::move(server)),
        limits_(limits),
        pool_(DatabaseWorkersFor(kDefaultPoolLimit, limits.min_workers, limits),
              limits.max_queued) {}

  grpc::ServerUnaryReactor* Type(grpc::CallbackServerContext* sc, const pb::Empty* req,
                                 pb::TypeResponse* resp) override {
    // The backend's kind never touches the database: answered at once, even while every worker
    // is busy and the queue is full.
    auto* call = NewCall(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->Type(ctx, *req), resp);
    });
    call->RunHere();
    return call;
  }
  grpc::ServerUnaryReactor* CreateUser(grpc::CallbackServerContext* sc,
                                       const pb::CreateUserRequest* req,
                                       pb::CreateUserResponse* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->CreateUser(ctx, *req), resp);
    });
  }
  grpc::ServerUnaryReactor* RenewUser(grpc::CallbackServerContext* sc,
                                      const pb::RenewUserRequest* req, pb::Empty* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->RenewUser(ctx, *req), resp);
    });
  }
  grpc::ServerUnaryReactor* RevokeUser(grpc::CallbackServerContext* sc,
                                       const pb::RevokeUserRequest* req, pb::Empty* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->RevokeUser(ctx, *req), resp);
    });
  }
  grpc::ServerUnaryReactor* RotateRootCredentials(
      grpc::CallbackServerContext* sc, const pb::RotateRootCredentialsRequest* req,
      pb::RotateRootCredentialsResponse* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->RotateRootCredentials(ctx, *req), resp);
    });
  }
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* sc, const pb::InitRequest* req,
                                 pb::InitResponse* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      auto result = server_->Init(ctx, *req);
      if (result.ok()) FollowPoolLimit();
      return Reply(std::move(result), resp);
    });
  }
  grpc::ServerUnaryReactor* Close(grpc::CallbackServerContext* sc, const pb::Empty* req,
                                  pb::Empty* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      return Reply(server_->Close(ctx, *req), resp);
    });
  }
  grpc::ServerUnaryReactor* Initialize(grpc::CallbackServerContext* sc,
                                       const pb::InitializeRequest* req, pb::Empty* resp) override {
    return Start(sc, [this, req, resp](const callctx::Context& ctx) {
      auto result = server_->Initialize(ctx, *req);
      if (result.ok()) FollowPoolLimit();
      return Reply(std::move(result), resp);
    });
  }

 private:
  template <typename Fn>
  Call<Fn>* NewCall(grpc::CallbackServerContext* sc, Fn fn) {
    return new Call<Fn>(sc, pool_, std::move(fn));
  }
  template <typename Fn>
  grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* sc, Fn fn) {
    auto* call = NewCall(sc, std::move(fn));
    call->Start();
    return call;
  }

  void FollowPoolLimit() {
    pool_.Resize(DatabaseWorkersFor(server_->PoolLimit(), pool_.Size(), limits_));
  }

  const std::shared_ptr<DatabaseServer> server_;
  const DatabaseServiceLimits limits_;
  WorkerPool pool_;  // last: its destructor runs what is queued while the members above live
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

size_t DatabaseWorkersFor(int64_t pool_limit, size_t current, const DatabaseServiceLimits& limits) {
  if (pool_limit == 0) return current;
  const size_t ceiling = std::max(limits.min_workers, limits.max_workers);
  // A negative limit is none at all.
  if (pool_limit < 0) return ceiling;
  const uint64_t wanted = static_cast<uint64_t>(pool_limit) + kSpareDatabaseWorkers;
  return static_cast<size_t>(std::clamp<uint64_t>(wanted, limits.min_workers, ceiling));
}

std::shared_ptr<grpc::Service> NewDatabaseService(std::shared_ptr<DatabaseServer> server,
                                                  DatabaseServiceLimits limits) {
  return std::make_shared<DatabaseService>(std::move(server), limits);
}

void RegisterDatabaseServer(plugin::GRPCServerHandle& grpc_server,
                            std::shared_ptr<DatabaseServer> server) {
  grpc_server.RegisterService(NewDatabaseService(std::move(server)));
}

}  // namespace plugindb
