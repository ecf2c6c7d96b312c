#include "oracle/rotation.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "absl/strings/str_format.h"
#include "dbhelper/dbtxn/dbtxn.h"
#include "helper/strutil/strutil.h"
#include "oracle/hints.h"
#include "oracle/statements.h"
#include "sql/oci8/oci8.h"
#include "sql/sql.h"

namespace oracle {

namespace {

constexpr std::string_view kNewPasswordPlaceholder = "{{password}}";

// Why the caller has given up on `ctx`, if it has: it has ended, or its deadline has passed
// (the context's own timer may not have ended it yet).
fault::Error GivenUp(const callctx::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (auto deadline = ctx.Deadline(); deadline && callctx::Clock::now() >= *deadline) {
    return callctx::kDeadlineExceeded;
  }
  return {};
}

bool ChangesPassword(const std::string& statement) {
  return statement.find(kNewPasswordPlaceholder) != std::string::npos;
}

// True when `err`, the failure of a statement run on `ctx`, leaves open whether the statement
// ran: the context has ended (the driver broke the call off), or the driver says its answer may
// have been lost.
bool MayHaveRun(const callctx::Context& ctx, const fault::Error& err) {
  return GivenUp(ctx) || oci8::AnswerMayBeLost(OraCode(err));
}

// Runs `statements[i]` for each i of `which` in one transaction on `ctx` and commits.
fault::Error RunInTransaction(const callctx::Context& ctx, sql::DB& db, const dbtxn::Params& params,
                              const std::vector<std::string>& statements,
                              const std::vector<size_t>& which) {
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return tx.error();
  for (size_t i : which) {
    if (fault::Error e = dbtxn::ExecuteTxQuery(ctx, *tx, params, statements[i])) return e;
  }
  return CommitWithin(ctx, *tx);
}

}  // namespace

Rotation::Rotation(const callctx::Context& ctx, connutil::SQLConnectionProducer& producer,
                   const Settings& settings, logging::Logger& log, std::string new_password)
    : ctx_(ctx),
      settings_(settings),
      log_(log),
      username_(producer.username()),
      old_password_(producer.password()),
      new_password_(std::move(new_password)) {}

fault::Error Rotation::Scrubbed(const fault::Error& err) const {
  return WithoutPasswords(err, {new_password_, old_password_});
}

fault::Result<configmap::ConfigMap> Rotation::Adopt(connutil::SQLConnectionProducer& producer,
                                                    const callctx::Context& rctx,
                                                    const std::vector<std::string>& statements,
                                                    const std::vector<size_t>& changes) {
  // The producer lets the old pool go (it logs off after the call has answered), so that the
  // next operation logs in with the new password; a caller that has given up meanwhile gets the
  // old one back instead.
  producer.PasswordRotated(new_password_);
  if (fault::Error given_up = GivenUp(ctx_)) {
    return SetOldPasswordBack(producer, rctx, statements, changes, given_up);
  }
  configmap::ConfigMap config = producer.raw_config();
  (*config)["password"] = new_password_;
  return config;
}

fault::Result<configmap::ConfigMap> Rotation::Run(connutil::SQLConnectionProducer& producer,
                                                  const std::vector<std::string>& statements) {
  auto db = producer.Connection(ctx_);
  if (!db.ok()) return Scrubbed(db.error());

  const dbtxn::Params params = {
      {"username", username_}, {"password", new_password_}, {"old_password", old_password_}};
  bool changed = false;                  // a password statement succeeded
  std::vector<size_t> changes;           // the password statements that ran or may have run
  fault::Error failure;                  // the first failure once the password may have changed
  size_t failed_at = statements.size();  // its statement; the size for the commit
  {
    auto tx = (*db)->BeginTx(ctx_);  // rolled back when it leaves the block uncommitted
    if (!tx.ok()) return Scrubbed(tx.error());
    for (size_t i = 0; i < statements.size() && !failure; ++i) {
      const bool change = ChangesPassword(statements[i]);
      log_.Debug("running statement", {"operation", "rotation", "statement",
                                       absl::StrFormat("%d of %d", i + 1, statements.size())});
      fault::Error e = dbtxn::ExecuteTxQuery(ctx_, *tx, params, statements[i]);
      if (!e) {
        if (change) {
          changed = true;
          changes.push_back(i);
        }
        continue;
      }
      const bool maybe = change && MayHaveRun(ctx_, e);
      // Nothing has changed the password yet: the failure is all there is to say.
      if (changes.empty() && !maybe) {
        const dbtxn::Params masked = {
            {"username", username_}, {"password", "[password]"}, {"old_password", "[password]"}};
        const fault::Error shown = Scrubbed(e);
        return Reworded(shown, "rotation " +
                                   StatementPlace(i, statements.size(),
                                                  dbtxn::parseQuery(&masked, statements[i])) +
                                   ": " + shown.Text());
      }
      if (maybe) changes.push_back(i);
      failure = e;
      failed_at = i;
    }
    if (changes.empty()) {
      // The new password was never set: the map goes back with the one in force.
      if (fault::Error e = CommitWithin(ctx_, *tx)) return Scrubbed(e);
      log_.Warn("no rotation statement holds {{password}}: the root password stays as it was",
                {"username", username_});
      return producer.raw_config();
    }
    if (!failure) failure = CommitWithin(ctx_, *tx);
  }
  // What follows may run after the caller has given up: on a context of its own.
  const sql::SessionTags* tags = sql::SessionTagsOf(ctx_);
  auto [rctx, cancel] =
      callctx::WithTimeout(tags ? sql::WithSessionTags(callctx::Context::Background(), *tags)
                                : callctx::Context::Background(),
                           settings_.revocation_timeout);
  callctx::ScopedCancel cancel_at_end(cancel);
  fault::Error given_up = GivenUp(ctx_);
  if (!failure && !given_up) return Adopt(producer, rctx, statements, changes);

  // The password may have changed, or the caller has given up.
  std::string logins;
  InForce found = FindPassword(producer, rctx, &logins);
  if (found == InForce::kUnknown && changed) found = InForce::kNew;  // the database said so
  if (!given_up) given_up = GivenUp(ctx_);
  const fault::Error cause = failure ? Scrubbed(failure) : given_up;

  switch (found) {
    case InForce::kNew:
      if (given_up) return SetOldPasswordBack(producer, rctx, statements, changes, given_up);
      log_.Warn(
          "root password rotated, but the rotation stopped after the password change; "
          "the statements after the failed one did not run",
          {"username", username_, "failed",
           failed_at < statements.size()
               ? absl::StrFormat("statement %d of %d", failed_at + 1, statements.size())
               : std::string("the commit"),
           "error", cause.Text()});
      return Adopt(producer, rctx, statements, changes);
    case InForce::kOld:
      return fault::Wrapf("the root password did not change: {{err}}", cause);
    case InForce::kUnknown:
      break;
  }
  log_.Error(
      "cannot tell whether the root password changed: neither the new nor the old one logs in",
      {"username", username_, "error", cause.Text(), "logins", logins});
  return fault::Wrapf(
      absl::StrFormat("cannot tell whether the root password of %s changed (%s): {{err}}",
                      username_, logins),
      cause);
}

Rotation::InForce Rotation::FindPassword(connutil::SQLConnectionProducer& producer,
                                         const callctx::Context& rctx, std::string* why) {
  fault::Error with_new = producer.CheckLogin(rctx, new_password_);
  if (!with_new) return InForce::kNew;
  *why = "logging in with the new password: " + Scrubbed(with_new).Text();
  fault::Error with_old = producer.CheckLogin(rctx, old_password_);
  if (!with_old) return InForce::kOld;
  *why += "; with the old one: " + Scrubbed(with_old).Text();
  return InForce::kUnknown;
}

fault::Error Rotation::SetOldPasswordBack(connutil::SQLConnectionProducer& producer,
                                          const callctx::Context& rctx,
                                          const std::vector<std::string>& statements,
                                          const std::vector<size_t>& changes,
                                          const fault::Error& why) {
  // The pool logs in with the password in force.
  producer.PasswordRotated(new_password_);
  const dbtxn::Params swapped = {
      {"username", username_}, {"password", old_password_}, {"old_password", new_password_}};
  fault::Error refused;
  if (auto db = producer.Connection(rctx); !db.ok()) {
    refused = db.error();
  } else {
    refused = RunInTransaction(rctx, **db, swapped, statements, changes);
  }
  if (refused && MayHaveRun(rctx, refused) && !producer.CheckLogin(rctx, old_password_)) {
    refused = {};  // the answer was lost, but the old password is back
  }
  if (!refused) {
    producer.PasswordRotated(old_password_);
    log_.Warn(
        "root password rotation given up by the caller after the password changed; the "
        "old password was set back",
        {"username", username_, "reason", why.Text()});
    return fault::Wrapf(
        "the rotation was given up after the root password changed; the old password was set "
        "back: {{err}}",
        why);
  }
  const fault::Error shown = Scrubbed(refused);
  log_.Error(
      "root password rotation given up by the caller after the password changed, and setting "
      "the old password back failed: the account now has a password that the server's "
      "configuration does not hold; the plugin goes on with it until it is configured again",
      {"username", username_, "reason", why.Text(), "error", shown.Text()});
  return fault::Errorf(
      "the rotation was given up after the root password of %s changed (%s), and setting the old "
      "password back failed: %s; the plugin goes on with the new password until it is configured "
      "again",
      username_, why.Text(), shown.Text());
}

}  // namespace oracle
