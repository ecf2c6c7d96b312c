/*
 * Answers questions about containers from the "cdb" object of the state document: where a connect
 * string lands, which user and role maps belong to a container, which names may be created there
 * and which session rows a reader sees. Container id 0 stands for a non-CDB, 1 for the root and
 * higher ids for PDBs. Names and ids are translated through the same "pdbs" object, so a PDB needs
 * both its key and an integer "con_id" to be found. UsersOf and RolesOf return references that
 * callers write through. The database role and open mode are read from top-level keys and do not
 * depend on containers.
 */
#include "tests/standin/containers.h"

#include <algorithm>
#include <cctype>

namespace standin {

using nlohmann::json;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives a shared null value when there is no usable "cdb" object. Calling value() on that null
// would throw, so code that reads settings through it has to test IsCdb first.
const json& Cdb(const json& doc) {
  static const json kNone;
  auto it = doc.find("cdb");
  return it != doc.end() && it->is_object() ? *it : kNone;
}

// The PDB entry of container `con_id`, or null.
json* Pdb(json& doc, int con_id) {
  // Leaving here for a non-CDB also keeps the next line, whose operator[] creates missing keys,
  // from turning the document into a CDB.
  if (!IsCdb(doc) || con_id <= kRootConId) return nullptr;
  json& pdbs = doc["cdb"]["pdbs"];
  if (!pdbs.is_object()) return nullptr;
  for (auto& [name, p] : pdbs.items())
    if (p.is_object() && p.value("con_id", -1) == con_id) return &p;
  return nullptr;
}

// A missing setting gives C##, while an explicitly empty one stays empty and switches the naming
// rules off in CheckCreateName.
std::string Prefix(const json& doc) {
  const json& p = Cdb(doc).value("common_user_prefix", json());
  return p.is_string() ? Upper(p.get<std::string>()) : "C##";
}

// The service name of a connect identifier: Easy Connect's part after the host, or a
// descriptor's SERVICE_NAME; "" when it has none (a TNS alias).
std::string ServiceOf(const std::string& connect) {
  const std::string up = Upper(connect);
  if (size_t at = up.find("SERVICE_NAME"); at != std::string::npos) {
    size_t eq = up.find('=', at);
    if (eq == std::string::npos) return "";
    size_t end = up.find(')', eq);
    std::string v = up.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    v.erase(std::remove_if(v.begin(), v.end(), [](unsigned char c) { return std::isspace(c); }),
            v.end());
    return v;
  }
  // Parameters after the question mark go first, so that a slash inside them is not taken for the
  // one before the service.
  std::string rest = up.substr(0, up.find('?'));
  for (const char* scheme : {"TCPS://", "TCP://", "//"})
    if (rest.rfind(scheme, 0) == 0) rest = rest.substr(std::string(scheme).size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return "";
  rest = rest.substr(slash + 1);
  return rest.substr(0, rest.find_first_of(":/"));
}

}  // namespace

bool IsCdb(const json& doc) { return Cdb(doc).is_object(); }

std::string ContainerName(const json& doc, int con_id) {
  if (!IsCdb(doc)) {
    const json& n = doc.value("db_name", json());
    return n.is_string() ? n.get<std::string>() : "ORCL";
  }
  if (con_id == kRootConId) return kRootName;
  const json& pdbs = Cdb(doc).value("pdbs", json());
  if (pdbs.is_object())
    for (auto& [name, p] : pdbs.items())
      if (p.is_object() && p.value("con_id", -1) == con_id) return name;
  return "";
}

std::optional<int> ContainerId(const json& doc, const std::string& name) {
  if (!IsCdb(doc)) return std::nullopt;
  const std::string up = Upper(name);
  if (up == kRootName) return kRootConId;
  const json& pdbs = Cdb(doc).value("pdbs", json());
  if (pdbs.is_object())
    for (auto& [n, p] : pdbs.items())
      if (Upper(n) == up && p.is_object() && p.value("con_id", json()).is_number_integer())
        return p["con_id"].get<int>();
  return std::nullopt;
}

OraError ResolveContainer(const json& doc, const std::string& connect, int* con_id) {
  *con_id = 0;
  if (!IsCdb(doc)) return {};
  const json& cdb = Cdb(doc);
  std::string service;
  const json& services = cdb.value("services", json());
  // An entry in "services" wins over parsing the connect string. Its key must equal the string as
  // written, case included.
  if (services.is_object() && services.value(connect, json()).is_string())
    service = services[connect].get<std::string>();
  else
    service = ServiceOf(connect);
  // A connect string without a service, or with the CDB's own name, lands in the root.
  if (service.empty() || Upper(service) == Upper(cdb.value("name", std::string(kRootName)))) {
    *con_id = kRootConId;
    return {};
  }
  std::optional<int> id = ContainerId(doc, service);
  if (!id)
    return Ora(12514,
               "TNS:listener does not currently know of service requested in connect descriptor");
  *con_id = *id;
  return {};
}

// An id without a PDB entry also falls back to the top-level map. A PDB's map is created on first
// use, so the reference can be written to at once.
json& UsersOf(json& doc, int con_id) {
  json* pdb = Pdb(doc, con_id);
  if (!pdb) return doc["users"];
  json& users = (*pdb)["users"];
  if (!users.is_object()) users = json::object();
  return users;
}

json& RolesOf(json& doc, int con_id) {
  json* pdb = Pdb(doc, con_id);
  json& roles = pdb ? (*pdb)["roles"] : doc["roles"];
  if (!roles.is_object()) roles = json::object();
  return roles;
}

bool CommonName(const json& doc, const std::string& name) {
  const std::string prefix = Prefix(doc);
  return !prefix.empty() && Upper(name).rfind(prefix, 0) == 0;
}

bool CommonUser(json& doc, int con_id, const std::string& name) {
  if (!IsCdb(doc)) return false;
  json* pdb = Pdb(doc, con_id);
  // A user in the PDB's own map is local even when the root has one of the same name.
  if (pdb && (*pdb)["users"].is_object() && (*pdb)["users"].contains(name)) return false;
  return doc["users"].is_object() && doc["users"].contains(name);
}

OraError CheckClause(const json& doc, const Session& s, ContainerClause clause) {
  if (clause == ContainerClause::kNone) return {};
  if (!IsCdb(doc))
    return Ora(65117,
               "CONTAINER clause may only be specified when connected to a container "
               "database");
  if (clause == ContainerClause::kAll && s.con_id != kRootConId)
    return Ora(65050, "Common DDLs only allowed in CDB$ROOT");
  return {};
}

OraError CheckCreateName(const json& doc, const Session& s, const std::string& name,
                         ContainerClause clause) {
  if (OraError e = CheckClause(doc, s, clause)) return e;
  // IsCdb has to be tested first, since Prefix reads through Cdb and would throw on its null
  // value.
  if (!IsCdb(doc) || Prefix(doc).empty()) return {};
  if (s.con_id == kRootConId) {
    // In the root a missing clause is accepted like ALL; just an explicit CURRENT is refused.
    if (clause == ContainerClause::kCurrent)
      return Ora(65049, "creation of local user or role is not allowed in CDB$ROOT");
    if (!CommonName(doc, name)) return Ora(65096, "invalid common user or role name");
    return {};
  }
  if (CommonName(doc, name)) return Ora(65094, "invalid local user or role name");
  return {};
}

int RowContainer(const json& doc, const json& row) {
  const json& c = row.value("con_id", json());
  if (c.is_number_integer()) return c.get<int>();
  // A row without a container of its own belongs to the root, or to container 0 in a non-CDB.
  return IsCdb(doc) ? kRootConId : 0;
}

bool RowVisible(json& doc, const Session& reader, const json& row) {
  if (!IsCdb(doc)) return true;
  const int c = RowContainer(doc, row);
  if (reader.con_id != kRootConId) return c == reader.con_id;
  if (c == 0 || c == kRootConId || reader.sysdba) return true;
  // From here on the reader is an ordinary user in the root looking at a PDB's row, and the user's
  // CONTAINER_DATA attribute decides.
  const json& user = doc["users"].value(reader.user, json());
  if (!user.is_object()) return false;
  const json& data = user.value("container_data", json());
  if (data == "ALL") return true;
  if (!data.is_array()) return false;
  const std::string name = ContainerName(doc, c);
  return std::any_of(data.begin(), data.end(), [&](const json& e) {
    return e.is_string() && Upper(e.get<std::string>()) == Upper(name);
  });
}

OraError SetContainerData(json& doc, const Session& s, const ContainerDataChange& c) {
  if (!IsCdb(doc))
    return Ora(65117,
               "CONTAINER clause may only be specified when connected to a container "
               "database");
  if (s.con_id != kRootConId)
    return Ora(65056, "CONTAINER_DATA attribute is not used in a pluggable database.");
  json* user =
      doc["users"].is_object() && doc["users"].contains(c.user) ? &doc["users"][c.user] : nullptr;
  if (!user) return Ora(1918, "user '" + c.user + "' does not exist");
  // The list is checked completely before the user entry is touched, so a refused statement leaves
  // the old attribute in place.
  json list = json::array();
  bool root = false;
  for (const std::string& name : c.containers) {
    std::optional<int> id = ContainerId(doc, name);
    if (!id) return Ora(65015, "missing or invalid container name");
    if (*id == kRootConId) root = true;
    // Stores the name as the state spells it, whatever case the statement used.
    list.push_back(ContainerName(doc, *id));
  }
  if (!c.all && !c.reset && !root)
    return Ora(65057, "CONTAINER_DATA attribute must include the current container");
  if (c.reset)
    user->erase("container_data");
  else
    (*user)["container_data"] = c.all ? json("ALL") : list;
  return {};
}

void ContainerDataView(json& doc, std::vector<Column>* columns,
                       std::vector<std::vector<Value>>* rows) {
  *columns = {{"USERNAME", false, 128},     {"DEFAULT_ATTR", false, 1},
              {"OWNER", false, 128},        {"OBJECT_NAME", false, 128},
              {"ALL_CONTAINERS", false, 1}, {"CONTAINER_NAME", false, 128}};
  if (!doc["users"].is_object()) return;
  for (auto& [name, u] : doc["users"].items()) {
    if (!u.is_object() || !u.contains("container_data")) continue;
    const json& data = u["container_data"];
    // ALL gives a single row without a container name. A list gives one row per container, so a
    // user with two containers takes up two rows.
    if (data == "ALL") {
      rows->push_back({Value::Text(name), Value::Text("Y"), Value::Null(), Value::Null(),
                       Value::Text("Y"), Value::Null()});
    } else if (data.is_array()) {
      for (const json& c : data)
        if (c.is_string())
          rows->push_back({Value::Text(name), Value::Text("Y"), Value::Null(), Value::Null(),
                           Value::Text("N"), Value::Text(c.get<std::string>())});
    }
  }
}

std::string DatabaseRole(const json& doc) {
  const json& r = doc.value("database_role", json());
  return r.is_string() ? r.get<std::string>() : "PRIMARY";
}

std::string OpenMode(const json& doc) {
  const json& m = doc.value("open_mode", json());
  if (m.is_string()) return m.get<std::string>();
  return DatabaseRole(doc) == "PHYSICAL STANDBY" ? "READ ONLY WITH APPLY" : "READ WRITE";
}

// A prefix test, so that READ ONLY WITH APPLY counts as read-only as well.
bool ReadOnlyDatabase(const json& doc) { return OpenMode(doc).rfind("READ ONLY", 0) == 0; }

void DatabaseView(const json& doc, std::vector<Column>* columns,
                  std::vector<std::vector<Value>>* rows) {
  *columns = {{"NAME", false, 9},
              {"DATABASE_ROLE", false, 16},
              {"OPEN_MODE", false, 20},
              {"CDB", false, 3},
              {"CON_ID", true, 22}};
  const std::string name =
      IsCdb(doc) ? Upper(Cdb(doc).value("name", std::string())) : ContainerName(doc, 0);
  rows->push_back({Value::Text(name), Value::Text(DatabaseRole(doc)), Value::Text(OpenMode(doc)),
                   Value::Text(IsCdb(doc) ? "YES" : "NO"), Value::Int(0)});
}

}  // namespace standin
