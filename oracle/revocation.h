// Revocation of one Oracle account, run to its end state: no session of the account left and
// the revocation statements applied.
//
// The steps, each on the call context:
//  1. Lock the account ("ALTER USER <name> ACCOUNT LOCK", the name written as `SqlUserName` in
//     statements.h says, or `lock_statement` with {{name}} as that identifier), so that no new
//     session can begin while the revocation runs; ORA-01918 (no such user) skips to step 4.
//  2. Look the account's sessions up in gv$session (inst_id, sid, serial#, status), bound by
//     name; where gv$session cannot be read (ORA-00942, ORA-01031), in v$session from then on.
//     A `session_query` replaces both: its rows are read as the cluster's, without a fallback.
//     The rows are read to the end and released before anything else runs.
//  3. Kill every session not yet KILLED ("ALTER SYSTEM KILL SESSION 'sid,serial#,@inst_id'
//     IMMEDIATE", or 'sid,serial#' after a v$session lookup). The sessions of one lookup are
//     killed together by one anonymous PL/SQL block (up to 100 sessions a block), each kill run
//     by EXECUTE IMMEDIATE in a nested block of its own line that takes ORA-00030 (gone) and
//     ORA-00031 (marked for kill: it ends when its call can be interrupted) as its answer; the
//     block hands back one letter per session (k killed, g gone, m marked) through an output
//     placeholder. Any other error ends the block and the revocation, and the error names the
//     session of the line it was raised at (its ORA-06512 line). Only the looked-up numbers are
//     written into the block. `kill_statement` replaces the kill with one statement per
//     session, filled with the numbers of the looked-up row (it cannot run for a row without an
//     instance when it names {{inst_id}}), with the same answers counting as done. Look
//     again, killing new or still-active sessions, at once after the kills and then with pauses
//     of 20 ms doubling to 1 s between rounds, until none is left. A session still KILLED a third
//     of the wait after its kill (its row lingers, or its call cannot be interrupted) is
//     disconnected once: "ALTER SYSTEM DISCONNECT SESSION 'sid,serial#' IMMEDIATE", which ends
//     its server process. That statement has no instance part and acts on the instance it runs
//     on, so the session is first looked for in v$session on the same connection; one on another
//     instance is left to end in the server's time, and the error that ends the wait says so.
//     With a `kill_statement` (no ALTER SYSTEM assumed) there is no disconnection: killed
//     sessions are left to end in the server's time.
//  4. Run the revocation statements in a transaction. A statement that fails only because what
//     it takes away is not there (ORA-01951, ORA-01952, ORA-01918; ORA-01927 and ORA-01917 only
//     when the list also drops the account, see NothingToTakeAway) is skipped; one answered with
//     ORA-01940 (still connected) commits what ran so far, repeats steps 2 and 3, and is tried
//     again in a new transaction. Commit.
// Steps 1 to 3 (and the retries of step 4) run only with `disconnect_sessions`. Waiting ends
// with an error when the call's context ends or `revocation_timeout` has passed since the start,
// and early enough before the call's deadline for that error to reach the caller in time (a
// tenth of the time the call had, 100 ms to 1 s). The error names the user and counts the
// sessions left by instance and state: "N session(s) of user X still open (2 KILLED on instance
// 1) when the revocation stopped waiting: <why>". Without `disconnect_sessions` ORA-01940 is the
// error of step 4.
//
// At most one pooled connection is held at a time: the lookup's rows are read and released
// before the first kill, and the transaction is ended before sessions are looked up again.
//
// Each step writes a debug line to the logger given (locked, sessions found by instance, killed,
// waiting, disconnected, each statement run, dropped); none holds a password.
//
// Not thread-safe: one object serves one revocation, under the backend's lock (held shared).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "logging/log.h"
#include "oracle/settings.h"
#include "sql/sql.h"

namespace oracle {

class Revocation {
 public:
  Revocation(const callctx::Context& ctx, sql::DB& db, std::string username,
             const Settings& settings, logging::Logger& log);

  // Runs the steps above with `statements` (already reconciled and cut) as the revocation
  // statements. Returns the first error that ends the revocation; sessions killed and statements
  // committed before it stay so.
  fault::Error Run(const std::vector<std::string>& statements);

  // One row of the session lookup.
  struct Session {
    std::optional<int64_t> inst_id;  // none after a v$session lookup
    int64_t sid = 0;
    int64_t serial = 0;
    std::string status;  // v$session.STATUS: "ACTIVE", "INACTIVE", "KILLED", ...
  };

 private:
  // (inst_id or -1, sid, serial#)
  using SessionKey = std::tuple<int64_t, int64_t, int64_t>;
  static SessionKey KeyOf(const Session& s);

  // Step 1; `*absent` is set when the account does not exist.
  fault::Error LockAccount(bool* absent);
  // Steps 2 and 3, until no session is left.
  fault::Error EndSessions();
  fault::Result<std::vector<Session>> Lookup();
  // One read of the sessions, from the cluster's view or the instance's.
  fault::Result<std::vector<Session>> ReadSessions(bool cluster);
  // Step 3's kills with the plugin's own statement: one PL/SQL block for up to 100 sessions.
  fault::Error KillAll(const std::vector<Session>& sessions);
  // Step 3's kill with the operator's `kill_statement`, one statement per session.
  fault::Error Kill(const Session& s);
  void LogKilled(const Session& s, const std::string& answer);
  // "session 12,34 on instance 1 of user X", for errors.
  std::string SessionName(const Session& s) const;
  // Step 3's escalation: DISCONNECT SESSION ... IMMEDIATE for each of `overdue` that the
  // instance of the connection shows KILLED; the others are left (and remembered when another
  // instance holds them). Each session is tried once; `*done` counts those disconnected.
  fault::Error Disconnect(const std::vector<Session>& overdue, int* done);
  // Step 4.
  fault::Error RunStatements(const std::vector<std::string>& statements);
  // Sleeps for the next back-off step; fails when the context ends or the wait's time is up,
  // with a text that says what was waited for (`what`).
  fault::Error Pause(const std::string& what);
  static fault::Error Stopped(const std::string& what, const std::string& why);

  const callctx::Context& ctx_;
  sql::DB& db_;
  const std::string username_;
  const Settings settings_;
  logging::Logger& log_;
  callctx::Clock::time_point wait_until_;  // set once, in the constructor
  bool deadline_bounds_wait_ = false;      // the caller's deadline, not revocation_timeout
  callctx::Clock::duration backoff_;
  bool cluster_view_ = true;  // false once gv$session could not be read
  // A session KILLED for this long is disconnected: a third of the wait.
  callctx::Clock::duration disconnect_after_{};
  std::map<SessionKey, callctx::Clock::time_point> killed_since_;  // first kill or sight
  std::set<SessionKey> disconnect_tried_;
  std::set<SessionKey> beyond_reach_;  // KILLED on an instance the connection is not on
};

}  // namespace oracle
