// The expiry fail-safe: a one-time DBMS_SCHEDULER job per created account that ends the account
// in the database itself at its expiration plus a grace, for when the server's revocation never
// comes (its lease store lost, restored from an old backup, down past the expiry). And the
// managed role: a mark every created account carries, so that a DBA can audit and find them.
//
// The job runs as the account the plugin connects as (the job's owner), in that account's schema,
// with that account's directly granted privileges. Its PL/SQL block locks the account, kills its
// sessions on every instance (gv$session, 'sid,serial#,@inst_id'), waits for them to go (a
// counting loop of at most 15 looks, 2 s of DBMS_SESSION.SLEEP after each one that still finds a
// session: 30 s at most), and drops the user with CASCADE; an account that is gone already ends
// the job successfully. The job drops itself once it has run.
//
// Every value reaches the database bound or quoted: the job name, the block and the comment are
// bound to the DBMS_SCHEDULER call, the start as a bound text read by TO_TIMESTAMP_TZ with a fixed
// mask, and the user name, checked as an identifier, appears in the block only as a quoted
// identifier and a quoted literal built by the identifier and literal rules.
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"
#include "sql/sql.h"

namespace oracle {

// The mask that reads the start the fail-safe binds: "2031-07-04 10:15:00 +00:00".
inline constexpr const char* kFailsafeStartMask = "YYYY-MM-DD HH24:MI:SS TZH:TZM";

// The account as the database stores it (its name upper-cased by the identifier rules the
// plugin's statements and the session lookup follow), or an error for a name no identifier can
// hold.
fault::Result<std::string> StoredAccountName(const std::string& username);

// The job's name, at most 30 bytes and a plain identifier: "EXPIRE_" and the stored account name
// when that fits and is plain, else "EXPIRE_", the name's first six characters that are plain,
// "_" and 16 hexadecimal digits of a hash of the whole name (FNV-1a, 64 bits).
fault::Result<std::string> FailsafeJobName(const std::string& username);

// The PL/SQL block the job runs for `username`.
fault::Result<std::string> FailsafeJobAction(const std::string& username);

// The job's start, `expiration + grace` in UTC, as kFailsafeStartMask reads it.
std::string FailsafeStartText(const timeutil::Time& expiration, std::chrono::nanoseconds grace);

// Creates the enabled, self-dropping job for `username` (on `tx`'s connection: the scheduler
// commits the transaction, as DDL does). A refusal (ORA-27486 without CREATE JOB granted
// directly, a scheduler that cannot take it) is returned as the database gave it.
fault::Error CreateFailsafeJob(const callctx::Context& ctx, sql::Tx& tx,
                               const std::string& username, const timeutil::Time& expiration,
                               std::chrono::nanoseconds grace);

// Moves the job's start to `expiration + grace`. A job that is gone (it never was made, or it
// was dropped by hand) is made again, so that the account keeps its fail-safe.
fault::Error MoveFailsafeJob(const callctx::Context& ctx, sql::Tx& tx, const std::string& username,
                             const timeutil::Time& expiration, std::chrono::nanoseconds grace);

// Drops the job; one that already ran or is gone (ORA-27475, ORA-27476) is no error.
fault::Error DropFailsafeJob(const callctx::Context& ctx, sql::DB& db, const std::string& username);

// "GRANT <role> TO <user>", both written as identifiers (see SqlUserName).
fault::Result<std::string> ManagedRoleGrant(const std::string& role, const std::string& username);

// Checks that `role` exists and that the connected account may grant it: the role granted to it
// WITH ADMIN OPTION (USER_ROLE_PRIVS; the creator of a role holds it so), or GRANT ANY ROLE among
// its privileges (SESSION_PRIVS) and the role in DBA_ROLES (or, where that view cannot be read,
// among the session's roles). The error says which of the two failed.
fault::Error CheckManagedRole(const callctx::Context& ctx, sql::DB& db, const std::string& role);

}  // namespace oracle
