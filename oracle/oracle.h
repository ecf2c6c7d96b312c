// The Oracle backend: the `Database` contract over a connection producer and a credentials
// producer.
//
// Locking: the producer's lock is held for the whole of each operation. `CreateUser`,
// `RevokeUser` and `RenewUser` hold it shared, so they run side by side, as many at once as the
// pool has connections (the others wait for a connection, holding up no other operation); `Init`,
// `Close` and `RotateRootCredentials` hold it exclusively, so each waits for the operations in
// flight and none begins until it is done. An operation thus sees one configuration (connection
// settings, credential rules, backend settings) from its start to its end. `Type` takes no
// lock, nor does a `RenewUser` with nothing to do. The lock is not re-entrant.
//
// Connections: every operation shares the producer's one pool and never needs more than one
// pooled connection at a time, so it completes under any open-connection limit (a revocation
// reads every session and releases its query before the first kill, and ends its transaction
// before it looks sessions up again). Every database call runs on the call's context.
//
// Failure: a failed creation returns no credentials and, once one of its statements has
// succeeded, removes what it made (see `CreateUser`); a failed rotation leaves the stored
// configuration map as it was, and a rotation never hands back a password that no longer logs
// in (see rotation.h). Database errors come back with the database's text unchanged;
// they may hold the root password, which the error sanitizer in front of this object removes.
//
// Logging: what an operation cannot say in its result (a rotation that went on past a failure,
// or could not set the old password back) goes to the logger given at construction.
//
// Ownership: the producers and the logger are shared with whoever built the object (`New`
// builds the producers; `NewProducers` builds them for a caller that keeps the connection
// producer, whose `SecretValues` feeds the error sanitizer).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbhelper/connutil/connutil.h"
#include "dbplugin/database.h"
#include "logging/log.h"
#include "oracle/creds.h"
#include "oracle/oplog.h"
#include "oracle/privileges.h"
#include "oracle/settings.h"
#include "sql/sql.h"

namespace oracle {

namespace testing {
class BackendPeer;
}  // namespace testing

// "username and password are required to rotate"
extern const fault::Error ErrRotateNeedsCredentials;
// Rotation refused because the last Init was given no configuration map to store the new
// password in.
extern const fault::Error ErrRotateWithoutConfig;
// Rotation refused because the connection logs in with external credentials ("/", "/@alias"):
// there is no password to change.
extern const fault::Error ErrRotateExternalCredentials;

class Oracle : public plugindb::Database {
 public:
  // A null `logger` gives JSON lines on the standard error the process was started with, which
  // the plugin's host reads back into its log at their level.
  Oracle(std::shared_ptr<connutil::SQLConnectionProducer> producer,
         std::shared_ptr<oracleCredentialsProducer> credentials,
         std::shared_ptr<logging::Logger> logger = nullptr);

  // "oci8".
  fault::Result<std::string> Type() override;
  // Refuses an empty list of creation statements before taking the lock; otherwise makes the
  // name, password and expiration and runs the creation statements in one transaction, then grants
  // "managed_role" when one is set and, with "expiry_failsafe", makes the account's fail-safe job
  // (oracle/failsafe.h). When one of these fails (or the commit does) after an earlier one
  // succeeded, the account is removed again: with the role's rollback statements when it has any
  // ("name" filled), else with "DROP USER <name> CASCADE", skipping those that find nothing to
  // take away, in a transaction of its own on a context of its own bounded by
  // `revocation_timeout` (the account must go even when the call was given up). The error names
  // the failing statement and says what the clean-up did. A first statement that the database
  // refused removes nothing: the account may belong to someone else. One left without an answer
  // (the link lost, a timeout, the context ended) may have run: the account is looked up in
  // ALL_USERS and, when it exists, removed as above if its name has random characters, else left
  // in place with an error that says so.
  fault::Result<plugindb::UserCredentials> CreateUser(const callctx::Context& ctx,
                                                      plugindb::Statements statements,
                                                      plugindb::UsernameConfig username_config,
                                                      timeutil::Time expiration) override
      ABSL_LOCKS_EXCLUDED(producer_->mutex());
  // Runs the renewal statements ("name", and "expiration" as the creation fills it) in one
  // transaction, cut and skipped as the revocation statements are; then, with "expiry_failsafe",
  // moves the account's fail-safe job to the new expiration plus the grace (making it again when
  // it is gone). With no statement and the fail-safe off it does nothing and takes no lock.
  fault::Error RenewUser(const callctx::Context& ctx, plugindb::Statements statements,
                         std::string username, timeutil::Time expiration) override
      ABSL_LOCKS_EXCLUDED(producer_->mutex());
  // Refuses the account the plugin itself connects as; otherwise runs a `Revocation` (its steps
  // and outcomes are in revocation.h) with the reconciled and cut statements, by default: revoke
  // CONNECT and CREATE SESSION, drop the user. With "expiry_failsafe", the account's fail-safe job
  // is dropped once the account is gone (a job that already ran or is gone is no error); a
  // revocation that fails keeps it.
  fault::Error RevokeUser(const callctx::Context& ctx, plugindb::Statements statements,
                          std::string username) override ABSL_LOCKS_EXCLUDED(producer_->mutex());
  // Sets a new root password with the rotation statements (by default ALTER USER ... IDENTIFIED
  // BY ...) and returns the map of the last Init with "password" set to it. The producer takes
  // the new password too (its connection string is filled again) and lets the old pool go, so
  // the next operation logs in with it, without waiting for the server's next Init; the old
  // pool's sessions log off after the call has answered, and `Close` waits for them.
  // The statements' placeholders are "username", "password" (the new one) and "old_password"
  // (the one in use, for ALTER USER ... REPLACE under a password verify function); those that
  // hold "password" change it. A failure once one of them may have run, or a caller that gave
  // up meanwhile, is settled as rotation.h says: the password that logs in is found and kept, or
  // the old one set back. Neither password appears in an error text or a log line of the
  // rotation: both read "[password]" there. Refused at once (nothing runs) for a connection
  // with external credentials, without user name or password, or without a stored map.
  fault::Result<configmap::ConfigMap> RotateRootCredentials(
      const callctx::Context& ctx, std::vector<std::string> statements) override
      ABSL_LOCKS_EXCLUDED(producer_->mutex());
  // Checks the whole map first (oracle/config_check.h, and the credential keys together): a map
  // with any problem is refused with every problem in one error, and nothing changes; unknown
  // keys far from every known one are named in a warning. Then reads the credential keys
  // (oracle/creds.h) into an Oracle credentials producer, the backend settings, and configures
  // the connection producer, all under one exclusive hold of the lock. Settings that change what
  // the pool was opened with retire it (see connutil.h), so the verification checks the new ones.
  // With `verify_connection` and "verify_privileges" other than "off", the root account and its
  // database are checked next (oracle/privileges.h): a refusal fails the call, and what the account
  // lacks fails it under "error" and is logged at warn level under "warn" (the default).
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override
      ABSL_LOCKS_EXCLUDED(producer_->mutex());
  fault::Error Close() override ABSL_LOCKS_EXCLUDED(producer_->mutex());
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify_connection) override ABSL_LOCKS_EXCLUDED(producer_->mutex());
  // The connection producer's settled limit; takes no lock.
  int64_t PoolLimit() const override { return producer_->SettledMaxOpenConnections(); }

