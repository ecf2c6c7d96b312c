/*
 * Makes the scheduler job that ends an expired account inside the database, and checks and writes
 * the grant of the managed role. A user name is first turned into its stored, upper-cased form;
 * the job's name and its PL/SQL block are both derived from that form. No state is kept here:
 * moving or dropping a job finds it by computing the name again, so the naming rule must give the
 * same result for as long as jobs made under it exist. Creating and moving run on the caller's
 * transaction, dropping on the database handle.
 */
#include "oracle/failsafe.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "helper/timeutil/time.h"
#include "oracle/ora_codes.h"
#include "oracle/statements.h"

namespace oracle {

namespace {

// Takes 7 of the 30 bytes, so an account name of up to 23 plain characters fits behind it
// unhashed.
constexpr const char* kJobPrefix = "EXPIRE_";
constexpr size_t kMaxJobName = 30;  // JOB_NAME is VARCHAR2(30) before 12.2

// The wait after the kills: a counting loop of at most kWaitPasses passes, each one look at
// gv$session and, while a session of the account is left, a sleep of kWaitSeconds; so the wait
// is bounded by kWaitPasses * kWaitSeconds.
constexpr int kWaitPasses = 15;
constexpr int kWaitSeconds = 2;

// The statements the plugin sends. Every value is a bind: the job's name, its block, its
// comment, and the start as a text read with a fixed mask.
constexpr const char* kCreateJob =
    "BEGIN\n"
    "  DBMS_SCHEDULER.CREATE_JOB(job_name => :1, job_type => 'PLSQL_BLOCK', job_action => :2,\n"
    "    start_date => TO_TIMESTAMP_TZ(:3, 'YYYY-MM-DD HH24:MI:SS TZH:TZM'), enabled => TRUE,\n"
    "    auto_drop => TRUE, comments => :4);\n"
    "END;";
// Changes the start and nothing else. The block and the comment depend on the user name alone, so
// they stay right when the expiration moves.
constexpr const char* kMoveJob =
    "BEGIN\n"
    "  DBMS_SCHEDULER.SET_ATTRIBUTE(:1, 'start_date',\n"
    "    TO_TIMESTAMP_TZ(:2, 'YYYY-MM-DD HH24:MI:SS TZH:TZM'));\n"
    "END;";
// Without the force argument the scheduler refuses to drop a job that is running. IsJobGone does
// not cover that refusal, so it reaches the caller as an error.
constexpr const char* kDropJob =
    "BEGIN\n"
    "  DBMS_SCHEDULER.DROP_JOB(:1);\n"
    "END;";

// Lower-case letters are left out because the names tested here are already upper-cased. Bytes of
// non-ASCII characters fail as well, so a name holding them gets the hashed form.
bool PlainChar(char c) {
  return absl::ascii_isupper(static_cast<unsigned char>(c)) ||
         absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// The multiplication is meant to wrap modulo 2^64. The cast keeps bytes from 0x80 up from being
// sign-extended where char is signed, which would give another hash, and so another job name, on
// another platform.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// `text` as a PL/SQL string literal: quoted, its quotes doubled.
std::string Literal(std::string_view text) {
  // For example, O'X becomes 'O''X'.
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

// Callers pass the outcome of a statement without looking at it first, so a success must come out
// as false here.
bool IsJobGone(const fault::Error& e) {
  const int code = OraCode(e);
  return code == ora::kNotAJob || code == ora::kNoSuchObject;
}

}  // namespace

fault::Result<std::string> StoredAccountName(const std::string& username) {
  // SqlUserName refuses what no identifier can hold, and writes the others as the account that
  // the session lookup's UPPER(:1) finds.
  auto written = SqlUserName(username);
  if (!written.ok()) return written.error();
  // The form from SqlUserName is dropped; the call serves as the check. Only ASCII letters change:
  // "app_x" becomes "APP_X", while other bytes stay as they are.
  return absl::AsciiStrToUpper(username);
}

fault::Result<std::string> FailsafeJobName(const std::string& username) {
  auto stored = StoredAccountName(username);
  if (!stored.ok()) return stored.error();
  const std::string& name = *stored;
  const bool plain = std::all_of(name.begin(), name.end(), PlainChar);
  // "v_token" gives "EXPIRE_V_TOKEN". A 24-byte name would make 31 bytes and goes on to the hashed
  // form.
  if (plain && std::string_view(kJobPrefix).size() + name.size() <= kMaxJobName) {
    return kJobPrefix + name;
  }
  // Takes the first six plain characters, skipping others; with none at all the head is empty.
  std::string head;
  for (char c : name) {
    if (head.size() == 6) break;
    if (PlainChar(c)) head += c;
  }
  // At most 7 + 6 + 1 + 16 = 30 bytes; the zero padding keeps the hash at 16 digits. The hash
  // covers the whole stored name, so long names that share their start still get names of their
  // own, and spellings that differ only in case share one job.
  return absl::StrFormat("%s%s_%016X", kJobPrefix, head, Fnv1a64(name));
}

fault::Result<std::string> FailsafeJobAction(const std::string& username) {
  auto stored = StoredAccountName(username);
  if (!stored.ok()) return stored.error();
  // The name as a quoted identifier (no double quote can be in it) and as a literal.
  const std::string quoted = absl::StrCat("\"", *stored, "\"");
  // `u` is compared as data with gv$session, `q` is spliced into the DDL: for APP_X they hold
  // APP_X and "APP_X", hence 128 and 130 bytes. The lock comes first so that no new session opens
  // between the kills and the drop. A session that is already gone or marked for kill is passed
  // over; another error from a kill ends the block with the account left locked.
  std::string block = absl::StrCat(
      "DECLARE\n"
      "  u CONSTANT VARCHAR2(128) := ",
      Literal(*stored),
      ";\n"
      "  q CONSTANT VARCHAR2(130) := ",
      Literal(quoted),
      ";\n"
      "  n PLS_INTEGER := 0;\n"
      "  no_user EXCEPTION;\n"
      "  PRAGMA EXCEPTION_INIT(no_user, -1918);\n"
      "  no_session EXCEPTION;\n"
      "  PRAGMA EXCEPTION_INIT(no_session, -30);\n"
      "  marked EXCEPTION;\n"
      "  PRAGMA EXCEPTION_INIT(marked, -31);\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'ALTER USER ' || q || ' ACCOUNT LOCK';\n"
      "  FOR s IN (SELECT inst_id, sid, serial# serial FROM gv$session WHERE username = u) LOOP\n"
      "    BEGIN\n"
      "      EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''' || TO_CHAR(s.sid) || ',' ||\n"
      "        TO_CHAR(s.serial) || ',@' || TO_CHAR(s.inst_id) || ''' IMMEDIATE';\n"
      "    EXCEPTION\n"
      "      WHEN no_session OR marked THEN NULL;\n"
      "    END;\n"
      "  END LOOP;\n");
  // If sessions remain after the last pass, the drop is still tried, and its refusal fails the
  // job. The outer handler covers the whole block, so an account that is missing already at
  // ACCOUNT LOCK also ends it quietly.
  absl::StrAppendFormat(&block,
                        "  FOR i IN 1..%d LOOP\n"
                        "    n := 0;\n"
                        "    FOR s IN (SELECT sid FROM gv$session WHERE username = u) LOOP\n"
                        "      n := n + 1;\n"
                        "    END LOOP;\n"
                        "    EXIT WHEN n = 0;\n"
                        "    DBMS_SESSION.SLEEP(%d);\n"
                        "  END LOOP;\n",
                        kWaitPasses, kWaitSeconds);
  absl::StrAppend(&block,
                  "  EXECUTE IMMEDIATE 'DROP USER ' || q || ' CASCADE';\n"
                  "EXCEPTION\n"
                  "  WHEN no_user THEN NULL;\n"
                  "END;");
  return block;
}

std::string FailsafeStartText(const timeutil::Time& expiration, std::chrono::nanoseconds grace) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  // Whole seconds; a fraction of the expiration or the grace rounds the start up.
  const bool fraction = expiration.nanos > 0 || grace % std::chrono::seconds(1) != grace.zero();
  const timeutil::Time start =
      timeutil::Time::FromUnix(expiration.unix_seconds + seconds + (fraction ? 1 : 0));
  const timeutil::Civil c = timeutil::CivilOf(start);
  // The explicit offset is read by TZH:TZM, so the start does not depend on the time zone of the
  // database session.
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d +00:00", c.year, c.month, c.day, c.hour,
                         c.minute, c.second);
}

fault::Error CreateFailsafeJob(const callctx::Context& ctx, sql::Tx& tx,
                               const std::string& username, const timeutil::Time& expiration,
                               std::chrono::nanoseconds grace) {
  // The name and the block are built before anything is sent, so a refused user name leaves the
  // transaction untouched.
  auto name = FailsafeJobName(username);
  if (!name.ok()) return name.error();
  auto action = FailsafeJobAction(username);
  if (!action.ok()) return action.error();
  // Can be dereferenced unchecked: FailsafeJobName has already put the same user name through
  // StoredAccountName.
  const std::string comment = "expiry fail-safe of user " + *StoredAccountName(username);
  return tx.Exec(ctx, kCreateJob,
                 {sql::Value(*name), sql::Value(*action),
                  sql::Value(FailsafeStartText(expiration, grace)), sql::Value(comment)});
}

fault::Error MoveFailsafeJob(const callctx::Context& ctx, sql::Tx& tx, const std::string& username,
                             const timeutil::Time& expiration, std::chrono::nanoseconds grace) {
  auto name = FailsafeJobName(username);
  if (!name.ok()) return name.error();
  fault::Error e =
      tx.Exec(ctx, kMoveJob, {sql::Value(*name), sql::Value(FailsafeStartText(expiration, grace))});
  // Returns a success as well as errors other than a missing job. Oracle undoes just the failed
  // statement, not the transaction, so the job can be created on the same `tx`.
  if (!IsJobGone(e)) return e;
  return CreateFailsafeJob(ctx, tx, username, expiration, grace);
}

fault::Error DropFailsafeJob(const callctx::Context& ctx, sql::DB& db,
                             const std::string& username) {
  auto name = FailsafeJobName(username);
  if (!name.ok()) return name.error();
  fault::Error e = db.Exec(ctx, kDropJob, {sql::Value(*name)});
  if (IsJobGone(e)) return {};
  return e;
}

// Identifiers cannot be bound in a GRANT, so both names go through SqlUserName before they are
// joined into the text.
fault::Result<std::string> ManagedRoleGrant(const std::string& role, const std::string& username) {
  auto r = SqlUserName(role);
  if (!r.ok()) return r.error();
  auto u = SqlUserName(username);
  if (!u.ok()) return u.error();
  return absl::StrCat("GRANT ", *r, " TO ", *u);
}

namespace {

// Whether `query` (one bind: the role) returns a row; `*unreadable` is set instead of an error
// when the view cannot be read.
fault::Result<bool> HasRow(const callctx::Context& ctx, sql::DB& db, const char* query,
                           const std::string& bind, bool* unreadable = nullptr) {
  auto rows = db.Query(ctx, query, {sql::Value(bind)});
  if (!rows.ok()) {
    const int code = OraCode(rows.error());
    // Oracle reports a view the account may not see as a missing table, so both codes count as
    // unreadable. Without the pointer they are returned as errors like the rest.
    if (unreadable && (code == ora::kNoTable || code == ora::kInsufficientPrivileges)) {
      *unreadable = true;
      return false;
    }
    return rows.error();
  }
  // Next also returns false when fetching fails, so Err has to be asked before the answer can be
  // trusted to mean "no row".
  const bool found = rows->Next();
  fault::Error e = rows->Err();
  (void)rows->Close();
  if (e) return e;
  return found;
}

}  // namespace

fault::Error CheckManagedRole(const callctx::Context& ctx, sql::DB& db, const std::string& role) {
  auto stored = StoredAccountName(role);
  if (!stored.ok()) return stored.error();
  auto with_admin = HasRow(
      ctx, db,
      "SELECT granted_role FROM user_role_privs WHERE granted_role = :1 AND admin_option = 'YES'",
      *stored);
  if (!with_admin.ok()) return fault::Wrapf("checking managed_role: {{err}}", with_admin.error());
  // Holding the role with the admin option proves that it exists and may be granted, so the other
  // views need not be read.
  if (*with_admin) return {};
  // Fetched here but judged last, so that a role that does not exist is reported as missing and
  // not as a lack of privilege.
  auto any_role =
      HasRow(ctx, db, "SELECT privilege FROM session_privs WHERE privilege = :1", "GRANT ANY ROLE");
  if (!any_role.ok()) return fault::Wrapf("checking managed_role: {{err}}", any_role.error());
  bool unreadable = false;
  auto exists = HasRow(ctx, db, "SELECT role FROM dba_roles WHERE role = :1", *stored, &unreadable);
  if (!exists.ok()) return fault::Wrapf("checking managed_role: {{err}}", exists.error());
  // SESSION_ROLES lists just the roles enabled in this session. An existing role can therefore be
  // absent from it, which is why the message below then adds that DBA_ROLES could not be read.
  if (unreadable) {
    auto enabled = HasRow(ctx, db, "SELECT role FROM session_roles WHERE role = :1", *stored);
    if (!enabled.ok()) return fault::Wrapf("checking managed_role: {{err}}", enabled.error());
    exists = *enabled;
  }
  if (!*exists) {
    return fault::Errorf(
        "managed_role %s does not exist%s: a DBA creates it (CREATE ROLE) before the plugin "
        "grants it",
        *stored, unreadable ? " (or DBA_ROLES cannot be read to find it)" : "");
  }
  if (!*any_role) {
    return fault::Errorf(
        "managed_role %s cannot be granted by the plugin's account: it needs the role WITH ADMIN "
        "OPTION or GRANT ANY ROLE",
        *stored);
  }
  return {};
}

}  // namespace oracle
