#include "oracle/oracle.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "dbhelper/dbtxn/dbtxn.h"
#include "dbhelper/dbutil/dbutil.h"
#include "helper/iox/writer.h"
#include "helper/strutil/strutil.h"
#include "oracle/config_check.h"
#include "oracle/creds.h"
#include "oracle/failsafe.h"
#include "oracle/hints.h"
#include "oracle/oplog.h"
#include "oracle/revocation.h"
#include "oracle/rotation.h"
#include "oracle/statements.h"
#include "sql/oci8/dsn.h"
#include "sql/oci8/oci8.h"

namespace oracle {

const fault::Error ErrRotateNeedsCredentials =
    fault::New("username and password are required to rotate");
const fault::Error ErrRotateWithoutConfig = fault::New(
    "cannot rotate root credentials: the last configuration was null, so there is no map to "
    "store the new password in");
const fault::Error ErrRotateExternalCredentials = fault::New(
    "cannot rotate root credentials: the connection logs in with external credentials (a "
    "wallet, the operating system or Kerberos), which hold no password the plugin could change");

namespace {

constexpr const char* kDriverType = "oci8";

// The program the database's records name (v$session.MODULE, audit records).
constexpr const char* kModule = "oracle-database-plugin";

// A context for the database work of one operation: it names the program, the operation
// ("create", "revoke", "renew", "rotate", "verify") and what the request is for (the client
// identifier, which audit records carry; none for the root's own operations), which every
// session it uses shows from its next round trip on.
callctx::Context Tagged(const callctx::Context& ctx, const char* operation,
                        std::string client_identifier = "") {
  return sql::WithSessionTags(ctx, {kModule, operation, std::move(client_identifier)});
}

// The client identifier of a creation: the display and role name the request gives.
std::string CreationIdentifier(const plugindb::UsernameConfig& config) {
  return "display=" + config.DisplayName + " role=" + config.RoleName;
}

// A context of its own for work that must go on after the caller has given up, bounded by
// `limit`, with `op`'s tags.
std::pair<callctx::Context, callctx::CancelFunc> Detached(const callctx::Context& op,
                                                          callctx::Clock::duration limit) {
  const sql::SessionTags* tags = sql::SessionTagsOf(op);
  return callctx::WithTimeout(tags ? sql::WithSessionTags(callctx::Context::Background(), *tags)
                                   : callctx::Context::Background(),
                              limit);
}

// JSON lines on the standard error the process was started with, which the plugin's host reads
// back into its log at their level.
// The level is debug unless ORACLE_PLUGIN_LOG_LEVEL names another: the host decides which of
// the lines it shows.
std::shared_ptr<logging::Logger> DefaultLogger() {
  logging::LoggerOptions options;
  options.Name = "oracle";
  options.Level = logging::Level::Debug;
  if (const char* level = std::getenv("ORACLE_PLUGIN_LOG_LEVEL")) {
    if (logging::Level chosen = logging::LevelFromString(level);
        chosen != logging::Level::NoLevel) {
      options.Level = chosen;
    }
  }
  options.Output = iox::OriginalStderr();
  options.JSONFormat = true;
  return logging::New(std::move(options));
}

constexpr const char* kDefaultRevocationStatements =
    "\n"
    "REVOKE CONNECT FROM {{name}};\n"
    "REVOKE CREATE SESSION FROM {{name}};\n"
    "DROP USER {{name}};\n";

constexpr const char* kDefaultRotationStatements =
    "\n"
    "ALTER USER {{username}} IDENTIFIED BY {{password}};\n";

// `params` with the values of the password placeholders replaced by "[password]": what a
// statement may show of itself in an error text.
dbtxn::Params Masked(dbtxn::Params params) {
  for (const char* key : {"password", "old_password"}) {
    if (auto it = params.find(key); it != params.end()) it->second = "[password]";
  }
  return params;
}

// Runs every statement in order, stopping at the first failure; `*done` counts those that
// succeeded; the last carries the transaction's commit when it can. The failure names the
// statement: "<what> statement 2 of 3 (<text>): ...", its text filled with the password
// placeholders masked.
fault::Error RunPieces(const callctx::Context& ctx, logging::Logger& log, const char* what,
                       sql::Tx& tx, const dbtxn::Params& params,
                       const std::vector<std::string>& pieces, size_t* done = nullptr) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 == pieces.size()) tx.CommitWithNextStatement();
    log.Debug("running statement",
              {"operation", what, "statement", absl::StrFormat("%d of %d", i + 1, pieces.size())});
    if (fault::Error e = dbtxn::ExecuteTxQuery(ctx, tx, params, pieces[i])) {
      const dbtxn::Params masked = Masked(params);
      const std::string text = dbtxn::parseQuery(&masked, pieces[i]);
      return Reworded(
          e, absl::StrCat(what, " ", StatementPlace(i, pieces.size(), text), ": ", e.Text()));
    }
    if (done) ++*done;
  }
  return {};
}

