// Users, roles and privileges as the stand-in's database resolves them (see README.md,
// "Privileges and roles"): what a session holds, who may grant and revoke what, roles made with
// CREATE ROLE, grants on the two session views, and the dictionary views that show them.
//
// Internal to the stand-in (engine.cc parses the statements and calls in here). Like engine.h,
// every function works on the document it is given; nothing throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/standin/containers.h"
#include "tests/standin/engine.h"

namespace standin {

// The predefined roles the stand-in models.
const std::set<std::string>& PredefinedRoles();
// The system privileges the stand-in knows (GRANT accepts these names).
const std::set<std::string>& SystemPrivileges();

// The entry of user `name` as the session's container sees it, or null.
nlohmann::json* FindUser(nlohmann::json& doc, const Session& s, const std::string& name);
// The entry of role `name` (made with CREATE ROLE) as the session's container sees it, or null.
nlohmann::json* FindRole(nlohmann::json& doc, const Session& s, const std::string& name);
// A predefined role or one made with CREATE ROLE.
bool IsRole(nlohmann::json& doc, const Session& s, const std::string& name);

// What `user` holds now in the session's container: system privileges and enabled roles, each
// with whether it is held WITH ADMIN OPTION (directly or through a role), and object grants
// ("SELECT ON SYS.V_$SESSION").
struct Holdings {
  std::set<std::string> privileges, roles, admin, objects;
};
Holdings HoldingsOf(nlohmann::json& doc, const Session& s, const std::string& user);
// Whether the session holds system privilege `priv` (a SYSDBA session holds all).
bool SessionHas(nlohmann::json& doc, const Session& s, const std::string& priv);
// Whether the session may read dictionary view `view` (upper case, e.g. "V$SESSION").
bool MayReadDictionary(nlohmann::json& doc, const Session& s, const std::string& view);

// GRANT / REVOKE as parsed by the engine.
struct GrantStatement {
  bool grant = true;
  std::vector<std::string> what;  // privileges and roles, or the object privileges with `object`
  std::optional<std::string> object;  // "SCHEMA.NAME" as written (upper case unless quoted)
  std::vector<std::string> grantees;
  bool admin_option = false;
  ContainerClause container = ContainerClause::kNone;
};
OraError ApplyGrant(nlohmann::json& doc, const Session& s, const GrantStatement& g);

OraError CreateRole(nlohmann::json& doc, const Session& s, const std::string& name);
OraError DropRole(nlohmann::json& doc, const Session& s, const std::string& name);

// The privilege views (session_privs, session_roles, user_sys_privs, user_role_privs,
// dba_sys_privs, dba_role_privs, dba_roles). Returns false when `view` is none of them; else
// fills `columns` and `rows`, or `*err` (ORA-00942 for a reader that may not see a DBA_ view).
bool PrivilegeView(nlohmann::json& doc, const Session& s, const std::string& view,
                   std::vector<Column>* columns, std::vector<std::vector<Value>>* rows,
                   OraError* err);

}  // namespace standin
