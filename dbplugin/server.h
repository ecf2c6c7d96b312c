// The plugin's end of the `dbplugin.Database` gRPC service.
//
// `DatabaseServer` is what the registered service calls: one operation per method, each given
// the call's context and request and returning the reply or an error. `gRPCServer` implements
// it over a `Database`: timestamps become times in UTC, configuration maps cross as JSON, records
// are copied. It keeps only its `Database` and is safe for concurrent calls (it takes no lock;
// the `Database` serialises what it must).
//
// `RegisterDatabaseServer` registers the service on a gRPC server. A failed call answers with a
// gRPC status and no reply: status code Unknown with the error's text (an error that already is
// a gRPC status, `GRPCStatusError`, keeps its code). The call context handed on ends when the
// host cancels the call or its deadline passes. A request missing `statements` or
// `username_config` is read as carrying empty records. No call ever ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dbplugin/database.h"
#include "dbplugin/wire.h"
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"

namespace plugin {
class GRPCServerHandle;
}

namespace plugindb {

class DatabaseServer {
 public:
  virtual ~DatabaseServer() = default;
  virtual fault::Result<pb::TypeResponse> Type(const callctx::Context& ctx,
                                               const pb::Empty& req) = 0;
  virtual fault::Result<pb::CreateUserResponse> CreateUser(const callctx::Context& ctx,
                                                           const pb::CreateUserRequest& req) = 0;
  virtual fault::Result<pb::Empty> RenewUser(const callctx::Context& ctx,
                                             const pb::RenewUserRequest& req) = 0;
  virtual fault::Result<pb::Empty> RevokeUser(const callctx::Context& ctx,
                                              const pb::RevokeUserRequest& req) = 0;
  virtual fault::Result<pb::RotateRootCredentialsResponse> RotateRootCredentials(
      const callctx::Context& ctx, const pb::RotateRootCredentialsRequest& req) = 0;
  virtual fault::Result<pb::InitResponse> Init(const callctx::Context& ctx,
                                               const pb::InitRequest& req) = 0;
  virtual fault::Result<pb::Empty> Close(const callctx::Context& ctx, const pb::Empty& req) = 0;
  virtual fault::Result<pb::Empty> Initialize(const callctx::Context& ctx,
                                              const pb::InitializeRequest& req) = 0;
  // The backend's pool limit as `Database::PoolLimit` reports it (0: none to report).
  virtual int64_t PoolLimit() const { return 0; }
};

class gRPCServer : public DatabaseServer {
 public:
  explicit gRPCServer(std::shared_ptr<Database> impl);

  fault::Result<pb::TypeResponse> Type(const callctx::Context& ctx, const pb::Empty& req) override;
  fault::Result<pb::CreateUserResponse> CreateUser(const callctx::Context& ctx,
                                                   const pb::CreateUserRequest& req) override;
  fault::Result<pb::Empty> RenewUser(const callctx::Context& ctx,
                                     const pb::RenewUserRequest& req) override;
  fault::Result<pb::Empty> RevokeUser(const callctx::Context& ctx,
                                      const pb::RevokeUserRequest& req) override;
  fault::Result<pb::RotateRootCredentialsResponse> RotateRootCredentials(
      const callctx::Context& ctx, const pb::RotateRootCredentialsRequest& req) override;
  fault::Result<pb::InitResponse> Init(const callctx::Context& ctx,
                                       const pb::InitRequest& req) override;
  fault::Result<pb::Empty> Close(const callctx::Context& ctx, const pb::Empty& req) override;
  fault::Result<pb::Empty> Initialize(const callctx::Context& ctx,
                                      const pb::InitializeRequest& req) override;
  int64_t PoolLimit() const override { return impl_->PoolLimit(); }

 private:
  const std::shared_ptr<Database> impl_;
};

// `Type` names the backend's kind and never touches the database: the service answers it at
// once on gRPC's thread, so a backend's `Type` must not block.
//
// The service runs every other call's backend work on workers of its own, never on gRPC's threads:
// a call is queued when its request has arrived and answered when a worker has run it. The
// workers are bounded whatever the number of calls, and so is the queue: a call that finds
// `max_queued` calls already waiting is answered at once with RESOURCE_EXHAUSTED and reaches
// no backend. Each call's context ends as soon as the host cancels the call or its deadline
// passes; a call whose context has ended before a worker takes it is answered CANCELLED or
// DEADLINE_EXCEEDED (and leaves the queue at once) without reaching the backend.
//
// The number of workers follows the backend's pool limit, so that operations run in parallel as
// far as the backend's pool lets them and the rest wait in the queue, where giving up costs
// nothing: after each successful `Init` or `Initialize` the service asks the backend for the
// limit it settled on (`DatabaseServer::PoolLimit`, from `Database::PoolLimit`; the service
// never reads the configuration itself) and sizes itself to that limit plus
// `kSpareDatabaseWorkers`, within [`min_workers`, `max_workers`]; a negative limit (none) gives
// `max_workers`, and a backend that reports none (0) leaves the size as it is. Before any `Init`
// the size is that of the SQL layer's default limit of 2.
//
// The floor covers the default pool and the spare workers. The ceiling bounds the threads one
// plugin may hold against one database. The spare workers let calls that need no pooled
// connection, or that wait for the backend's lock in exclusive mode (`Init`, rotation), start
// while the pool's worth of operations wait for connections.
inline constexpr size_t kMinDatabaseWorkers = 4;
inline constexpr size_t kMaxDatabaseWorkers = 64;
inline constexpr size_t kSpareDatabaseWorkers = 2;
// A waiting call holds its reactor, its request and reply (a few KiB at most); with at most 100
// streams per connection (pluginframework/grpc_server.h) the host needs more than ten
// connections to fill the queue.
inline constexpr size_t kMaxQueuedDatabaseCalls = 1024;

struct DatabaseServiceLimits {
  size_t min_workers = kMinDatabaseWorkers;
  size_t max_workers = kMaxDatabaseWorkers;
  size_t max_queued = kMaxQueuedDatabaseCalls;
};

// The size of the workers for the pool limit `pool_limit` a backend reported (see above);
// `current` when it reports none (0).
size_t DatabaseWorkersFor(int64_t pool_limit, size_t current,
                          const DatabaseServiceLimits& limits = {});

// The gRPC service object serving `server` (on gRPC's callback API). Its workers are joined when
// it is destroyed, which must be after the gRPC server that served it has shut down (its calls
// have all ended by then).
std::shared_ptr<grpc::Service> NewDatabaseService(std::shared_ptr<DatabaseServer> server,
                                                  DatabaseServiceLimits limits = {});

// Registers the `dbplugin.Database` service, served by `server`, on `grpc_server` (before it
// serves). The handle keeps the service alive.
void RegisterDatabaseServer(plugin::GRPCServerHandle& grpc_server,
                            std::shared_ptr<DatabaseServer> server);

}  // namespace plugindb
