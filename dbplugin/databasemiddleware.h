// A `Database` that wraps another and rewrites the error of every call before it goes back.
//
// `sanitize` replaces an error that is, or wraps at any depth, a URL-parsing error
// (`urlutil::URLError`) by the plain error "unable to parse connection url", so that a
// connection URL (and any password in it) never leaves the plugin. Otherwise, when a secrets
// function is given, it calls it once and replaces every occurrence of each non-empty secret by
// its label, in every form `strutil::WithoutSecret` knows (any case, percent-encoded, escaped); as
// soon as one non-empty secret is visited the error becomes a plain text error (its kind and
// wrapped errors are dropped). Without a secrets function the error is returned unchanged, with its
// kind.
//
// Every call (and `PoolLimit`) is forwarded unchanged, except `Initialize`, which runs this
// wrapper's own `Init` and drops the map: a wrapped backend's `Initialize` is never reached.
// Results other than the error pass back unchanged. The wrapper holds no mutable state and takes no
// lock; it may be shared by concurrent calls. It keeps `next` alive; the secrets function must be
// safe to call from any thread and must read the secrets it reports whole (old or new, never torn).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dbplugin/database.h"

namespace plugindb {

// "unable to parse connection url"
extern const fault::Error ErrUnableToParseConnectionURL;

// Secret value -> the text that replaces it.
using SecretsFn = std::function<std::map<std::string, std::string>()>;

class DatabaseErrorSanitizerMiddleware : public Database {
 public:
  // `secrets_fn` may be empty: then only the URL rule applies.
  DatabaseErrorSanitizerMiddleware(std::shared_ptr<Database> next, SecretsFn secrets_fn);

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
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override;
  fault::Error Close() override;
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap config,
                          bool verify_connection) override;
  int64_t PoolLimit() const override;

  // The rewrite described above; no error in, no error out.
  fault::Error sanitize(const fault::Error& err) const;

 private:
  const std::shared_ptr<Database> next_;
  const SecretsFn secrets_fn_;
};

}  // namespace plugindb