// A failure whose clean-up failed too: the text is the failure's, then the clean-up's; both
// stay reachable through the chain.
class CleanUpFailedError : public fault::ErrorValue {
 public:
  CleanUpFailedError(fault::Error failure, fault::Error cleanup)
      : failure_(std::move(failure)), cleanup_(std::move(cleanup)) {}
  std::string Text() const override {
    return failure_.Text() +
           "; clean-up failed, the partly created user may remain: " + cleanup_.Text();
  }
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{failure_, cleanup_};
  }

 private:
  fault::Error failure_;
  fault::Error cleanup_;
};

// A failure of the first creation statement after which the account it makes may exist: the
// link went while the statement ran (its reply lost), the call timed out or was cancelled, or the
// call's context ended.
bool OutcomeUnknown(const callctx::Context& ctx, const fault::Error& failure) {
  return ctx.Done() || oci8::AnswerMayBeLost(OraCode(failure));
}

// A failure without an answer after which the account exists and is kept: its name, without
// random characters, may as well be an account made before.
class LeftInPlaceError : public fault::ErrorValue {
 public:
  LeftInPlaceError(fault::Error failure, std::string username)
      : failure_(std::move(failure)), username_(std::move(username)) {}
  std::string Text() const override {
    return failure_.Text() + "; user " + username_ +
           " exists and may be this request's: left in place, as a name without random "
           "characters may also be an account made before";
  }
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{failure_};
  }

 private:
  fault::Error failure_;
  std::string username_;
};

// The statements to run: the operator's, cut as configured, or our default, always cut.
std::vector<std::string> PiecesOrDefault(const std::vector<std::string>& given,
                                         const char* fallback, bool split) {
  if (given.empty()) return StatementPieces({fallback}, true);
  return StatementPieces(given, split);
}

// The user name the plugin logs in with: the connection string's, else the configured one.
std::string LoginName(const std::string& url, const std::string& configured) {
  if (!url.empty()) {
    auto dsn = oci8::ParseDSN(url);
    if (dsn.ok() && !dsn->username.empty()) return dsn->username;
  }
  return configured;
}

// Oracle's rule for the user name of a login: quoted kept as written, else upper-cased.
std::string StoredName(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    return std::string(name.substr(1, name.size() - 2));
  }
  return absl::AsciiStrToUpper(std::string(name));
}

}  // namespace

Oracle::Oracle(std::shared_ptr<connutil::SQLConnectionProducer> producer,
               std::shared_ptr<oracleCredentialsProducer> credentials,
               std::shared_ptr<logging::Logger> logger)
    : producer_(std::move(producer)),
      credentials_(std::move(credentials)),
      logger_(logger ? std::move(logger) : DefaultLogger()) {}

fault::Result<std::string> Oracle::Type() { return std::string(kDriverType); }

fault::Result<plugindb::UserCredentials> Oracle::CreateUser(
    const callctx::Context& ctx, plugindb::Statements statements,
    plugindb::UsernameConfig username_config, timeutil::Time expiration) {
  OpLog op_log(*logger_, "create");
  op_log.Set("display", username_config.DisplayName);
  op_log.Set("role", username_config.RoleName);
  statements = dbutil::StatementCompatibilityHelper(std::move(statements));
  if (statements.Creation.empty()) {
    op_log.Done(dbutil::ErrEmptyCreationStatement);
    return dbutil::ErrEmptyCreationStatement;
  }

  connutil::BackendReaderLock lock(
      producer_->mutex());  // beside other operations, never beside a change
  std::string password_seen;
  auto result = CreateUserLocked(ctx, statements, std::move(username_config), expiration, op_log,
                                 &password_seen);
  // The statements hold the new password: no error text may show it, nor the root's.
  if (!result.ok()) {
    result = WithoutPasswords(result.error(), {password_seen, producer_->password()});
  }
  op_log.Done(result.ok() ? fault::Error() : result.error(),
              {password_seen, producer_->password()});
  return result;
}

