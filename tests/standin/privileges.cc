/*
 * Works out what users and roles hold in the JSON document, and changes it for GRANT, REVOKE,
 * CREATE ROLE and DROP ROLE. A read finds the entry with Lookup, merges its own lists with the
 * local grants of the session's container and expands roles recursively into a Holdings. Nothing
 * is cached, so a check sees the document as it stands at that moment. A grant or revoke first
 * checks every name and then writes in a second pass. TargetLists chooses where a write goes and
 * HeldLists reads the same places, so the two must agree on the layout. The privilege views show
 * direct grants, except the two session views, which show the expanded result.
 */
#include "tests/standin/privileges.h"

#include <algorithm>
#include <map>

#include "tests/standin/containers.h"

namespace standin {

using nlohmann::json;

namespace {

// Names of SYSTEM_PRIVILEGES that stand for a kind of login or for the whole set; DBA's
// privileges are the others.
bool Administrative(const std::string& p) {
  // These names stay out of DBA and out of the expansion of ALL PRIVILEGES. ALL PRIVILEGES is in
  // the list itself because it is a shorthand that Expand replaces by its members, not a privilege
  // to hand out again.
  return p == "SYSDBA" || p == "SYSOPER" || p == "SYSASM" || p == "ALL PRIVILEGES";
}

// Contents of one built-in role. Expand copies the privileges straight into the holdings and
// follows the roles in turn; the flag applies to both lists.
struct Predefined {
  std::vector<std::string> privileges, roles;
  bool admin = false;  // the role holds its contents WITH ADMIN OPTION
};

// What the predefined roles hold, as far as the stand-in models privileges.
const std::map<std::string, Predefined>& PredefinedContents() {
  // Built on the first call and shared from then on. The initializer calls SystemPrivileges, so
  // that function must not call back into this one while the static is still being set up.
  static const std::map<std::string, Predefined> kRoles = [] {
    std::map<std::string, Predefined> m;
    m["CONNECT"] = {{"CREATE SESSION"}, {}, false};
    m["RESOURCE"] = {
        {"CREATE TABLE", "CREATE SEQUENCE", "CREATE PROCEDURE", "CREATE TRIGGER"}, {}, false};
    Predefined dba;
    for (const std::string& p : SystemPrivileges())
      if (!Administrative(p)) dba.privileges.push_back(p);
    dba.roles = {"SELECT_CATALOG_ROLE", "EXP_FULL_DATABASE", "IMP_FULL_DATABASE"};
    dba.admin = true;
    m["DBA"] = dba;
    // An empty entry still counts: it makes the name a role for IsRole, and Expand records it
    // among the held roles. MayReadDictionary looks for SELECT_CATALOG_ROLE by that name, so the
    // role needs no privileges of its own.
    m["SELECT_CATALOG_ROLE"] = {};
    m["EXP_FULL_DATABASE"] = {};
    m["IMP_FULL_DATABASE"] = {};
    // Listing PUBLIC here reserves the name: CreateRole reports a conflict and DropRole refuses
    // it. The DBA_ROLES view leaves it out.
    m["PUBLIC"] = {};
    return m;
  }();
  return kRoles;
}

// Anything but an array counts as an empty list, so callers may pass the null that stands for a
// missing key.
bool ListHas(const json& list, const std::string& p) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const json& e) { return e.is_string() && e.get<std::string>() == p; });
}

// Replaces a value that is not an array, such as the null that operator[] creates for a new key. A
// name already present is not added again, so granting twice leaves one element and one revoke is
// enough.
void ListAdd(json& list, const std::string& p) {
  if (!list.is_array()) list = json::array();
  if (!ListHas(list, p)) list.push_back(p);
}

// The iterator comes from erase after a removal, because erasing invalidates the old one. All
// copies of the name go, including duplicates that were in the document from the start.
void ListRemove(json& list, const std::string& p) {
  if (!list.is_array()) return;
  for (auto it = list.begin(); it != list.end();)
    it = it->is_string() && it->get<std::string>() == p ? list.erase(it) : std::next(it);
}

