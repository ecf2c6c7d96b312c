// The contract of a database backend. The records its operations take are in `records.h`.
//
// Three things implement `Database`: a backend (the Oracle one), the error-sanitizing wrapper
// around another `Database`, and the host-side client that carries each call over the plugin
// channel. This header has no gRPC in it; the wire adapters live beside it under other targets.
//
// Records are passed by value: each call hands the callee its own copy. Every operation except
// `Type` and `Close` takes the caller's call context first. No operation throws; failures come
// back as the error of the result. Implementations say themselves how they serialise calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbplugin/records.h"
#include "helper/configmap/config_map.h"
#include "helper/context/context.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

namespace plugindb {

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

  // The most connections the backend holds open to its database at once, as it settled that
  // limit from the configuration of its last `Init`: positive, or negative for no limit; 0 when
  // it has none to report (not yet configured, or no pool of its own), which is the default.
  // The plugin's service sizes its workers by it after each successful `Init`, so that the
  // backend alone reads the configuration. Takes no lock that an operation holds; never blocks.
  virtual int64_t PoolLimit() const { return 0; }
};

}  // namespace plugindb