fault::Result<plugindb::UserCredentials> Oracle::CreateUserLocked(
    const callctx::Context& ctx, const plugindb::Statements& statements,
    plugindb::UsernameConfig username_config, timeutil::Time expiration, OpLog& op_log,
    std::string* password_seen) {
  const callctx::Context op = Tagged(ctx, "create", CreationIdentifier(username_config));

  auto username = credentials_->GenerateUsername(std::move(username_config));
  if (!username.ok()) return username.error();
  op_log.Set("user", *username);
  auto password = credentials_->GeneratePassword();
  if (!password.ok()) return password.error();
  *password_seen = *password;
  if (fault::Error e = CheckUsernameForContainer(container_, *username)) return e;
  auto expiration_text = credentials_->GenerateExpiration(expiration);
  if (!expiration_text.ok()) return expiration_text.error();

  auto db = producer_->Connection(op);
  if (!db.ok()) return located(db.error());
  const Settings settings = settings_;
  auto tx = (*db)->BeginTx(op);  // rolled back when it goes uncommitted
  if (!tx.ok()) return located(tx.error());

  const dbtxn::Params params = {
      {"name", *username}, {"password", *password}, {"expiration", *expiration_text}};
  size_t done = 0;
  fault::Error failure =
      RunPieces(op, op_log.log(), "creation", *tx, params,
                StatementPieces(statements.Creation, settings.split_statements), &done);
  bool job_made = false;
  if (!failure) failure = MarkAndGuard(op, *tx, *username, expiration, settings, &job_made);
  if (!failure) failure = CommitWithin(op, *tx);
  if (!failure) {
    return plugindb::UserCredentials{std::move(username).value(), std::move(password).value()};
  }
  // DDL has committed itself: what the statements before the failure made stays, and must go.
  (void)tx->Rollback();
  if (done == 0) {
    // A plain refusal of the first statement made nothing, and the account it names may be
    // someone else's. Without an answer the statement may have run: the account is ours if it
    // exists now and no other request could have chosen its name.
    if (!OutcomeUnknown(op, failure)) return located(failure);
    auto exists = AccountExists(op, **db, *username, settings);
    if (!exists.ok()) return located(fault::Make<CleanUpFailedError>(failure, exists.error()));
    if (!*exists) return located(failure);
    if (!credentials_->NamesHaveRandomPart()) {
      return located(fault::Make<LeftInPlaceError>(failure, *username));
    }
  }
  fault::Error cleanup = CleanUpCreation(op, **db, statements.Rollback, *username, settings);
  if (!cleanup && job_made) cleanup = DropJobWithin(**db, *username, settings);
  if (cleanup) return located(fault::Make<CleanUpFailedError>(failure, cleanup));
  logger_->Debug("partly created user dropped", {"user", *username});
  return located(Reworded(failure, failure.Text() + (statements.Rollback.empty()
                                                         ? "; the partly created user was dropped"
                                                         : "; the partly created user was removed "
                                                           "with the rollback statements")));
}

fault::Error Oracle::MarkAndGuard(const callctx::Context& ctx, sql::Tx& tx,
                                  const std::string& username, const timeutil::Time& expiration,
                                  const Settings& settings, bool* job_made) {
  if (!settings.managed_role.empty()) {
    auto grant = ManagedRoleGrant(settings.managed_role, username);
    if (!grant.ok()) return grant.error();
    if (fault::Error e = tx.Exec(ctx, *grant)) return e;
  }
  if (!settings.expiry_failsafe) return {};
  if (fault::Error e =
          CreateFailsafeJob(ctx, tx, username, expiration, settings.expiry_failsafe_grace)) {
    return fault::Wrapf("creating the expiry fail-safe job: {{err}}", e);
  }
  *job_made = true;
  return {};
}

