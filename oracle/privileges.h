// The check of the root account and its database that `Init` runs when it verifies the
// connection: what the account may do (its privileges, its roles, what it may grant), where it
// is connected (the container of a multitenant database), what the database is (its role,
// primary or standby, and its release), and whether it can read the session views.
//
// The statements of creations and revocations arrive with each request, so the check cannot know
// them at Init. It checks what the backend's own statements need (the lock, the session lookup
// and the kills of a revocation, the default revocation statements, the clean-up of a failed
// creation) and what the README's sample creation statements need (CREATE USER, GRANT CONNECT,
// CREATE SESSION), and its message says so.
//
// Two kinds of findings:
//  - refusals, which no privilege mends and which would fail every creation before or at its
//    first statement: names without the common prefix "C##" in CDB$ROOT (ORA-65096), names with
//    it in a pluggable database (ORA-65094), a standby database (ORA-16000), a password length
//    the release cannot take (more than 30 bytes before 23ai);
//  - lacks: privileges and views the operations need, named together in one message.
//
// Reading runs plain queries that every account may run (session_privs, session_roles,
// user_sys_privs, user_role_privs, SYS_CONTEXT, product_component_version) and probes of
// gv$session and v$session (with dba_container_data in CDB$ROOT) that need privileges; what
// cannot be read is left unknown, and a check that needs it is skipped.
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "sql/sql.h"

namespace oracle {

// "verify_privileges": what Init does with the check's findings.
enum class PrivilegeCheck {
  kWarn,   // refusals fail Init; lacks are one log line at warn level
  kError,  // refusals and lacks fail Init
  kOff,    // nothing is checked and no statement is run
};

// "warn", "error" or "off", in any case.
fault::Result<PrivilegeCheck> ParsePrivilegeCheck(std::string_view text);

// The container a session is connected to: SYS_CONTEXT('USERENV','CON_NAME') and 'CON_ID'
// (0 in a database that is not a container database, 1 for CDB$ROOT, from 3 for a pluggable
// database).
struct Container {
  std::string name;
  std::optional<int64_t> id;  // unknown where it could not be read as a number

  bool IsRoot() const { return name == "CDB$ROOT" || id == 1; }
  bool IsPluggable() const { return !IsRoot() && id.has_value() && *id > 1; }
};

// What the check read. Sets hold names as Oracle lists them (upper case).
struct RootEnvironment {
  std::string user;                  // the session's user (USER)
  bool privileges_read = false;      // session_privs could be read
  std::set<std::string> privileges;  // session_privs
  std::set<std::string> roles;       // session_roles
  // Directly granted WITH ADMIN OPTION (user_sys_privs, user_role_privs).
  std::set<std::string> admin_privileges;
  std::set<std::string> admin_roles;
  std::optional<Container> container;
  std::optional<std::string> database_role;  // SYS_CONTEXT('USERENV','DATABASE_ROLE')
  std::optional<int> server_release;         // the first number of the database's version
  bool cluster_sessions = false;             // gv$session can be read
  bool local_sessions = false;               // v$session can be read
  // In CDB$ROOT: whether gv$session shows the sessions of every container (CONTAINER_DATA =
  // ALL for the user or for the view); unknown where dba_container_data cannot be read.
  std::optional<bool> all_container_data;
  // What could not be read, each "what: error" (for the log; no secret is ever in them).
  std::vector<std::string> unread;
};

// Reads the environment over `db`, one query at a time. `username` is the configured root name,
// used (as Oracle stores it) where the session's user cannot be read. A query that fails leaves
// its part unknown and adds a line to `unread`; a database that cannot be reached leaves
// everything unknown.
RootEnvironment ReadRootEnvironment(const callctx::Context& ctx, sql::DB& db,
                                    const std::string& username);

// What the configuration asks of the account and the database.
struct RootNeeds {
  bool disconnect_sessions = true;
  // Whether a revocation uses the built-in lock, session lookup and kill, or the operator's
  // (whose privileges the check cannot know).
  bool builtin_lock = true;
  bool builtin_session_query = true;
  bool builtin_kill = true;
  // The length of generated passwords when "password_length" is set; the default passwords are
  // 20 characters long.
  std::optional<int64_t> password_length;
  // A name the user-name rules give, to see whether names carry the common prefix.
  std::string sample_username;
};

// The first refusal, or none. Parts of `env` that are unknown are not checked.
fault::Error RefusalOf(const RootEnvironment& env, const RootNeeds& needs);

// The privileges the operations need and `env` shows the account without, each with what needs
// it ("CREATE USER (creates the users)"); none when the privileges could not be read.
std::vector<std::string> LackedPrivileges(const RootEnvironment& env, const RootNeeds& needs);

// The one message naming everything the operations need and `env` lacks, or "" when nothing
// is lacking.
std::string LackMessage(const RootEnvironment& env, const RootNeeds& needs);

// The refusal of a user name in `container` (the container the last check found): a name
// without the common prefix in CDB$ROOT, or with it in a pluggable database; none for an
// unknown container or a database that is not a container database.
fault::Error CheckUsernameForContainer(const std::optional<Container>& container,
                                       std::string_view username);

}  // namespace oracle
