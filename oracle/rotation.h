// Rotation of the root password, run so that the plugin never loses the password in force.
//
// The rotation statements are the operator's text; the ones that hold "{{password}}" change the
// password. They run in order in one transaction, which is then committed. DDL commits by
// itself, so once a password statement has run there is no undoing it by a rollback: from then
// on the rotation finds out which password the database takes before it says anything, and the
// map it hands back always holds that one.
//
// What happened, what is returned, and the password the producer goes on with:
//  - everything ran and committed, the caller still waiting: the map with the new password; the
//    new password.
//  - a statement before the first password statement failed, or the database refused that one
//    (an answer on a live link): that error; the old password.
//  - no statement holds "{{password}}", and all ran (the new password was never set): the map as
//    it was, with a warning logged; the old password.
//  - a later statement or the commit failed, or a password statement's answer was lost (the link
//    or the session lost, the call timed out or was cancelled, the call's context ended): as the
//    logins below say.
//
// The logins: one with the new password, and when that fails one with the old (a refused login
// counts towards the account's FAILED_LOGIN_ATTEMPTS, so a refusal of the password statement
// itself tries none; a database that is rolling a password over takes both, and the new one
// wins). When the new one logs in, the rotation
// succeeds with the map holding it, and logs a warning with the failure that it skipped (the
// statements after a failed one did not run). When the old one does, the call fails with "the
// root password did not change: <failure>". When neither can log in, a password statement that
// succeeded counts as proof of the new one; otherwise the call fails with "cannot tell whether
// the root password changed", logged at error level with the account's name.
//
// A caller whose context has ended by the time the password changed has given up: it keeps the
// map it holds, so the rotation sets the old password back by running the password statements
// that ran again with the two passwords swapped ("{{password}}" the old one, "{{old_password}}"
// the new one: the form and quoting the operator chose, REPLACE included). The call then fails
// with "the rotation was given up after the root password changed; the old password was set
// back: <why it was given up>". Where the database refuses that (ORA-28007 under a password
// reuse limit, a verify function that rejects the old password), the producer keeps the new
// password so that the operations that follow work, the failure is logged at error level with
// the account's name, and the call fails saying so; the server's map then holds a password that
// no longer logs in, until the next successful rotation hands it the newest.
//
// The logins and the setting back run on a context of their own, bounded by "revocation_timeout"
// and tagged "rotate". No password appears in an error text or a log line: both read
// "[password]" there.
//
// Not thread-safe: one object serves one rotation, under the backend's lock (held exclusively).
#pragma once

#include <string>
#include <vector>

#include "dbhelper/connutil/connutil.h"
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"
#include "logging/log.h"
#include "oracle/settings.h"

namespace oracle {

class Rotation {
 public:
  // `ctx` is the caller's (tagged), `new_password` the generated one; the old one, the user
  // name and the map to hand back are the producer's.
  Rotation(const callctx::Context& ctx, connutil::SQLConnectionProducer& producer,
           const Settings& settings, logging::Logger& log, std::string new_password)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(producer.mutex());

  // Runs `statements` (already cut; the defaults when the caller gave none) as above, with the
  // producer the object was made with.
  fault::Result<configmap::ConfigMap> Run(connutil::SQLConnectionProducer& producer,
                                          const std::vector<std::string>& statements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(producer.mutex());

 private:
  // Which password the database takes.
  enum class InForce { kNew, kOld, kUnknown };

  // Logs in with the new password, then (refused) with the old; `*why` gathers both failures.
  InForce FindPassword(connutil::SQLConnectionProducer& producer, const callctx::Context& rctx,
                       std::string* why) ABSL_SHARED_LOCKS_REQUIRED(producer.mutex());
  // Sets the old password back with `changes` (the indexes of the password statements that ran)
  // after the caller gave up; `why` is the caller's reason.
  fault::Error SetOldPasswordBack(connutil::SQLConnectionProducer& producer,
                                  const callctx::Context& rctx,
                                  const std::vector<std::string>& statements,
                                  const std::vector<size_t>& changes, const fault::Error& why)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(producer.mutex());
  // The new password is in force: the producer and the map take it, unless the caller has
  // given up by then (the old one is set back).
  fault::Result<configmap::ConfigMap> Adopt(connutil::SQLConnectionProducer& producer,
                                            const callctx::Context& rctx,
                                            const std::vector<std::string>& statements,
                                            const std::vector<size_t>& changes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(producer.mutex());
  // `err` with both passwords replaced by "[password]".
  fault::Error Scrubbed(const fault::Error& err) const;

  const callctx::Context& ctx_;
  const Settings settings_;
  logging::Logger& log_;
  const std::string username_;
  const std::string old_password_;
  const std::string new_password_;
};

}  // namespace oracle