fault::Error Oracle::DropJobWithin(sql::DB& db, const std::string& username,
                                   const Settings& settings) {
  auto [ctx, cancel] = callctx::WithTimeout(Tagged(callctx::Context::Background(), "create"),
                                            settings.revocation_timeout);
  callctx::ScopedCancel cancel_at_end(cancel);
  return DropFailsafeJob(ctx, db, username);
}

fault::Result<bool> Oracle::AccountExists(const callctx::Context& op, sql::DB& db,
                                          const std::string& username, const Settings& settings) {
  auto [ctx, cancel] = Detached(op, settings.revocation_timeout);
  callctx::ScopedCancel cancel_at_end(cancel);
  // ALL_USERS lists every account to every user; the name is bound, as the lookup binds it.
  auto rows = db.Query(ctx, "SELECT username FROM all_users WHERE username = UPPER(:1)",
                       {sql::Value(username)});
  if (!rows.ok()) return rows.error();
  const bool found = rows->Next();
  fault::Error e = rows->Err();
  (void)rows->Close();
  if (e) return e;
  return found;
}

fault::Error Oracle::CleanUpCreation(const callctx::Context& op, sql::DB& db,
                                     const std::vector<std::string>& rollback,
                                     const std::string& username, const Settings& settings) {
  auto [ctx, cancel] = Detached(op, settings.revocation_timeout);
  callctx::ScopedCancel cancel_at_end(cancel);
  auto tx = db.BeginTx(ctx);  // rolled back when it goes uncommitted
  if (!tx.ok()) return tx.error();
  std::vector<std::string> pieces;
  if (!rollback.empty()) {
    pieces = StatementPieces(rollback, settings.split_statements);
  } else {
    auto name = SqlUserName(username);
    if (!name.ok()) return name.error();
    pieces = {"DROP USER " + *name + " CASCADE"};
  }
  // The creation stopped part way: what a statement would take away may never have been made.
  const dbtxn::Params params = {{"name", username}};
  const bool drops = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
    return DropsUser(dbtxn::parseQuery(&params, piece), username);
  });
  for (const std::string& piece : pieces) {
    fault::Error e = dbtxn::ExecuteTxQuery(ctx, *tx, params, piece);
    if (e && !NothingToTakeAway(e, drops)) return e;
  }
  return CommitWithin(ctx, *tx);
}

fault::Error Oracle::RenewUser(const callctx::Context& ctx, plugindb::Statements statements,
                               std::string username, timeutil::Time expiration) {
  if (fault::Error e = CheckGivenName("renew", username)) return e;
  statements = dbutil::StatementCompatibilityHelper(std::move(statements));
  // Nothing to run and no job to move: no lock, no database, as without either.
  if (statements.Renewal.empty() && !failsafe_on_.load()) return {};
  connutil::BackendReaderLock lock(
      producer_->mutex());  // beside other operations, never beside a change
  const Settings settings = settings_;
  const std::vector<std::string> pieces =
      StatementPieces(statements.Renewal, settings.split_statements);
  if (pieces.empty() && !settings.expiry_failsafe) return {};
  const callctx::Context op = Tagged(ctx, "renew", username);
  auto db = producer_->Connection(op);
  if (!db.ok()) return db.error();
  auto tx = (*db)->BeginTx(op);  // rolled back when it goes uncommitted
  if (!tx.ok()) return tx.error();
  if (!pieces.empty()) {
    auto expiration_text = credentials_->GenerateExpiration(expiration);
    if (!expiration_text.ok()) return expiration_text.error();
    const dbtxn::Params params = {{"name", username}, {"expiration", *expiration_text}};
    // Skipped as in a revocation: a statement that finds nothing to take away.
    const bool drops = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return DropsUser(dbtxn::parseQuery(&params, piece), username);
    });
    for (const std::string& piece : pieces) {
      fault::Error e = dbtxn::ExecuteTxQuery(op, *tx, params, piece);
      if (e && !NothingToTakeAway(e, drops)) return e;
    }
  }
  if (settings.expiry_failsafe) {
    if (fault::Error e =
            MoveFailsafeJob(op, *tx, username, expiration, settings.expiry_failsafe_grace)) {
      return fault::Wrapf("moving the expiry fail-safe job: {{err}}", e);
    }
  }
  return CommitWithin(op, *tx);
}

