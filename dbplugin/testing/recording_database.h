// A `Database` for tests that records every call and answers as configured. Safe for concurrent
// calls; configure it before the first call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbplugin/database.h"
#include "helper/locks/locks.h"

namespace plugindb::testing {

struct Call {
  std::string op;
  plugindb::Statements statements;
  plugindb::UsernameConfig username_config;
  std::string username;
  timeutil::Time expiration;
  configmap::ConfigMap config;
  bool verify_connection = false;
  std::vector<std::string> rotate_statements;
  std::optional<callctx::Clock::time_point> deadline;
};

class RecordingDatabase : public plugindb::Database {
 public:
  // The error each operation fails with ("Type", "CreateUser", ...); none when absent.
  std::map<std::string, fault::Error> errors;
  // What Init returns (default: the map it was given); what RotateRootCredentials returns.
  std::optional<configmap::ConfigMap> init_reply;
  configmap::ConfigMap rotate_reply;
  // When set, CreateUser blocks until its context ends, records "CreateUserEnded" and fails
  // with the context's error.
  bool block_create_user = false;

  std::vector<Call> Calls();
  // Waits until `n` calls have been recorded (a blocking call is recorded when it starts).
  void WaitForCalls(size_t n);

  fault::Result<std::string> Type() override;
  fault::Result<plugindb::UserCredentials> CreateUser(const callctx::Context& ctx,
                                                      plugindb::Statements statements,
                                                      plugindb::UsernameConfig username_config,
                                                      timeutil::Time expiration) override;
  fault::Error RenewUser(const callctx::Context& ctx, plugindb::Statements statements,
                         std::string username, timeutil::Time expiration) override;
  fault::Error RevokeUser(const callctx::Context& ctx, plugindb::Statements statements,
                          std::string username) override;
  fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) override;
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override;
  fault::Error Close() override;
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify_connection) override;

 private:
  fault::Error Record(Call call);

  locks::Mutex mu_;
  locks::CondVar cv_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace plugindb::testing