 private:
  friend class testing::BackendPeer;

  // The operations, under the lock their public forms take.
  fault::Result<plugindb::UserCredentials> CreateUserLocked(
      const callctx::Context& ctx, const plugindb::Statements& statements,
      plugindb::UsernameConfig username_config, timeutil::Time expiration, OpLog& op_log,
      std::string* password_seen) ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  fault::Error RevokeUserLocked(const callctx::Context& ctx, plugindb::Statements statements,
                                const std::string& username)
      ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  // `err` naming the user and the connect identifier of a failed login, with a hint for the
  // common causes (oracle/hints.h).
  fault::Error located(fault::Error err) const ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());

  // After the creation statements: grants the managed role and makes the fail-safe job, as
  // `settings` ask; `*job_made` is set once the job exists.
  fault::Error MarkAndGuard(const callctx::Context& ctx, sql::Tx& tx, const std::string& username,
                            const timeutil::Time& expiration, const Settings& settings,
                            bool* job_made) ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  // Drops a failed creation's fail-safe job within `revocation_timeout`.
  fault::Error DropJobWithin(sql::DB& db, const std::string& username, const Settings& settings)
      ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  // Removes what a failed creation made, on a context of its own with `op`'s session tags; the
  // caller holds the lock (shared is enough).
  fault::Error CleanUpCreation(const callctx::Context& op, sql::DB& db,
                               const std::vector<std::string>& rollback,
                               const std::string& username, const Settings& settings)
      ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  // Whether the account `username` exists, read from ALL_USERS within `revocation_timeout`
  // (a creation whose first statement got no answer), on a context like cleanUpCreation's.
  fault::Result<bool> AccountExists(const callctx::Context& op, sql::DB& db,
                                    const std::string& username, const Settings& settings)
      ABSL_SHARED_LOCKS_REQUIRED(producer_->mutex());
  // The check of the root account at a verifying Init; the caller holds the lock exclusively.
  fault::Error CheckRoot(const callctx::Context& ctx)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(producer_->mutex());

  // Constant after construction. The logger is where the backend logs (the check of the root
  // account at Init, what a rotation cannot say in its result).
  const std::shared_ptr<connutil::SQLConnectionProducer> producer_;
  const std::shared_ptr<oracleCredentialsProducer> credentials_;
  const std::shared_ptr<logging::Logger> logger_;

  // Read under either mode of the producer's lock, written under the exclusive one (Init).
  Settings settings_ ABSL_GUARDED_BY(producer_->mutex());
  // settings_.expiry_failsafe, written with it; read without the lock by a renewal that has no
  // statement, which then needs neither lock nor database when it is off.
  std::atomic<bool> failsafe_on_{false};
  // The container the last Init's check found; none before one, or when it was not read.
  std::optional<Container> container_ ABSL_GUARDED_BY(producer_->mutex());
  // What the last Init's check found the root account without, for the hint of ORA-01031.
  std::string missing_privileges_ ABSL_GUARDED_BY(producer_->mutex());
};

// The producers the plugin runs: a connection producer for the "oci8" driver (registered here)
// and an Oracle credentials producer with display and role names cut to 8 bytes, names to 30
// and "_" between the pieces.
struct Producers {
  std::shared_ptr<connutil::SQLConnectionProducer> connection;
  std::shared_ptr<oracleCredentialsProducer> credentials;
};
Producers NewProducers();

// The backend as the plugin runs it, over `NewProducers()`. The error sanitizer is not part of
// it. `logger` as for the constructor.
std::shared_ptr<Oracle> New(std::shared_ptr<logging::Logger> logger = nullptr);

}  // namespace oracle