fault::Error Oracle::RevokeUser(const callctx::Context& ctx, plugindb::Statements statements,
                                std::string username) {
  OpLog op_log(*logger_, "revoke");
  op_log.Set("user", strutil::Capped(username));
  if (fault::Error e = CheckGivenName("revoke", username)) {
    op_log.Done(e);
    return e;
  }
  connutil::BackendReaderLock lock(
      producer_->mutex());  // beside other operations, never beside a change
  fault::Error result = RevokeUserLocked(ctx, std::move(statements), username);
  op_log.Done(result, {producer_->password()});
  return result;
}

fault::Error Oracle::RevokeUserLocked(const callctx::Context& ctx, plugindb::Statements statements,
                                      const std::string& username) {
  const callctx::Context op = Tagged(ctx, "revoke", username);

  // Locking and killing the plugin's own account would cut it off from the database. The name
  // given is an unquoted identifier, which Oracle upper-cases.
  const std::string own = LoginName(producer_->connection_url(), producer_->username());
  if (!own.empty() && StoredName(own) == absl::AsciiStrToUpper(username)) {
    return fault::Errorf("refusing to revoke user %s: the plugin connects as that user", username);
  }
  auto db = producer_->Connection(op);
  if (!db.ok()) return located(db.error());
  statements = dbutil::StatementCompatibilityHelper(std::move(statements));
  const Settings settings = settings_;
  const std::vector<std::string> revocation = PiecesOrDefault(
      statements.Revocation, kDefaultRevocationStatements, settings.split_statements);
  if (fault::Error e = Revocation(op, **db, username, settings, *logger_).Run(revocation)) {
    return located(e);
  }
  // Kept until the account is gone: the job is its fail-safe.
  if (!settings.expiry_failsafe) return {};
  if (fault::Error e = DropFailsafeJob(op, **db, username)) {
    return fault::Wrapf("dropping the expiry fail-safe job: {{err}}", e);
  }
  return {};
}

fault::Result<configmap::ConfigMap> Oracle::RotateRootCredentials(
    const callctx::Context& ctx, std::vector<std::string> statements) {
  // Alone: it waits for the operations in flight, and none begins until it is done.
  connutil::BackendWriterLock lock(producer_->mutex());
  const callctx::Context op = Tagged(ctx, "rotate");

  if (producer_->UsesExternalCredentials()) return ErrRotateExternalCredentials;
  if (producer_->username().empty() || producer_->password().empty()) {
    return ErrRotateNeedsCredentials;
  }
  // The new password must reach the server through the stored map; without one it would be set
  // in the database and lost.
  const configmap::ConfigMap config = producer_->raw_config();
  if (!config || !config->is_object()) return ErrRotateWithoutConfig;

  auto password = credentials_->GeneratePassword();
  if (!password.ok()) return password.error();
  const std::vector<std::string> pieces =
      PiecesOrDefault(statements, kDefaultRotationStatements, settings_.split_statements);
  const std::string old_password = producer_->password();
  OpLog op_log(*logger_, "rotate");
  op_log.Set("user", producer_->username());
  Rotation rotation(op, *producer_, settings_, *logger_, *password);
  auto result = rotation.Run(*producer_, pieces);
  if (!result.ok()) result = located(result.error());
  op_log.Done(result.ok() ? fault::Error() : result.error(), {*password, old_password});
  return result;
}

