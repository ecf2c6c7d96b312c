#include "oracle/oracle.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "dbhelper/dbtxn/dbtxn.h"
#include "dbhelper/dbutil/dbutil.h"
#include "oracle/creds.h"
#include "sql/oci8/oci8.h"

namespace oracle {

const fault::Error ErrRotateNeedsCredentials =
    fault::New("username and password are required to rotate");
const fault::Error ErrRotateWithoutConfig = fault::New(
    "cannot rotate root credentials: the last configuration was null, so there is no map to "
    "store the new password in");

namespace {

constexpr const char* kDriverType = "oci8";

constexpr const char* kDefaultRevocationStatements =
    "\n"
    "REVOKE CONNECT FROM {{name}};\n"
    "REVOKE CREATE SESSION FROM {{name}};\n"
    "DROP USER {{name}};\n";

constexpr const char* kDefaultRotationStatements =
    "\n"
    "ALTER USER {{username}} IDENTIFIED BY {{password}};\n";

// The user name is bound, never spliced into the text.
constexpr const char* kSessionLookup =
    "SELECT sid, serial#, username FROM v$session WHERE username = UPPER(:1)";

// Runs the statement pipeline over every element of `list`, stopping at the first failure.
fault::Error RunStatements(const callctx::Context& ctx, sql::Tx& tx, const dbtxn::Params& params,
                           const std::vector<std::string>& list) {
  for (const std::string& element : list) {
    if (fault::Error e = dbtxn::ExecuteTxStatements(ctx, tx, params, element)) return e;
  }
  return {};
}

// Rolls a transaction back when the scope ends; after a commit there is nothing to undo and the
// outcome is ignored.
class RollbackGuard {
 public:
  explicit RollbackGuard(sql::Tx& tx) : tx_(tx) {}
  ~RollbackGuard() { (void)tx_.Rollback(); }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  sql::Tx& tx_;
};

}  // namespace

Oracle::Oracle(std::shared_ptr<connutil::SQLConnectionProducer> producer,
               std::shared_ptr<const credsutil::CredentialsProducer> credentials)
    : producer_(std::move(producer)), credentials_(std::move(credentials)) {}

fault::Result<std::string> Oracle::Type() { return std::string(kDriverType); }

fault::Result<std::shared_ptr<sql::DB>> Oracle::getConnection(const callctx::Context& ctx) {
  auto handle = producer_->Connection(ctx);
  if (!handle.ok()) return handle.error();
  auto* db = std::any_cast<std::shared_ptr<sql::DB>>(&*handle);
  if (!db || !*db) return fault::New("connection producer returned no SQL pool handle");
  return *db;
}

fault::Result<plugindb::UserCredentials> Oracle::CreateUser(
    const callctx::Context& ctx, plugindb::Statements statements,
    plugindb::UsernameConfig username_config, timeutil::Time expiration) {
  statements = dbutil::StatementCompatibilityHelper(std::move(statements));
  if (statements.Creation.empty()) return dbutil::ErrEmptyCreationStatement;

  std::lock_guard lock(*producer_);

  auto username = credentials_->GenerateUsername(std::move(username_config));
  if (!username.ok()) return username.error();
  auto password = credentials_->GeneratePassword();
  if (!password.ok()) return password.error();
  auto expiration_text = credentials_->GenerateExpiration(expiration);
  if (!expiration_text.ok()) return expiration_text.error();

  auto db = getConnection(ctx);
  if (!db.ok()) return db.error();
  auto tx = (*db)->BeginTx(callctx::Context::Background());
  if (!tx.ok()) return tx.error();
  RollbackGuard rollback(*tx);

  const dbtxn::Params params = {
      {"name", *username}, {"password", *password}, {"expiration", *expiration_text}};
  if (fault::Error e = RunStatements(ctx, *tx, params, statements.Creation)) return e;
  if (fault::Error e = tx->Commit()) return e;
  return plugindb::UserCredentials{std::move(username).value(), std::move(password).value()};
}

fault::Error Oracle::RenewUser(const callctx::Context&, plugindb::Statements, std::string,
                               timeutil::Time) {
  return {};
}

fault::Error Oracle::disconnectSession(sql::DB& db, const std::string& username) {
  struct Session {
    int64_t sid = 0;
    int64_t serial = 0;
  };
  std::vector<Session> sessions;
  {
    // Every row is read and the query released before the first kill, so that the lookup and
    // a kill never hold a pooled connection each at the same time.
    auto stmt = db.Prepare(callctx::Context::Background(), kSessionLookup);
    if (!stmt.ok()) return stmt.error();
    auto rows = stmt->Query(callctx::Context::Background(), {sql::Value(username)});
    if (!rows.ok()) {
      stmt->Close();
      return rows.error();
    }
    fault::Error failure;
    while (rows->Next()) {
      Session s;
      std::optional<std::string> name;
      if (fault::Error e = rows->Scan({&s.sid, &s.serial, &name})) {
        failure = e;
        break;
      }
      sessions.push_back(s);
    }
    if (!failure) failure = rows->Err();
    rows->Close();
    stmt->Close();
    if (failure) return failure;
  }
  for (const Session& s : sessions) {
    const std::string kill =
        absl::StrFormat("ALTER SYSTEM KILL SESSION '%d,%d' IMMEDIATE", s.sid, s.serial);
    if (fault::Error e = db.Exec(callctx::Context::Background(), kill)) return e;
  }
  return {};
}

fault::Error Oracle::RevokeUser(const callctx::Context& ctx, plugindb::Statements statements,
                                std::string username) {
  std::lock_guard lock(*producer_);

  auto db = getConnection(ctx);
  if (!db.ok()) return db.error();
  // Sessions end before the transaction begins: the transaction would otherwise hold a pooled
  // connection while the lookup and the kills need another.
  if (fault::Error e = disconnectSession(**db, username)) return e;

  statements = dbutil::StatementCompatibilityHelper(std::move(statements));
  std::vector<std::string> revocation = std::move(statements.Revocation);
  if (revocation.empty()) revocation.push_back(kDefaultRevocationStatements);

  auto tx = (*db)->BeginTx(callctx::Context::Background());
  if (!tx.ok()) return tx.error();
  RollbackGuard rollback(*tx);
  if (fault::Error e = RunStatements(ctx, *tx, {{"name", username}}, revocation)) return e;
  return tx->Commit();
}

fault::Result<configmap::ConfigMap> Oracle::RotateRootCredentials(
    const callctx::Context& ctx, std::vector<std::string> statements) {
  std::lock_guard lock(*producer_);

  if (producer_->Username.empty() || producer_->Password.empty()) {
    return ErrRotateNeedsCredentials;
  }
  // The new password must reach the server through the stored map; without one it would be set
  // in the database and lost.
  const configmap::ConfigMap config = producer_->RawConfig;
  if (!config || !config->is_object()) return ErrRotateWithoutConfig;
  if (statements.empty()) statements.push_back(kDefaultRotationStatements);

  auto db = getConnection(ctx);
  if (!db.ok()) return db.error();
  auto tx = (*db)->BeginTx(callctx::Context::Background());
  if (!tx.ok()) return tx.error();
  RollbackGuard rollback(*tx);

  auto password = credentials_->GeneratePassword();
  if (!password.ok()) return password.error();
  const dbtxn::Params params = {{"username", producer_->Username}, {"password", *password}};
  if (fault::Error e = RunStatements(ctx, *tx, params, statements)) return e;
  if (fault::Error e = tx->Commit()) return e;

  // The password is changed in the database from here on: store it before anything else can
  // fail. Closing the old pool makes the next operation open a new one; its outcome does not
  // matter.
  (*config)["password"] = *password;
  (void)(*db)->Close();
  return config;
}

fault::Result<configmap::ConfigMap> Oracle::Init(const callctx::Context& ctx,
                                                 configmap::ConfigMap config,
                                                 bool verify_connection) {
  return producer_->Init(ctx, std::move(config), verify_connection);
}

fault::Error Oracle::Close() { return producer_->Close(); }

fault::Error Oracle::Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                                bool verify_connection) {
  return producer_->Initialize(ctx, std::move(config), verify_connection);
}

fault::Result<std::any> Oracle::Connection(const callctx::Context& ctx) {
  return producer_->Connection(ctx);
}

void Oracle::Lock() { producer_->Lock(); }
void Oracle::Unlock() { producer_->Unlock(); }

std::map<std::string, std::string> Oracle::SecretValues() const {
  return producer_->SecretValues();
}

fault::Result<std::string> Oracle::GenerateUsername(plugindb::UsernameConfig config) const {
  return credentials_->GenerateUsername(std::move(config));
}

fault::Result<std::string> Oracle::GeneratePassword() const {
  return credentials_->GeneratePassword();
}

fault::Result<std::string> Oracle::GenerateExpiration(timeutil::Time expiration) const {
  return credentials_->GenerateExpiration(expiration);
}

std::shared_ptr<Oracle> New() {
  oci8::Register();
  auto producer = std::make_shared<connutil::SQLConnectionProducer>(kDriverType);
  auto credentials = std::make_shared<oracleCredentialsProducer>();
  credentials->DisplayNameLen = 8;
  credentials->RoleNameLen = 8;
  credentials->UsernameLen = 30;
  credentials->Separator = "_";
  return std::make_shared<Oracle>(std::move(producer), std::move(credentials));
}

}  // namespace oracle
