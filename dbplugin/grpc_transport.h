// The host's end of the `dbplugin.Database` service: a `Database` whose every operation is a
// gRPC call to the plugin process.
//
// `gRPCClient` converts as the plugin side expects (times to Timestamps, maps to JSON), binds
// each call to the plugin's lifetime (`done`, which ends when the plugin process ends) and maps
// a failure seen after that end to `ErrPluginShutdown` ("plugin shutdown"). Other failures are
// `GRPCStatusError`s ("rpc error: code = Unknown desc = <plugin's error>"). `Type` and `Close`
// run under `done` alone; every other call runs under a child of the caller's context that
// also ends when `done` does. `Init` falls back to `Initialize` for plugins without `Init` and
// merges the reply into the caller's own map.
//
// Thread-safety: any number of calls may run at once; they share only the connection. The
// client neither owns nor closes the connection (the framework does); `Close` only asks the
// backend to release its connections. No call starts a thread.
#pragma once

#include <memory>

#include "dbplugin/database.h"
#include "dbplugin/wire.h"
#include "helper/callctx/context.h"

namespace plugindb {

// "plugin shutdown"
extern const fault::Error ErrPluginShutdown;

// Binds a call to `done`: while the returned registration is held, the end of `done` calls
// `cancel` (at once when `done` has already ended). Releasing the registration (or destroying
// it) is the quit signal: afterwards `cancel` is never called, and a `cancel` running at that
// moment has returned before the release does.
[[nodiscard]] callctx::Registration CtxCancelIfCanceled(callctx::CancelFunc cancel,
                                                        const callctx::Context& done);

// The generated client of the service ("databaseClient"): one unary call per method.
using DatabaseClient = pb::Database::StubInterface;
std::unique_ptr<DatabaseClient> NewDatabaseClient(
    const std::shared_ptr<grpc::ChannelInterface>& cc);

class gRPCClient : public Database {
 public:
  // `close_timeout` bounds Close, which takes no context.
  gRPCClient(std::unique_ptr<DatabaseClient> client,
             std::shared_ptr<grpc::ChannelInterface> client_conn, callctx::Context done,
             callctx::Clock::duration close_timeout = kCloseTimeout);

  fault::Result<std::string> Type() override;
  fault::Result<UserCredentials> CreateUser(const callctx::Context& ctx, Statements statements,
                                            UsernameConfig username_config,
                                            timeutil::Time expiration) override;
  fault::Error RenewUser(const callctx::Context& ctx, Statements statements, std::string username,
                         timeutil::Time expiration) override;
  fault::Error RevokeUser(const callctx::Context& ctx, Statements statements,
                          std::string username) override;
  fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) override;
  // On success the result is `config` itself (the same shared map) with the reply's members
  // added or replaced, or the absent map when the reply is "null".
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override;
  // Waits at most the close timeout for the plugin's answer.
  fault::Error Close() override;
  static constexpr callctx::Clock::duration kCloseTimeout = std::chrono::seconds(10);
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify_connection) override;

 private:
  class BoundCall;
  fault::Error ShutdownMapping(const fault::Error& err) const;

  const std::unique_ptr<DatabaseClient> client_;
  const std::shared_ptr<grpc::ChannelInterface> client_conn_;
  const callctx::Context done_;
  const callctx::Clock::duration close_timeout_;
};

}  // namespace plugindb