std::vector<std::string> Texts(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The result points into the document, so writing through it changes the stored entry. Null covers
// a missing name, a map that is no object and an entry that is no object.
json* Entry(json& map, const std::string& name) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(name);
  if (it == map.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The grants made to an entry (user or role): its `privileges` and `admin` lists.
struct GrantLists {
  // Privileges and roles are mixed here by name; IsRole tells them apart later.
  std::vector<std::string> granted;
  // Names held WITH ADMIN OPTION. A name should also be in the granted list to count in Expand,
  // which looks only at granted names.
  std::set<std::string> admin;
};

// Appends to what is already there, which lets HeldLists merge two sources. A name found in both
// appears twice in `granted`; the sets in Holdings absorb that.
void AddLists(const json& from, GrantLists* g) {
  if (!from.is_object()) return;
  for (const std::string& p : Texts(from.value("privileges", json()))) g->granted.push_back(p);
  for (const std::string& a : Texts(from.value("admin", json()))) g->admin.insert(a);
}

GrantLists ListsOf(const json& entry) {
  GrantLists g;
  AddLists(entry, &g);
  return g;
}

// The grants made in the session's container to a common user (empty for others).
const json& LocalGrants(json& doc, const Session& s, const std::string& name, const json& entry) {
  // The function returns a reference, so the empty result has to outlive the call. It is a JSON
  // null, which AddLists and ListsOf treat as no grants.
  static const json kNone;
  if (!CommonUser(doc, s.con_id, name) || !entry.contains("local_grants")) return kNone;
  const json& local = entry["local_grants"];
  auto it = local.find(ContainerName(doc, s.con_id));
  return it == local.end() ? kNone : *it;
}

// The grants of a user (or role) that hold in the session's container.
GrantLists HeldLists(json& doc, const Session& s, const std::string& name, const json& entry) {
  // The admin option from either source is enough: a privilege granted commonly without it and
  // locally with it is held with it.
  GrantLists g = ListsOf(entry);
  AddLists(LocalGrants(doc, s, name, entry), &g);
  return g;
}

// The entry whose lists a grant in the session's container changes: a common user's local
// grants unless the grant is common, else the entry itself.
json& TargetLists(json& doc, const Session& s, const std::string& name, json& entry,
                  ContainerClause clause) {
  // For a user that is not common the clause makes no difference, since the entry's own lists are
  // the only ones it has.
  if (clause == ContainerClause::kAll || !CommonUser(doc, s.con_id, name)) return entry;
  // operator[] creates the missing levels on the way down, so a first local grant finds an object
  // to write into. The path is local_grants, then the container's name, then the lists, exactly as
  // LocalGrants reads it.
  json& local = entry["local_grants"];
  if (!local.is_object()) local = json::object();
  json& mine = local[ContainerName(doc, s.con_id)];
  if (!mine.is_object()) mine = json::object();
  return mine;
}

// In a pluggable database its own map is searched first and the top-level map second, so a local
// name hides a common one. In the root, or without containers, only the top-level map is read. A
// pluggable database without a con_id yields -1 and matches no session.
json* Lookup(json& doc, int con_id, const char* key, const std::string& name) {
  if (IsCdb(doc) && con_id > kRootConId) {
    json& pdbs = doc["cdb"]["pdbs"];
    if (pdbs.is_object())
      for (auto& [pname, pdb] : pdbs.items())
        if (pdb.is_object() && pdb.value("con_id", -1) == con_id && pdb.contains(key))
          if (json* e = Entry(pdb[key], name)) return e;
  }
  // Tested first because operator[] on a missing key would add it to the document.
  if (!doc.contains(key)) return nullptr;
  return Entry(doc[key], name);
}

// Every user and role entry of the document, with the local grants of each.
std::vector<json*> AllGrantHolders(json& doc) {
  // The pointers lead into the document and hold while the entries exist. DropRole therefore
  // erases the role before it collects them and afterwards edits only the lists inside.
  std::vector<json*> out;
  auto add_map = [&](json& map) {
    if (!map.is_object()) return;
    for (auto& [name, e] : map.items()) {
      if (!e.is_object()) continue;
      out.push_back(&e);
      if (e.contains("local_grants") && e["local_grants"].is_object())
        for (auto& [con, g] : e["local_grants"].items())
          if (g.is_object()) out.push_back(&g);
    }
  };
  for (const char* key : {"users", "roles"})
    if (doc.contains(key)) add_map(doc[key]);
  if (IsCdb(doc) && doc["cdb"].contains("pdbs") && doc["cdb"]["pdbs"].is_object())
    for (auto& [pname, pdb] : doc["cdb"]["pdbs"].items())
      for (const char* key : {"users", "roles"})
        if (pdb.is_object() && pdb.contains(key)) add_map(pdb[key]);
  return out;
}

// Adds one granted name to the holdings. The name may be the shorthand for all privileges, a
// predefined role, a role from the document or, failing these, a system privilege. `admin` says
// whether this particular grant carries the admin option.
void Expand(json& doc, const Session& s, const std::string& name, bool admin, Holdings* h,
            int depth) {
  if (depth > 32) return;  // a cycle of roles granted to roles
  if (name == "ALL PRIVILEGES") {
    // The admin flag is not recorded on this path. The holder can still pass privileges and roles
    // on, because the inserted set contains GRANT ANY PRIVILEGE and GRANT ANY ROLE, which MayGrant
    // accepts.
    for (const std::string& p : SystemPrivileges())
      if (!Administrative(p)) h->privileges.insert(p);
    return;
  }
  auto pre = PredefinedContents().find(name);
  // A predefined name wins, so the document is not searched for a role of the same name.
  json* made = pre == PredefinedContents().end() ? FindRole(doc, s, name) : nullptr;
  if (pre == PredefinedContents().end() && !made) {
    // What is no role is taken as a privilege without comparing it with SystemPrivileges. A role
    // name left behind in a list would end up here too, which is why DropRole clears it from every
    // holder.
    h->privileges.insert(name);
    if (admin) h->admin.insert(name);
    return;
  }
  // Recorded before the test for an expanded role, so a role reached first without the option and
  // later with it still ends up with it.
  if (admin) h->admin.insert(name);
  // This also ends cycles. With A granted to B and B granted to A, expansion enters A, then B,
  // then A again, where the insert fails and the recursion returns.
  if (!h->roles.insert(name).second) return;  // already expanded
  if (made) {
    // Whether the contents are held with the admin option depends on the role's own admin list,
    // not on how the role itself was granted.
    GrantLists g = ListsOf(*made);
    for (const std::string& p : g.granted) Expand(doc, s, p, g.admin.count(p) > 0, h, depth + 1);
    return;
  }
  for (const std::string& p : pre->second.privileges) {
    h->privileges.insert(p);
    if (pre->second.admin) h->admin.insert(p);
  }
  for (const std::string& r : pre->second.roles) Expand(doc, s, r, pre->second.admin, h, depth + 1);
}

const char kGrantAnyObject[] = "GRANT ANY OBJECT PRIVILEGE";

// Puts the name in single quotes between the two texts, the form these messages share.
OraError Quoted(int code, const std::string& before, const std::string& name,
                const std::string& after) {
  return Ora(code, before + "'" + name + "'" + after);
}

OraError ErrPrivileges() { return Ora(1031, "insufficient privileges"); }

OraError ErrAdminOption(const std::string& role) {
  return Quoted(1932, "ADMIN option not granted for role ", role, "");
}

// The fixed views whose SELECT may be granted, by the name written after ON.
std::optional<std::string> FixedView(const Session& s, const std::string& written, OraError* err) {
  // Returns the full name under which grants are stored, such as SYS.V_$SESSION. HoldingsOf builds
  // its object strings from that stored name and MayReadDictionary compares them literally, so the
  // spelling must stay the same in all three places.
  std::string schema, name = written;
  if (size_t dot = written.find('.'); dot != std::string::npos) {
    schema = written.substr(0, dot);
    name = written.substr(dot + 1);
  }
  // Tested before the schema, so V$SESSION gives ORA-02030 with any schema in front or none,
  // instead of falling through to ORA-00942.
  if (name == "V$SESSION" || name == "GV$SESSION") {
    *err = Ora(2030, "can only select from fixed tables/views");
    return std::nullopt;
  }
  if (schema.empty()) schema = s.user;  // an unqualified name is the grantor's own object
  // A bare V_$SESSION therefore resolves for user SYS only. For user HR it becomes HR's own
  // object, which is not found.
  if (schema == "SYS" && (name == "V_$SESSION" || name == "GV_$SESSION")) return "SYS." + name;
  *err = Ora(942, "table or view does not exist");
  return std::nullopt;
}

// Grants or revokes SELECT on one fixed view. The object, the privileges, the grantor's right and
// the grantees are checked in that order, which decides the error reported when several are wrong.
OraError ApplyObjectGrant(json& doc, const Session& s, const GrantStatement& g) {
  OraError err;
  std::optional<std::string> object = FixedView(s, *g.object, &err);
  if (!object) return err;
  for (const std::string& p : g.what)
    if (p != "SELECT") return Ora(2030, "can only select from fixed tables/views");
  // A revoke without this right is not refused at once; the check of the grantor below decides it.
  const bool any = s.sysdba || s.user == "SYS" || SessionHas(doc, s, kGrantAnyObject);
  if (g.grant && !any) return ErrPrivileges();
  // Only FindUser is asked, so a role as grantee of an object privilege gives ORA-01917.
  for (const std::string& u : g.grantees)
    if (!FindUser(doc, s, u)) return Quoted(1917, "user or role ", u, " does not exist");
  // Compares privilege and object but not the grantor, so one user has at most one such grant
  // added per view.
  auto same = [&](const json& e) {
    return e.is_object() && e.value("privilege", "") == "SELECT" &&
           e.value("object", "") == *object;
  };
  if (!g.grant) {
    for (const std::string& u : g.grantees) {
      const json& list = (*FindUser(doc, s, u))["object_privileges"];
      // Each grantee must have a matching grant that this session may take back. With the wider
      // right any grantor will do; otherwise the entry must name the session's user. One grantee
      // without such a grant fails the whole statement before the loop that writes.
      bool mine = false;
      if (list.is_array())
        for (const json& e : list)
          if (same(e) && (any || e.value("grantor", "") == s.user)) mine = true;
      if (!mine) return Ora(1927, "cannot REVOKE privileges you did not grant");
    }
  }
  for (const std::string& u : g.grantees) {
    json& list = (*FindUser(doc, s, u))["object_privileges"];
    if (!list.is_array()) list = json::array();
    // Repeating a grant adds nothing, because the entry found first is kept as it is.
    if (g.grant) {
      if (std::none_of(list.begin(), list.end(), same))
        list.push_back({{"privilege", "SELECT"}, {"object", *object}, {"grantor", "SYS"}});
    } else {
      for (auto it = list.begin(); it != list.end();)
        it = same(*it) ? list.erase(it) : std::next(it);
    }
  }
  return {};
}

// Whether the session may grant (or revoke) `what`.
OraError MayGrant(json& doc, const Session& s, const Holdings& h, const std::string& what,
                  bool grant) {
  // Comes first because a SYSDBA session does not depend on what its user entry holds.
  if (s.sysdba) return {};
  if (IsRole(doc, s, what)) {
    json* made = FindRole(doc, s, what);
    // `made` is null for a predefined role, which has no creator, so only the later rules can
    // allow it.
    if (made && made->value("created_by", "") == s.user) return {};
    if (h.privileges.count("GRANT ANY ROLE")) return {};
    // The admin set includes options that come through another role, which is enough for granting
    // but not for revoking. If role A holds B with the admin option, a user who has only A may
    // grant B but gets ORA-01932 on revoking it.
    if (grant && h.admin.count(what)) return {};
    if (!grant) {  // revoking needs the role granted directly WITH ADMIN OPTION
      json* me = FindUser(doc, s, s.user);
      if (me && HeldLists(doc, s, s.user, *me).admin.count(what)) return {};
    }
    return ErrAdminOption(what);
  }
  // System privileges follow one rule in both directions, and here an admin option gained through
  // a role counts for a revoke as well.
  if (h.admin.count(what) || h.privileges.count("GRANT ANY PRIVILEGE")) return {};
  return ErrPrivileges();
}

// Searches entries in the document only. A role known just from PredefinedContents is not found,
// and ApplyGrant answers with ORA-01917.
json* FindGrantee(json& doc, const Session& s, const std::string& name) {
  if (json* u = FindUser(doc, s, name)) return u;
  return FindRole(doc, s, name);
}

const char* YesNo(bool b) { return b ? "YES" : "NO"; }

}  // namespace

// Derived from the contents map, so a role added there is known here without a second list to
// maintain.
const std::set<std::string>& PredefinedRoles() {
  static const std::set<std::string> kRoles = [] {
    std::set<std::string> out;
    for (const auto& [name, contents] : PredefinedContents()) out.insert(name);
    return out;
  }();
  return kRoles;
}

const std::set<std::string>& SystemPrivileges() {
  // One list serves several uses: names for GRANT, the contents of DBA, the expansion of ALL
  // PRIVILEGES and what SESSION_PRIVS shows for SYSDBA. A name added here reaches all of them
  // unless Administrative excludes it.
  static const std::set<std::string> kPrivs = {"CREATE SESSION",
                                               "ALTER SESSION",
                                               "RESTRICTED SESSION",
                                               "CREATE TABLE",
                                               "CREATE ANY TABLE",
                                               "DROP ANY TABLE",
                                               "SELECT ANY TABLE",
                                               "INSERT ANY TABLE",
                                               "UPDATE ANY TABLE",
                                               "DELETE ANY TABLE",
                                               "CREATE VIEW",
                                               "CREATE SEQUENCE",
                                               "CREATE PROCEDURE",
                                               "CREATE TRIGGER",
                                               "CREATE SYNONYM",
                                               "CREATE ROLE",
                                               "DROP ANY ROLE",
                                               "CREATE USER",
                                               "ALTER USER",
                                               "DROP USER",
                                               "BECOME USER",
                                               "ALTER SYSTEM",
                                               "ALTER DATABASE",
                                               "SET CONTAINER",
                                               "GRANT ANY ROLE",
                                               "GRANT ANY PRIVILEGE",
                                               "GRANT ANY OBJECT PRIVILEGE",
                                               "SELECT ANY DICTIONARY",
                                               "UNLIMITED TABLESPACE",
                                               "SYSDBA",
                                               "SYSOPER",
                                               "SYSASM",
                                               "ALL PRIVILEGES"};
  return kPrivs;
}

json* FindUser(json& doc, const Session& s, const std::string& name) {
  return Lookup(doc, s.con_id, "users", name);
}

json* FindRole(json& doc, const Session& s, const std::string& name) {
  return Lookup(doc, s.con_id, "roles", name);
}

bool IsRole(json& doc, const Session& s, const std::string& name) {
  return PredefinedRoles().count(name) > 0 || FindRole(doc, s, name) != nullptr;
}

// An unknown user gets empty holdings rather than an error, so checks built on this simply find
// nothing held.
Holdings HoldingsOf(json& doc, const Session& s, const std::string& user) {
  Holdings h;
  json* u = FindUser(doc, s, user);
  if (!u) return h;
  GrantLists g = HeldLists(doc, s, user, *u);
  for (const std::string& p : g.granted) {
    // With this flag a role adds neither itself nor its contents, which leaves privileges granted
    // by name. ALL PRIVILEGES is no role and still expands. The flag applies to the session's own
    // user; others are resolved in full.
    if (s.direct_grants_only && user == s.user && IsRole(doc, s, p)) continue;
    Expand(doc, s, p, g.admin.count(p) > 0, &h, 0);
  }
  // Each object grant becomes one string such as "SELECT ON SYS.V_$SESSION". The value is a copy
  // kept alive by the const reference, and a missing key gives null, which the array test skips.
  const json& objects = u->value("object_privileges", json());
  if (objects.is_array())
    for (const json& e : objects)
      if (e.is_object())
        h.objects.insert(e.value("privilege", "") + " ON " + e.value("object", ""));
  return h;
}

// Resolves the holdings anew on each call, so a grant or revoke made a moment ago counts at once.
// Use HoldingsOf directly when several names are to be tested against one state.
bool SessionHas(json& doc, const Session& s, const std::string& priv) {
  return s.sysdba || HoldingsOf(doc, s, s.user).privileges.count(priv) > 0;
}

bool MayReadDictionary(json& doc, const Session& s, const std::string& view) {
  if (s.sysdba) return true;
  Holdings h = HoldingsOf(doc, s, s.user);
  // Either of these opens all dictionary views. An object grant, tested after it, opens only the
  // one view it names.
  if (h.privileges.count("SELECT ANY DICTIONARY") || h.roles.count("SELECT_CATALOG_ROLE"))
    return true;
  // Both spellings lead to the same grant, since it is stored under the name with the underscore.
  // A grant on V_$SESSION does not open GV$SESSION, which is tested separately.
  if (view == "V$SESSION" || view == "V_$SESSION")
    return h.objects.count("SELECT ON SYS.V_$SESSION") > 0;
  if (view == "GV$SESSION" || view == "GV_$SESSION")
    return h.objects.count("SELECT ON SYS.GV_$SESSION") > 0;
  return false;
}

OraError ApplyGrant(json& doc, const Session& s, const GrantStatement& g) {
  // The container clause is checked before the split, so object grants are held to it too.
  if (OraError e = CheckClause(doc, s, g.container)) return e;
  if (g.object) return ApplyObjectGrant(doc, s, g);
  // Taken once, before any change, so all names in the statement are judged by what the grantor
  // held at its start.
  const Holdings h = HoldingsOf(doc, s, s.user);
  for (const std::string& what : g.what)
    if (OraError e = MayGrant(doc, s, h, what, g.grant)) return e;
  // Checked in full before anything changes: a statement succeeds or changes nothing.
  for (const std::string& name : g.grantees) {
    json* e = FindGrantee(doc, s, name);
    if (!e) return Quoted(1917, "user or role ", name, " does not exist");
    if (g.grant) continue;
    // A revoke looks in the same list that a grant with this clause would write. For a common
    // user, a privilege held only through the common list is reported as not granted unless the
    // clause is kAll.
    const json& lists = TargetLists(doc, s, name, *e, g.container);
    for (const std::string& what : g.what) {
      if (ListHas(lists.value("privileges", json()), what)) continue;
      if (IsRole(doc, s, what))
        return Ora(1951, "ROLE '" + what + "' not granted to '" + name + "'");
      return Quoted(1952, "system privileges not granted to ", name, "");
    }
  }
  for (const std::string& name : g.grantees) {
    // The lookup cannot be null here: the first loop found every grantee, and the writes change
    // lists without removing entries.
    json& e = TargetLists(doc, s, name, *FindGrantee(doc, s, name), g.container);
    for (const std::string& what : g.what) {
      if (g.grant) {
        ListAdd(e["privileges"], what);
        // Granting again without the option leaves an earlier admin option in place, because
        // nothing removes it here.
        if (g.admin_option) ListAdd(e["admin"], what);
      } else {
        ListRemove(e["privileges"], what);
        // The option goes together with the grant. Left behind, it would still satisfy the direct
        // check in MayGrant, and a later plain grant would bring it back.
        if (e.contains("admin")) ListRemove(e["admin"], what);
      }
    }
  }
  return {};
}

OraError CreateRole(json& doc, const Session& s, const std::string& name) {
  if (!SessionHas(doc, s, "CREATE ROLE")) return ErrPrivileges();
  if (OraError e = CheckCreateName(doc, s, name, ContainerClause::kNone)) return e;
  // Users and roles share one set of names, predefined roles included.
  if (FindUser(doc, s, name) || IsRole(doc, s, name))
    return Quoted(1921, "role name ", name, " conflicts with another user or role name");
  // `created_by` is what later lets the creator grant and revoke the role in MayGrant, even
  // without an admin option.
  RolesOf(doc, s.con_id)[name] = {
      {"privileges", json::array()}, {"admin", json::array()}, {"created_by", s.user}};
  // The creator holds the new role WITH ADMIN OPTION.
  if (json* me = FindUser(doc, s, s.user)) {
    // In the root the grant goes to the creator's own lists. Elsewhere a common user gets it among
    // the local grants of this container, and a local user in its own entry.
    json& lists =
        TargetLists(doc, s, s.user, *me,
                    s.con_id == kRootConId ? ContainerClause::kAll : ContainerClause::kCurrent);
    ListAdd(lists["privileges"], name);
    ListAdd(lists["admin"], name);
  }
  return {};
}

OraError DropRole(json& doc, const Session& s, const std::string& name) {
  if (PredefinedRoles().count(name)) return ErrPrivileges();
  if (!FindRole(doc, s, name)) return Quoted(1919, "role ", name, " does not exist");
  // The admin option may come through another role here, since the expanded holdings are used.
  if (!SessionHas(doc, s, "DROP ANY ROLE") && !HoldingsOf(doc, s, s.user).admin.count(name))
    return ErrPrivileges();
  json& local = RolesOf(doc, s.con_id);  // the current container's roles, else the common ones
  (local.contains(name) ? local : doc["roles"]).erase(name);
  // Clears the name from users, roles and local grants. Otherwise Expand would read it as a system
  // privilege, and a new role of the same name would be held by the former holders.
  for (json* e : AllGrantHolders(doc)) {
    if (e->contains("privileges")) ListRemove((*e)["privileges"], name);
    if (e->contains("admin")) ListRemove((*e)["admin"], name);
  }
  return {};
}

bool PrivilegeView(json& doc, const Session& s, const std::string& view,
                   std::vector<Column>* columns, std::vector<std::vector<Value>>* rows,
                   OraError* err) {
  auto text = [](const std::string& v) { return Value::Text(v); };
  const bool dba_view = view == "DBA_SYS_PRIVS" || view == "DBA_ROLE_PRIVS" || view == "DBA_ROLES";
  if (view != "SESSION_PRIVS" && view != "SESSION_ROLES" && view != "USER_SYS_PRIVS" &&
      view != "USER_ROLE_PRIVS" && !dba_view)
    return false;
  // True with an error set means the view is known but closed to this reader; false leaves the
  // name to the caller.
  if (dba_view && !MayReadDictionary(doc, s, view)) {
    *err = Ora(942, "table or view does not exist");
    return true;
  }
  if (view == "SESSION_PRIVS" || view == "SESSION_ROLES") {
    const bool privs = view == "SESSION_PRIVS";
    *columns = {
        {privs ? "PRIVILEGE" : "ROLE", false, static_cast<std::uint16_t>(privs ? 40 : 128)}};
    Holdings h = HoldingsOf(doc, s, s.user);
    // A SYSDBA session passes privilege checks without grants, so the set is filled in here to
    // make the view agree with that.
    if (privs && s.sysdba)
      for (const std::string& p : SystemPrivileges())
        if (!Administrative(p)) h.privileges.insert(p);
    // Both sources are ordered sets, so rows come out sorted by name and without duplicates.
    for (const std::string& p : privs ? h.privileges : h.roles) rows->push_back({text(p)});
    return true;
  }
  // Direct grants of one grantee: (grantee, granted, admin option, a role).
  struct Grant {
    std::string grantee, what;
    // `common` has a default because the rows for predefined roles are built with four values.
    bool admin, role, common = false;
  };
  std::vector<Grant> grants;
  auto add_entry = [&](const std::string& grantee, const json& e) {
    const bool common = CommonUser(doc, s.con_id, grantee);
    // The entry's own lists come first and the local grants second. Comparing addresses tells them
    // apart: only a grant from the common user's own lists is shown as COMMON, while one made in
    // the container is not.
    for (const json* from : {&e, &LocalGrants(doc, s, grantee, e)}) {
      GrantLists g = ListsOf(*from);
      for (const std::string& w : g.granted)
        grants.push_back(
            {grantee, w, g.admin.count(w) > 0, IsRole(doc, s, w), common && from == &e});
    }
  };
  const bool user_view = view == "USER_SYS_PRIVS" || view == "USER_ROLE_PRIVS";
  if (user_view) {
    if (json* me = FindUser(doc, s, s.user)) add_entry(s.user, *me);
  } else {
    // Contents of predefined roles live in code, not in the document, so they are added here to
    // appear beside the stored grants.
    for (const auto& [name, contents] : PredefinedContents()) {
      for (const std::string& p : contents.privileges)
        grants.push_back({name, p, contents.admin, false});
      for (const std::string& r : contents.roles) grants.push_back({name, r, contents.admin, true});
    }
    std::vector<json*> maps = {&doc["users"], doc.contains("roles") ? &doc["roles"] : nullptr};
    // In a pluggable database the common entries are listed first, followed by the container's
    // own.
    if (IsCdb(doc) && s.con_id > kRootConId) {
      maps.push_back(&UsersOf(doc, s.con_id));
      maps.push_back(&RolesOf(doc, s.con_id));
    }
    for (json* map : maps) {
      if (!map || !map->is_object()) continue;
      for (auto& [name, e] : map->items())
        if (e.is_object()) add_entry(name, e);
    }
  }
  if (view == "DBA_ROLES") {
    *columns = {{"ROLE", false, 128},
                {"PASSWORD_REQUIRED", false, 8},
                {"AUTHENTICATION_TYPE", false, 11},
                {"COMMON", false, 3},
                {"ORACLE_MAINTAINED", false, 1}};
    std::set<std::string> made;
    if (doc.contains("roles") && doc["roles"].is_object())
      for (auto& [name, e] : doc["roles"].items()) made.insert(name);
    // Predefined roles come first and are marked Y as maintained; the roles from the document
    // follow with N.
    for (const std::string& r : PredefinedRoles())
      if (r != "PUBLIC")
        rows->push_back({text(r), text("NO"), text("NONE"), text("NO"), text("Y")});
    for (const std::string& r : made)
      rows->push_back({text(r), text("NO"), text("NONE"), text("NO"), text("N")});
    return true;
  }
  const bool role_view = view == "USER_ROLE_PRIVS" || view == "DBA_ROLE_PRIVS";
  if (role_view) {
    *columns = {{user_view ? "USERNAME" : "GRANTEE", false, 128},
                {"GRANTED_ROLE", false, 128},
                {"ADMIN_OPTION", false, 3},
                {"DEFAULT_ROLE", false, 3},
                {"COMMON", false, 3}};
  } else {
    *columns = {{user_view ? "USERNAME" : "GRANTEE", false, 128},
                {"PRIVILEGE", false, 40},
                {"ADMIN_OPTION", false, 3},
                {"COMMON", false, 3}};
  }
  for (const Grant& g : grants) {
    // The grants were gathered for both kinds of view, and this keeps only the kind asked for.
    if (g.role != role_view) continue;
    std::vector<Value> row = {text(g.grantee), text(g.what), text(YesNo(g.admin))};
    // DEFAULT_ROLE stands between ADMIN_OPTION and COMMON, so it has to be pushed at this point to
    // match the column order.
    if (role_view) row.push_back(text("YES"));
    row.push_back(text(YesNo(g.common)));
    rows->push_back(std::move(row));
  }
  return true;
}

}  // namespace standin
