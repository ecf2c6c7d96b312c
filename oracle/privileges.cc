/*
 * Asks an Oracle session what its account may do and where it is connected, then judges the
 * answers against what the operations need. ReadRootEnvironment does the querying and fills one
 * RootEnvironment; the functions after it run no statement and work on that value and a RootNeeds,
 * so hand-made input is enough to exercise them. A failed query becomes a line in `unread` and
 * leaves its part at the initial value. RefusalOf returns the first condition that no grant can
 * mend, while LackMessage extends the list from LackedPrivileges with view access and notes and
 * joins it all into one text.
 */
#include "oracle/privileges.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "helper/strutil/strutil.h"

namespace oracle {

namespace {

// Every account may read these: they show the session's own privileges and context.
constexpr const char* kSessionPrivileges = "SELECT privilege FROM session_privs";
constexpr const char* kSessionRoles = "SELECT role FROM session_roles";
// The admin_option filter sits in the SQL, so being in the resulting set already means that the
// account may pass the privilege on.
constexpr const char* kAdminPrivileges =
    "SELECT privilege FROM user_sys_privs WHERE admin_option = 'YES'";
constexpr const char* kAdminRoles =
    "SELECT granted_role FROM user_role_privs WHERE admin_option = 'YES'";
// ReadRootEnvironment takes these four columns by position, so their order here and the row
// indexes there must change together.
constexpr const char* kContext =
    "SELECT USER, SYS_CONTEXT('USERENV', 'CON_NAME'), SYS_CONTEXT('USERENV', 'CON_ID'), "
    "SYS_CONTEXT('USERENV', 'DATABASE_ROLE') FROM dual";
constexpr const char* kVersion = "SELECT version FROM product_component_version";
// Probes: no session has SID 0, so they return no row; they fail where the view is unreadable.
constexpr const char* kClusterSessions = "SELECT sid FROM gv$session WHERE sid = 0";
constexpr const char* kLocalSessions = "SELECT sid FROM v$session WHERE sid = 0";
// Needs a dictionary privilege; the user is bound.
constexpr const char* kContainerData =
    "SELECT default_attr, object_name, all_containers FROM dba_container_data "
    "WHERE username = :1";

constexpr std::string_view kCommonPrefix = "C##";
// Counted in bytes; a password of exactly this length still passes.
constexpr int64_t kLongestPasswordBefore23 = 30;

// Reads the first column of `query` into `*out`; on failure records it in `env.unread`.
bool ReadSet(const callctx::Context& ctx, sql::DB& db, const char* query, const char* what,
             std::set<std::string>* out, RootEnvironment& env) {
  auto rows = sql::QueryTexts(ctx, db, query, 1);
  if (!rows.ok()) {
    env.unread.push_back(absl::StrCat(what, ": ", rows.error().Text()));
    return false;
  }
  // Upper case lets later lookups such as count("CREATE USER") compare exactly; rows that repeat a
  // name collapse in the set.
  for (const auto& row : *rows) out->insert(absl::AsciiStrToUpper(row[0]));
  return true;
}

// Ignores case because Oracle stores unquoted names in upper case: "c##app_x" has the prefix,
// while "C#" is too short and has not.
bool HasCommonPrefix(std::string_view name) {
  return name.size() >= kCommonPrefix.size() &&
         strutil::EqualFoldASCII(name.substr(0, kCommonPrefix.size()), kCommonPrefix);
}

}  // namespace

fault::Result<PrivilegeCheck> ParsePrivilegeCheck(std::string_view text) {
  const std::string lower = absl::AsciiStrToLower(std::string(text));
  if (lower == "warn") return PrivilegeCheck::kWarn;
  if (lower == "error") return PrivilegeCheck::kError;
  if (lower == "off") return PrivilegeCheck::kOff;
  // Quotes the text as it was given, not the lowered copy.
  return fault::Errorf("invalid verify_privileges: \"%s\" is not one of warn, error, off", text);
}

RootEnvironment ReadRootEnvironment(const callctx::Context& ctx, sql::DB& db,
                                    const std::string& username) {
  RootEnvironment env;
  // Stands in until the context query names the session's user; the CONTAINER_DATA lookup below
  // binds whichever of the two is left.
  env.user = username;
  // Without session_privs nothing can be said about privileges, which LackMessage reports.
  env.privileges_read = ReadSet(ctx, db, kSessionPrivileges, "session_privs", &env.privileges, env);
  // The results of these three reads are dropped: a failure is already in `unread`, and only
  // session_privs has a flag of its own.
  ReadSet(ctx, db, kSessionRoles, "session_roles", &env.roles, env);
  ReadSet(ctx, db, kAdminPrivileges, "user_sys_privs", &env.admin_privileges, env);
  ReadSet(ctx, db, kAdminRoles, "user_role_privs", &env.admin_roles, env);

  if (auto rows = sql::QueryTexts(ctx, db, kContext, 4); !rows.ok()) {
    env.unread.push_back("SYS_CONTEXT: " + rows.error().Text());
  } else if (!rows->empty()) {
    const std::vector<std::string>& row = rows->front();
    if (!row[0].empty()) env.user = row[0];
    if (!row[1].empty()) {
      Container c{row[1], std::nullopt};
      // A CON_ID that is no number leaves the id unset. A container not named CDB$ROOT then counts
      // as neither root nor pluggable, and the name rules are skipped.
      if (int64_t id = 0; absl::SimpleAtoi(row[2], &id)) c.id = id;
      env.container = std::move(c);
    }
    if (!row[3].empty()) env.database_role = absl::AsciiStrToUpper(row[3]);
  }

  if (auto rows = sql::QueryTexts(ctx, db, kVersion, 1); !rows.ok()) {
    env.unread.push_back("product_component_version: " + rows.error().Text());
  } else {
    for (const auto& row : *rows) {
      int release = 0;
      // Keeps the text before the first dot: "19.3.0.0.0" gives 19. Without a dot, find returns
      // npos and the whole text is parsed. The first row with a positive number wins.
      if (absl::SimpleAtoi(row[0].substr(0, row[0].find('.')), &release) && release > 0) {
        env.server_release = release;
        break;
      }
    }
  }

  // Success alone counts, since the probe returns no row. Reading gv$session is taken to include
  // v$session, so the local view is probed only after this fails.
  if (auto probe = sql::QueryTexts(ctx, db, kClusterSessions, 1); probe.ok()) {
    env.cluster_sessions = env.local_sessions = true;
  } else {
    env.unread.push_back("gv$session: " + probe.error().Text());
    if (auto local = sql::QueryTexts(ctx, db, kLocalSessions, 1); local.ok()) {
      env.local_sessions = true;
    } else {
      env.unread.push_back("v$session: " + local.error().Text());
    }
  }

  // Outside the root, or without gv$session, all_container_data stays unset, which LackMessage
  // does not report.
  if (env.container && env.container->IsRoot() && env.cluster_sessions) {
    auto rows = sql::QueryTexts(ctx, db, kContainerData, 3, {sql::Value(env.user)});
    if (!rows.ok()) {
      env.unread.push_back("dba_container_data: " + rows.error().Text());
    } else {
      // Once the view could be read, finding no matching row is a definite "no", unlike the unset
      // value after a failure.
      bool all = false;
      for (const auto& row : *rows) {
        // A row counts if it is the user's default for all such views or names this view, under
        // either spelling. ("N", "GV_$SESSION", "Y") sets `all`; the same row for another view
        // does not.
        const bool for_sessions =
            row[0] == "Y" || row[1] == "GV_$SESSION" || row[1] == "GV$SESSION";
        if (for_sessions && row[2] == "Y") all = true;
      }
      env.all_container_data = all;
    }
  }
  return env;
}

fault::Error CheckUsernameForContainer(const std::optional<Container>& container,
                                       std::string_view username) {
  if (!container) return {};
  if (container->IsRoot() && !HasCommonPrefix(username)) {
    return fault::Errorf(
        "connected to CDB$ROOT, where user names must begin with the common user prefix C## "
        "(ORA-65096 would follow): user name %s does not; give a username_template that begins "
        "with C## (for example C##{{role_name}}_{{random 8}}), or connect to a pluggable "
        "database's service",
        username);
  }
  // An id of 0, a database without containers, matches neither this test nor the one above, so
  // such a database takes names of both kinds.
  if (container->IsPluggable() && HasCommonPrefix(username)) {
    return fault::Errorf(
        "connected to pluggable database %s, where local user names must not begin with C## "
        "(ORA-65094 would follow): user name %s does; give a username_template without the "
        "prefix, or connect to CDB$ROOT as a common user",
        container->name, username);
  }
  return {};
}

// Checks the database role, then the name, then the password length, and returns at the first hit;
// a second problem shows up only once the first is gone.
fault::Error RefusalOf(const RootEnvironment& env, const RootNeeds& needs) {
  // A snapshot standby is open read-write; every other standby refuses the account statements.
  if (env.database_role && *env.database_role != "PRIMARY" &&
      *env.database_role != "SNAPSHOT STANDBY") {
    return fault::Errorf(
        "the database's role is %s: a standby is open for reading only and refuses the account "
        "statements (ORA-16000 would follow); connect to the primary database",
        *env.database_role);
  }
  if (fault::Error e = CheckUsernameForContainer(env.container, needs.sample_username)) return e;
  // Both values must be known. On release 19 a length of 31 is refused and 30 passes; on 23, or on
  // an unknown release, 64 passes.
  if (needs.password_length && *needs.password_length > kLongestPasswordBefore23 &&
      env.server_release && *env.server_release < 23) {
    return fault::Errorf(
        "invalid password_length: %d is longer than Oracle Database %d accepts (passwords of at "
        "most %d bytes before 23ai)",
        *needs.password_length, *env.server_release, kLongestPasswordBefore23);
  }
  return {};
}

std::vector<std::string> LackedPrivileges(const RootEnvironment& env, const RootNeeds& needs) {
  std::vector<std::string> lacks;  // "PRIVILEGE (what needs it)"
  auto has = [&](const char* privilege) { return env.privileges.count(privilege) > 0; };
  // Appends in call order, which is the order the message shows and the tests compare.
  auto need = [&](const char* privilege, const char* why) {
    if (!has(privilege)) lacks.push_back(absl::StrCat(privilege, " (", why, ")"));
  };

  if (env.privileges_read) {
    need("CREATE USER", "creates the users");
    need("DROP USER", "drops users at revocation and after a failed creation");
    // Locking and killing belong to disconnecting sessions, and each counts only while its
    // built-in statement is in use.
    if (needs.disconnect_sessions) {
      if (needs.builtin_lock) {
        need("ALTER USER", "locks the account at revocation: disconnect_sessions=true");
      }
      if (needs.builtin_kill) need("ALTER SYSTEM", "kills sessions: disconnect_sessions=true");
    }
    // Either way of granting is enough, so the two are tested together and reported as one entry;
    // `need` handles a single privilege.
    if (!has("GRANT ANY PRIVILEGE") && env.admin_privileges.count("CREATE SESSION") == 0) {
      lacks.push_back(
          "GRANT ANY PRIVILEGE or CREATE SESSION WITH ADMIN OPTION (the sample creation "
          "statements grant CREATE SESSION, the default revocation statements revoke it)");
    }
    if (!has("GRANT ANY ROLE") && env.admin_roles.count("CONNECT") == 0) {
      lacks.push_back(
          "GRANT ANY ROLE or CONNECT WITH ADMIN OPTION (the sample creation statements grant "
          "CONNECT, the default revocation statements revoke it)");
    }
  }
  return lacks;
}

std::string LackMessage(const RootEnvironment& env, const RootNeeds& needs) {
  std::vector<std::string> lacks = LackedPrivileges(env, needs);
  std::vector<std::string> notes;  // findings that are not a missing privilege
  // LackedPrivileges returns nothing in this case; without the note, the result could be "" and
  // read as a complete account.
  if (!env.privileges_read) {
    notes.push_back("its privileges could not be read (session_privs), so they are not checked");
  }
  if (needs.disconnect_sessions && needs.builtin_session_query) {
    // With neither view no session can be found, which is a lack. With v$session alone the own
    // instance is still visible, so that is only a note.
    if (!env.local_sessions) {
      lacks.push_back(
          "SELECT on SYS.GV_$SESSION, or SELECT ANY DICTIONARY, or SELECT_CATALOG_ROLE (finds "
          "the sessions to kill: disconnect_sessions=true)");
    } else if (!env.cluster_sessions) {
      notes.push_back(
          "gv$session unreadable: sessions on other instances stay out of reach (grant SELECT "
          "on SYS.GV_$SESSION)");
    }
    // Compares with false on purpose: an unset optional is not equal to false, so an unknown
    // answer gives no note, whereas `!env.all_container_data` would be true for it.
    if (env.all_container_data == false) {
      notes.push_back(absl::StrFormat(
          "in CDB$ROOT gv$session shows only the root's sessions: sessions in pluggable "
          "databases stay out of reach (ALTER USER %s SET CONTAINER_DATA=ALL "
          "CONTAINER=CURRENT)",
          env.user));
    }
  }
  // Looks at the account itself, not at the sample name, and applies whether or not sessions are
  // disconnected, because it concerns rotation.
  if (env.container && env.container->IsPluggable() && HasCommonPrefix(env.user)) {
    notes.push_back(absl::StrFormat(
        "common user %s cannot change its password in pluggable database %s (ORA-65066): "
        "rotate through CDB$ROOT's service",
        env.user, env.container->name));
  }

  // Returns before the closing remark is added, so that "" keeps meaning that there is nothing to
  // report.
  if (lacks.empty() && notes.empty()) return "";
  std::string out = absl::StrCat("root ", env.user);
  if (!lacks.empty()) absl::StrAppend(&out, " lacks ", absl::StrJoin(lacks, ", "));
  // Gives "root X lacks A, B; note" with both kinds and "root X: note" with notes alone.
  if (!notes.empty())
    absl::StrAppend(&out, lacks.empty() ? ": " : "; ", absl::StrJoin(notes, "; "));
  absl::StrAppend(&out,
                  " (checked against the backend's own statements, the default revocation "
                  "statements and the README's sample creation statements; a role's own "
                  "statements may need more",
                  needs.builtin_lock && needs.builtin_session_query && needs.builtin_kill
                      ? ")"
                      : ", and so may the configured lock_statement, session_query and "
                        "kill_statement)");
  return out;
}

}  // namespace oracle
