// The contract of a database backend, and the records its operations take.
//
// Three things implement `Database`: a backend (the Oracle one), the error-sanitizing wrapper
// around another `Database`, and the host-side client that carries each call over the plugin
// channel. This header has no gRPC in it; the wire adapters live beside it under other targets.
//
// Records are passed by value: each call hands the callee its own copy. Every operation except
// `Type` and `Close` takes the caller's call context first. No operation throws; failures come
// back as the error of the result. Implementations say themselves how they serialise calls.
#pragma once

#include <string>
#include <vector>

#include "helper/configmap/config_map.h"
#include "helper/context/context.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

namespace plugindb {

// The SQL statement templates of one role: four deprecated single texts and their list forms.
// A backend reconciles the two forms before it uses them; the protocol passes all eight through.
struct Statements {
  std::string CreationStatements;
  std::string RevocationStatements;
  std::string RollbackStatements;
  std::string RenewStatements;
  std::vector<std::string> Creation;
  std::vector<std::string> Revocation;
  std::vector<std::string> Rollback;
  std::vector<std::string> Renewal;

  friend bool operator==(const Statements&, const Statements&) = default;
};

// The naming inputs of a new account, both supplied by the host.
struct UsernameConfig {
  std::string DisplayName;
  std::string RoleName;

  friend bool operator==(const UsernameConfig&, const UsernameConfig&) = default;
};

// What `CreateUser` hands back.
struct UserCredentials {
  std::string username;
  std::string password;

  friend bool operator==(const UserCredentials&, const UserCredentials&) = default;
};

class Database {
 public:
  virtual ~Database() = default;

  // The kind of backend (the Oracle backend answers "oci8").
  virtual fault::Result<std::string> Type() = 0;
  // Creates an account valid until `expiration` and returns its credentials.
  virtual fault::Result<UserCredentials> CreateUser(const callctx::Context& ctx,
                                                    Statements statements,
                                                    UsernameConfig username_config,
                                                    timeutil::Time expiration) = 0;
  // Moves an existing account's expiration.
  virtual fault::Error RenewUser(const callctx::Context& ctx, Statements statements,
                                 std::string username, timeutil::Time expiration) = 0;
  // Removes an account.
  virtual fault::Error RevokeUser(const callctx::Context& ctx, Statements statements,
                                  std::string username) = 0;
  // Changes the backend's own administrative password; returns the configuration holding the new
  // credentials, for the host to save.
  virtual fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) = 0;
  // Configures the backend; with `verify_connection` it also proves that it reaches the
  // database. Returns the configuration for the host to save.
  virtual fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx,
                                                   configmap::ConfigMap config,
                                                   bool verify_connection) = 0;
  // Releases the backend's connections.
  virtual fault::Error Close() = 0;
  // The older form of `Init`, returning no configuration.
  virtual fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                                  bool verify_connection) = 0;
};

}  // namespace plugindb
