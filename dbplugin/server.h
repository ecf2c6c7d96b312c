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

#include <memory>

#include "dbplugin/database.h"
#include "dbplugin/wire.h"
#include "helper/context/context.h"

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

 private:
  const std::shared_ptr<Database> impl_;
};

// The gRPC service object serving `server`. It owns one thread, which watches the running
// calls for cancellation by the host while any are in flight; the thread is joined when the
// service is destroyed (after the gRPC server that served it).
std::shared_ptr<grpc::Service> NewDatabaseService(std::shared_ptr<DatabaseServer> server);

// Registers the `dbplugin.Database` service, served by `server`, on `grpc_server` (before it
// serves). The handle keeps the service alive.
void RegisterDatabaseServer(plugin::GRPCServerHandle& grpc_server,
                            std::shared_ptr<DatabaseServer> server);

}  // namespace plugindb
