/*
 * Forwards each operation to the wrapped database and passes its error through sanitize on the way
 * back. Arguments taken by value are moved on, and a successful result returns as it came, without
 * the secrets being read. Operations that return a result sanitize only when it is not ok; those
 * that return a bare error hand it over in either case, since sanitize gives an empty error back
 * for an empty one.
 */
#include "dbplugin/databasemiddleware.h"

#include <utility>

#include "helper/strutil/strutil.h"
#include "helper/urlutil/url.h"

namespace plugindb {

const fault::Error ErrUnableToParseConnectionURL = fault::New("unable to parse connection url");

// The forwarding methods use next without a null check, so it must be set unless only sanitize is
// called, which never touches it.
DatabaseErrorSanitizerMiddleware::DatabaseErrorSanitizerMiddleware(std::shared_ptr<Database> next,
                                                                   SecretsFn secrets_fn)
    : next_(std::move(next)), secrets_fn_(std::move(secrets_fn)) {}

fault::Error DatabaseErrorSanitizerMiddleware::sanitize(const fault::Error& err) const {
  if (!err) return {};
  // Tested before the secrets because the text of such an error can quote the whole URL; the fixed
  // text replaces it without needing to know which part is secret.
  if (fault::ContainsType<urlutil::URLError>(err)) {
    // A fresh value each time: callers may not rely on identity with a package value.
    return fault::New(ErrUnableToParseConnectionURL.Text());
  }
  if (!secrets_fn_) return err;
  fault::Error current = err;
  // The function's map lives until the loop ends, so one error is rewritten with one set of
  // secrets. Each pass works on the text left by the pass before.
  for (const auto& [secret, label] : secrets_fn_()) {
    if (secret.empty()) continue;
    // Building a new error from the text also cuts off the wrapped errors, which would otherwise
    // still carry the unreplaced text.
    current = fault::New(strutil::WithoutSecret(current.Text(), secret, label));
  }
  return current;
}

fault::Result<std::string> DatabaseErrorSanitizerMiddleware::Type() {
  auto r = next_->Type();
  if (!r.ok()) return sanitize(r.error());
  return r;
}

fault::Result<UserCredentials> DatabaseErrorSanitizerMiddleware::CreateUser(
    const callctx::Context& ctx, Statements statements, UsernameConfig username_config,
    timeutil::Time expiration) {
  auto r = next_->CreateUser(ctx, std::move(statements), std::move(username_config), expiration);
  if (!r.ok()) return sanitize(r.error());
  return r;
}

fault::Error DatabaseErrorSanitizerMiddleware::RenewUser(const callctx::Context& ctx,
                                                         Statements statements,
                                                         std::string username,
                                                         timeutil::Time expiration) {
  return sanitize(next_->RenewUser(ctx, std::move(statements), std::move(username), expiration));
}

fault::Error DatabaseErrorSanitizerMiddleware::RevokeUser(const callctx::Context& ctx,
                                                          Statements statements,
                                                          std::string username) {
  return sanitize(next_->RevokeUser(ctx, std::move(statements), std::move(username)));
}

// On success the returned map holds the new password in clear, because the host has to save it;
// only the error is rewritten.
fault::Result<configmap::ConfigMap> DatabaseErrorSanitizerMiddleware::RotateRootCredentials(
    const callctx::Context& ctx, std::vector<std::string> statements) {
  auto r = next_->RotateRootCredentials(ctx, std::move(statements));
  if (!r.ok()) return sanitize(r.error());
  return r;
}

fault::Result<configmap::ConfigMap> DatabaseErrorSanitizerMiddleware::Init(
    const callctx::Context& ctx, configmap::ConfigMap config, bool verify_connection) {
  auto r = next_->Init(ctx, std::move(config), verify_connection);
  if (!r.ok()) return sanitize(r.error());
  return r;
}

fault::Error DatabaseErrorSanitizerMiddleware::Close() { return sanitize(next_->Close()); }

fault::Error DatabaseErrorSanitizerMiddleware::Initialize(const callctx::Context& ctx,
                                                          configmap::ConfigMap config,
                                                          bool verify_connection) {
  // Init has already sanitized its error once.
  return Init(ctx, std::move(config), verify_connection).error();
}

// Needed because the inherited default answers 0, "none to report", which would hide the backend's
// real limit from the service that sizes its workers by it.
int64_t DatabaseErrorSanitizerMiddleware::PoolLimit() const { return next_->PoolLimit(); }

}  // namespace plugindb