fault::Result<configmap::ConfigMap> Oracle::Init(const callctx::Context& ctx,
                                                 configmap::ConfigMap config,
                                                 bool verify_connection) {
  // Every key under one exclusive hold of the backend's lock, so that each operation runs wholly
  // on the configuration before or wholly on the one after.
  connutil::BackendWriterLock lock(producer_->mutex());
  // The whole map is checked before any of it is taken.
  ConfigFindings findings = CheckConfig(config);
  WarnUnknownKeys(*logger_, findings.unknown);
  if (findings.problems.empty()) {
    // What no single key shows: the credential keys together, merged with the rules in force.
    const std::shared_ptr<const CredentialRules> rules = credentials_->Rules();
    auto merged = DecodeCredentialRules(config, rules ? rules->settings : CredentialSettings{});
    if (!merged.ok()) findings.problems.push_back(merged.error().Text());
    const configmap::Json* url = config ? connutil::FindKey(*config, "connection_url") : nullptr;
    if (url ? url->is_string() && url->get<std::string>().empty()
            : producer_->connection_url().empty()) {
      findings.problems.push_back("connection_url cannot be empty");
    }
  }
  if (fault::Error e = ConfigError(findings.problems)) return e;
  if (fault::Error e = credentials_->Configure(config)) return e;
  fault::Error settings_error = DecodeSettings(config, settings_);
  failsafe_on_.store(settings_.expiry_failsafe);
  container_.reset();  // the connection may lead elsewhere now
  missing_privileges_.clear();
  auto result = producer_->InitLocked(Tagged(ctx, "verify"), std::move(config), verify_connection);
  if (!result.ok()) return located(result.error());
  if (settings_error) return settings_error;
  if (verify_connection && settings_.verify_privileges != PrivilegeCheck::kOff) {
    if (fault::Error e = CheckRoot(Tagged(ctx, "verify"))) return located(e);
  }
  if (verify_connection && !settings_.managed_role.empty()) {
    const callctx::Context op = Tagged(ctx, "verify");
    auto db = producer_->Connection(op);
    if (!db.ok()) return db.error();
    if (fault::Error e = CheckManagedRole(op, **db, settings_.managed_role)) return e;
  }
  return result;
}

fault::Error Oracle::CheckRoot(const callctx::Context& ctx) {
  auto db = producer_->Connection(ctx);
  if (!db.ok()) return db.error();
  RootNeeds needs;
  needs.disconnect_sessions = settings_.disconnect_sessions;
  needs.builtin_lock = settings_.lock_statement.empty();
  needs.builtin_session_query = settings_.session_query.empty();
  needs.builtin_kill = settings_.kill_statement.empty();
  if (auto rules = credentials_->Rules()) needs.password_length = rules->settings.password_length;
  auto sample = credentials_->GenerateUsername({"display", "role"});
  if (!sample.ok()) return sample.error();
  needs.sample_username = *sample;

  const RootEnvironment env = ReadRootEnvironment(ctx, **db, StoredName(producer_->username()));
  container_ = env.container;
  missing_privileges_ = absl::StrJoin(LackedPrivileges(env, needs), ", ");
  if (fault::Error e = RefusalOf(env, needs)) return e;
  const std::string lacks = LackMessage(env, needs);
  if (lacks.empty()) return {};
  if (settings_.verify_privileges == PrivilegeCheck::kError) return fault::New(lacks);
  // A log line passes no sanitizer: no password may reach it.
  const std::string password = producer_->password();
  logger_->Warn(
      WithoutPasswords(fault::New(lacks), {password}).Text(),
      {"unread", WithoutPasswords(fault::New(absl::StrJoin(env.unread, "; ")), {password}).Text()});
  return {};
}

fault::Error Oracle::located(fault::Error err) const {
  if (!err) return err;
  std::string user = producer_->username();
  std::string connect;
  if (auto dsn = oci8::ParseDSN(producer_->connection_url()); dsn.ok()) {
    if (user.empty()) user = dsn->username;
    connect = dsn->connect;
  }
  HintContext context;
  context.split_statements = settings_.split_statements;
  context.missing_privileges = missing_privileges_;
  return WithHint(AtLogin(std::move(err), user, connect), context);
}

fault::Error Oracle::Close() { return producer_->Close(); }

fault::Error Oracle::Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                                bool verify_connection) {
  return Init(ctx, std::move(config), verify_connection).error();
}

Producers NewProducers() {
  oci8::Register();
  auto credentials = std::make_shared<oracleCredentialsProducer>();
  credentials->DisplayNameLen = 8;
  credentials->RoleNameLen = 8;
  credentials->UsernameLen = 30;
  credentials->Separator = "_";
  return {std::make_shared<connutil::SQLConnectionProducer>(kDriverType), std::move(credentials)};
}

std::shared_ptr<Oracle> New(std::shared_ptr<logging::Logger> logger) {
  Producers producers = NewProducers();
  return std::make_shared<Oracle>(std::move(producers.connection), std::move(producers.credentials),
                                  std::move(logger));
}

}  // namespace oracle
