// The Oracle backend: the `Database` contract over a connection producer and a credentials
// producer.
//
// Locking: `Init`, `Close`, `CreateUser`, `RevokeUser` and `RotateRootCredentials` run one at a
// time on the producer's lock, held across every database exchange of the operation; `Type`,
// `RenewUser`, `SecretValues` and the generators take no lock. The lock is not re-entrant: call
// none of the locking operations while holding it through `Lock`.
//
// Connections: every operation shares the producer's one pool and never needs more than one
// pooled connection at a time, so it completes under any open-connection limit (a revocation
// reads every session and releases its query before the first kill, and kills before its
// transaction begins).
//
// Failure: a failed creation returns no credentials; a failed rotation leaves the stored
// configuration map as it was. Database errors come back with the database's text unchanged;
// they may hold the root password, which the error sanitizer in front of this object removes.
//
// Ownership: the producers are shared with whoever built the object (`New` builds both).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbhelper/connutil/connutil.h"
#include "dbhelper/credsutil/credsutil.h"
#include "dbplugin/database.h"
#include "sql/sql.h"

namespace oracle {

// "username and password are required to rotate"
extern const fault::Error ErrRotateNeedsCredentials;
// Rotation refused because the last Init was given no configuration map to store the new
// password in.
extern const fault::Error ErrRotateWithoutConfig;

class Oracle : public plugindb::Database {
 public:
  Oracle(std::shared_ptr<connutil::SQLConnectionProducer> producer,
         std::shared_ptr<const credsutil::CredentialsProducer> credentials);

  // "oci8".
  fault::Result<std::string> Type() override;
  fault::Result<plugindb::UserCredentials> CreateUser(const callctx::Context& ctx,
                                                      plugindb::Statements statements,
                                                      plugindb::UsernameConfig username_config,
                                                      timeutil::Time expiration) override;
  // Nothing to do for Oracle: runs no statement and always succeeds.
  fault::Error RenewUser(const callctx::Context& ctx, plugindb::Statements statements,
                         std::string username, timeutil::Time expiration) override;
  // Kills every session of `username`, then runs the revocation statements (by default: revoke
  // CONNECT and CREATE SESSION, drop the user) in one transaction. Sessions killed before a
  // failure stay killed.
  fault::Error RevokeUser(const callctx::Context& ctx, plugindb::Statements statements,
                          std::string username) override;
  // Sets a new root password with the rotation statements (by default ALTER USER ... IDENTIFIED
  // BY ...), closes the pool, and returns the map of the last Init with "password" set to it.
  fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) override;
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override;
  fault::Error Close() override;
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify_connection) override;

  // The connection producer's own operations.
  fault::Result<std::any> Connection(const callctx::Context& ctx);
  void Lock();
  void Unlock();
  // The password the producer holds at the moment of the call, mapped to "[password]".
  std::map<std::string, std::string> SecretValues() const;

  // The credentials producer's operations.
  fault::Result<std::string> GenerateUsername(plugindb::UsernameConfig config) const;
  fault::Result<std::string> GeneratePassword() const;
  fault::Result<std::string> GenerateExpiration(timeutil::Time expiration) const;

  const std::shared_ptr<connutil::SQLConnectionProducer>& producer() const { return producer_; }
  const std::shared_ptr<const credsutil::CredentialsProducer>& credentials() const {
    return credentials_;
  }

 private:
  // The producer's pool handle; the caller holds the lock.
  fault::Result<std::shared_ptr<sql::DB>> getConnection(const callctx::Context& ctx);
  // Kills every session whose user name is `username` in upper case, outside any transaction.
  fault::Error disconnectSession(sql::DB& db, const std::string& username);

  // Constant after construction.
  const std::shared_ptr<connutil::SQLConnectionProducer> producer_;
  const std::shared_ptr<const credsutil::CredentialsProducer> credentials_;
};

// The backend as the plugin runs it: a producer for the "oci8" driver (registered here) and an
// Oracle credentials producer with display and role names cut to 8 bytes, names to 30 and "_"
// between the pieces. The error sanitizer is not part of it.
std::shared_ptr<Oracle> New();

}  // namespace oracle
