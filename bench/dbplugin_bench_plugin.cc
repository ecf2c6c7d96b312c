// The database plugin that dbplugin_bench launches, linked as the shipped plugin is. It serves a
// backend that does nothing behind the inner sanitizer, through the same adapter, wrapper and
// service as plugindb::Serve, and beside it the three floors of dbplugin_bench_floor.h.
//
// Environment: TEST_TLS_CERT, TEST_TLS_KEY and TEST_TLS_CLIENT_CA name the PEM files of its
// mutual TLS; BENCH_SLOW_REVOKE_MS=n makes RevokeUser wait n ms (or until its context ends).
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "bench/dbplugin_bench_floor.h"
#include "dbplugin/databasemiddleware.h"
#include "dbplugin/plugin.h"
#include "dbplugin/wire.h"
#include "grpcpp/grpcpp.h"
#include "helper/locks/locks.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/server.h"
#include "pluginframework/testing/testing_tls.h"

namespace {

using plugindb::pb::CreateUserRequest;
using plugindb::pb::CreateUserResponse;

// Answers with constants or with its own input, so a timed call through it measures the layers
// above it. RevokeUser is the one method that can take time.
class NoopDatabase : public plugindb::Database {
 public:
  explicit NoopDatabase(std::chrono::milliseconds revoke_wait) : revoke_wait_(revoke_wait) {}

  fault::Result<std::string> Type() override { return std::string("noop"); }
  fault::Result<plugindb::UserCredentials> CreateUser(const callctx::Context&, plugindb::Statements,
                                                      plugindb::UsernameConfig,
                                                      timeutil::Time) override {
    return plugindb::UserCredentials{"user", "password"};
  }
  fault::Error RenewUser(const callctx::Context&, plugindb::Statements, std::string,
                         timeutil::Time) override {
    return {};
  }
  fault::Error RevokeUser(const callctx::Context& ctx, plugindb::Statements, std::string) override {
    // A wait of zero or less skips WaitFor entirely, so the default costs nothing. With 50, the
    // call succeeds after 50 ms, unless WaitFor returns true because the context ended first; then
    // the caller gets the context's error.
    if (revoke_wait_.count() > 0 && ctx.WaitFor(revoke_wait_)) return ctx.Err();
    return {};
  }
  fault::Result<configmap::ConfigMap> RotateRootCredentials(const callctx::Context&,
                                                            std::vector<std::string>) override {
    return configmap::ConfigMap();
  }
  fault::Result<configmap::ConfigMap> Init(const callctx::Context&, configmap::ConfigMap config,
                                           bool) override {
    return config;
  }
  fault::Error Close() override { return {}; }
  fault::Error Initialize(const callctx::Context&, configmap::ConfigMap, bool) override {
    return {};
  }

