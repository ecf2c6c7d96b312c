/*
 * A database backend for tests that notes the calls it gets and answers from preset fields. Each
 * operation fills a Call and passes it to Record, which appends it under mu_, wakes waiters and
 * returns the error preset for that operation name, if there is one; such an error replaces the
 * normal reply. The preset fields are read without mu_, so set them before calls run concurrently.
 */
#include "dbplugin/testing/recording_database.h"

namespace plugindb::testing {

std::vector<Call> RecordingDatabase::Calls() {
  locks::MutexLock lock(mu_);
  return calls_;
}

// Waits without a timeout. Entries of every operation count, so a blocked CreateUser that has
// ended adds two.
void RecordingDatabase::WaitForCalls(size_t n) {
  locks::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; });
}

fault::Error RecordingDatabase::Record(Call call) {
  // Copied first, since call is moved from before the lookup below.
  std::string op = call.op;
  {
    locks::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  // Looked up after the append, so failing calls are recorded too.
  auto it = errors.find(op);
  return it == errors.end() ? fault::Error() : it->second;
}

fault::Result<std::string> RecordingDatabase::Type() {
  if (auto err = Record(Call{"Type"})) return err;
  return std::string("recording");
}

fault::Result<plugindb::UserCredentials> RecordingDatabase::CreateUser(
    const callctx::Context& ctx, plugindb::Statements statements,
    plugindb::UsernameConfig username_config, timeutil::Time expiration) {
  Call call{"CreateUser", statements, username_config};
  call.expiration = expiration;
  call.deadline = ctx.Deadline();
  if (auto err = Record(std::move(call))) return err;
  // The call is already recorded here, so a test can wait for it with WaitForCalls and then end
  // its context.
  if (block_create_user) {
    ctx.Wait();
    (void)Record(Call{"CreateUserEnded"});
    return ctx.Err();
  }
  // DisplayName "web" and RoleName "ro" give "u-web" and "p-ro".
  return plugindb::UserCredentials{"u-" + username_config.DisplayName,
                                   "p-" + username_config.RoleName};
}

fault::Error RecordingDatabase::RenewUser(const callctx::Context&, plugindb::Statements statements,
                                          std::string username, timeutil::Time expiration) {
  Call call{"RenewUser", statements};
  call.username = username;
  call.expiration = expiration;
  return Record(std::move(call));
}

fault::Error RecordingDatabase::RevokeUser(const callctx::Context&, plugindb::Statements statements,
                                           std::string username) {
  Call call{"RevokeUser", statements};
  call.username = username;
  return Record(std::move(call));
}

fault::Result<configmap::ConfigMap> RecordingDatabase::RotateRootCredentials(
    const callctx::Context&, std::vector<std::string> statements) {
  Call call{"RotateRootCredentials"};
  call.rotate_statements = statements;
  if (auto err = Record(std::move(call))) return err;
  return rotate_reply;
}

fault::Result<configmap::ConfigMap> RecordingDatabase::Init(const callctx::Context&,
                                                            configmap::ConfigMap config,
                                                            bool verify_connection) {
  Call call{"Init"};
  // A null config is recorded as null, never dereferenced.
  call.config = config ? configmap::FromJson(*config) : nullptr;
  call.verify_connection = verify_connection;
  if (auto err = Record(std::move(call))) return err;
  // Without a preset reply the caller's own config goes back.
  return init_reply ? *init_reply : config;
}

fault::Error RecordingDatabase::Close() { return Record(Call{"Close"}); }

fault::Error RecordingDatabase::Initialize(const callctx::Context&, configmap::ConfigMap config,
                                           bool verify_connection) {
  Call call{"Initialize"};
  call.config = config;
  call.verify_connection = verify_connection;
  return Record(std::move(call));
}

}  // namespace plugindb::testing
