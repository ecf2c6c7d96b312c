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
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

namespace plugindb {

class Database {
 public:
  virtual ~Database() = default;

  // The kind of backend (the Oracle backend answers "oci8"). Needs no configuration.
  virtual fault::Result<std::string> Type() = 0;
  // Creates an account valid until `expiration` with the creation statements and returns its
  // credentials; an empty list of creation statements is refused before anything runs. On
  // failure no credentials come back, and whatever the statements that ran made is removed again
  // (with the rollback statements when there are any), except where the account may belong to
  // someone else: when no statement is known to have run, or the name could have been chosen
  // before. An error says when that removal failed or the account was left in place.
  virtual fault::Result<UserCredentials> CreateUser(const callctx::Context& ctx,
                                                    Statements statements,
                                                    UsernameConfig username_config,
                                                    timeutil::Time expiration) = 0;
  // Moves an existing account's expiration with the renewal statements. A backend whose accounts
  // carry no expiration of their own may do nothing and succeed.
  virtual fault::Error RenewUser(const callctx::Context& ctx, Statements statements,
                                 std::string username, timeutil::Time expiration) = 0;
  // Ends the account `username` so that it can no longer reach the database, with the
  // revocation statements (the backend's defaults when there are none). Succeeds for an account
  // that does not exist, or that lacks what a statement takes away: the end state is what
  // counts, so a repeated revocation succeeds too. Unless configured otherwise, the sessions the
  // account has open are ended before the statements run, and the call fails, naming what is
  // still open, when they have not ended within the backend's time limit or the caller's
  // context. On failure what was done before it (sessions ended, statements committed) stays
  // done, and calling again goes on from there. The account the backend connects as is refused.
  virtual fault::Error RevokeUser(const callctx::Context& ctx, Statements statements,
                                  std::string username) = 0;
  // Changes the backend's own administrative password with the rotation statements (the
  // backend's defaults when there are none) and returns the configuration of the last `Init`
  // holding the new password, for the host to save; the backend logs in with it from then on.
  // Refused before anything runs where there is no password to change or no configuration to
  // return it in. The new password comes back only once the database has taken it; after any
  // failure the backend goes on with the password the database takes, and the error says
  // whether the password changed (or that it could not tell). Neither password appears in an
  // error or a log line.
  virtual fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) = 0;
  // Configures the backend from `config` and returns it for the host to save; with
  // `verify_connection` it also proves that it reaches the database (and may check the
  // administrative account's rights). May be called again to change the configuration: keys
  // absent from `config` keep their values, and an operation sees the configuration from before
  // the call or the one after, never a mix. A refused key fails the call before anything after
  // it is applied; what was accepted before it stays in force.
  virtual fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx,
                                                   configmap::ConfigMap config,
                                                   bool verify_connection) = 0;
  // Releases the backend's connections to its database. The configuration stays: a later
  // operation opens new connections with it, so `Close` may be called at any time and again.
  virtual fault::Error Close() = 0;
  // The older form of `Init`: the same, returning no configuration.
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