 private:
  const std::chrono::milliseconds revoke_wait_;
};

// Shared by the three floors so that their replies are identical, with the same values that
// NoopDatabase::CreateUser returns.
void FixedReply(CreateUserResponse* resp) {
  resp->set_username("user");
  resp->set_password("password");
}

class SyncFloor : public grpc::Service {
 public:
  SyncFloor() {
    // The base class takes ownership of the method object, and that object owns its handler, so
    // neither is deleted here.
    AddMethod(new grpc::internal::RpcServiceMethod(
        bench::kSyncFloorMethod, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<SyncFloor, CreateUserRequest, CreateUserResponse>(
            [](SyncFloor*, grpc::ServerContext*, const CreateUserRequest*,
               CreateUserResponse* resp) {
              FixedReply(resp);
              return grpc::Status::OK;
            },
            this)));
  }
};

class CallbackFloor : public grpc::Service {
 public:
  CallbackFloor() {
    // The handler is null here because MarkMethodCallback installs it next. The order matters:
    // index 0 there means the first method added, so the method must already exist.
    AddMethod(new grpc::internal::RpcServiceMethod(bench::kCallbackFloorMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<CreateUserRequest, CreateUserResponse>(
               [](grpc::CallbackServerContext* ctx, const CreateUserRequest*,
                  CreateUserResponse* resp) {
                 // The reply is filled before Finish, which lets gRPC send it; the message must
                 // not be touched after that.
                 FixedReply(resp);
                 auto* reactor = ctx->DefaultReactor();
                 reactor->Finish(grpc::Status::OK);
                 return reactor;
               }));
  }
};

// The callback floor with the reply sent from one thread of its own: the least that a service
// pays for keeping its work off gRPC's threads, a hand-off to another thread and back.
class HandOffFloor : public grpc::Service {
 public:
  HandOffFloor() {
    AddMethod(new grpc::internal::RpcServiceMethod(bench::kHandOffFloorMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<CreateUserRequest, CreateUserResponse>(
               [this](grpc::CallbackServerContext* ctx, const CreateUserRequest*,
                      CreateUserResponse* resp) {
                 // The reactor goes back to gRPC unfinished, which keeps the call open, and with
                 // it the reactor and response, until Loop calls Finish.
                 auto* reactor = ctx->DefaultReactor();
                 {
                   locks::MutexLock lock(mu_);
                   queue_.push_back({reactor, resp});
                 }
                 // Notified after the lock is released, so the woken thread does not run straight
                 // into a mutex still held here.
                 cv_.notify_one();
                 return reactor;
               }));
    // Started in the constructor's body, when the mutex, condition variable, queue and flag that
    // Loop uses are already constructed.
    thread_ = std::thread([this] { Loop(); });
  }
  ~HandOffFloor() override {
    {
      locks::MutexLock lock(mu_);
      // Set under the mutex so that Loop cannot check its predicate, miss the change and then
      // sleep through the notification.
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  // Borrowed pointers to one open call, valid until its reactor is finished.
  struct Pending {
    grpc::ServerUnaryReactor* reactor;
    CreateUserResponse* resp;
  };

  void Loop() {
    locks::UniqueLock lock(mu_);
    for (;;) {
      cv_.wait(lock,
               [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !queue_.empty(); });
      // The wait ends on stop or on work, so an empty queue here means stop. Entries still queued
      // at stop are answered first: with two left, the loop makes two more passes and returns on
      // the third.
      if (queue_.empty()) return;
      Pending next = queue_.front();
      queue_.pop_front();
      // Released while replying so that handlers can queue further calls meanwhile; `next` is a
      // copy, so it needs no lock.
      lock.unlock();
      FixedReply(next.resp);
      next.reactor->Finish(grpc::Status::OK);
      // The wait at the top of the loop, and the queue check after it, need the mutex held again.
      lock.lock();
    }
  }

  locks::Mutex mu_;
  locks::CondVar cv_;
  std::deque<Pending> queue_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last, joined first
};

// Registers the floors on the server that the plugin set is served from. Only the server half
// works; asking for a client object returns an error.
class FloorPlugin : public plugin::GRPCPlugin {
 public:
  fault::Result<std::any> GRPCClient(const callctx::Context&, std::shared_ptr<plugin::GRPCBroker>,
                                     std::shared_ptr<grpc::Channel>) override {
    return fault::New("the floors have no host-side object");
  }
  fault::Error GRPCServer(std::shared_ptr<plugin::GRPCBroker>,
                          plugin::GRPCServerHandle& server) override {
    server.RegisterService(std::make_shared<SyncFloor>());
    server.RegisterService(std::make_shared<CallbackFloor>());
    server.RegisterService(std::make_shared<HandOffFloor>());
    return {};
  }
};

}  // namespace

int main() {
  const char* wait_env = std::getenv("BENCH_SLOW_REVOKE_MS");
  // An unset variable or text that does not start with a number gives 0, which means no wait.
  std::chrono::milliseconds revoke_wait(wait_env ? std::atol(wait_env) : 0);
  auto backend = std::make_shared<NoopDatabase>(revoke_wait);
  // As in the shipped plugin: the inner sanitizer over the backend; Serve adds the outer one.
  auto inner = std::make_shared<plugindb::DatabaseErrorSanitizerMiddleware>(backend, [] {
    return std::map<std::string, std::string>{{"s3cret", "[password]"}};
  });

  // plugindb::Serve's configuration, with the floors added to each plugin set.
  plugin::ServeConfig config;
  // Assigns only the HandshakeConfig base part of `config`; its other fields keep their defaults
  // until set below.
  static_cast<plugin::HandshakeConfig&>(config) = plugindb::HandshakeConfig();
  auto sets = plugindb::VersionedPlugins(inner);
  // Iterates by reference so the sets themselves change, whichever protocol version is negotiated,
  // and must come before they are moved into `config`.
  for (auto& [version, set] : sets) set[bench::kFloorPluginName] = std::make_shared<FloorPlugin>();
  config.VersionedPlugins = std::move(sets);
  config.TLSProvider = plugintest::TLSFromEnvironment();
  config.servers = {{plugin::kProtocolGRPC, plugin::GRPCProtocolServer()}};
  // Serve's result tests true on an error, which becomes exit status 1.
  return plugin::Serve(config) ? 1 : 0;
}
