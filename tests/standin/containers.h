// The containers of a multitenant database (the state key "cdb"; see README.md,
// "Containers"): which container a connection lands in, where a container's users and roles
// live, the naming rules of common and local names, and which session rows a session may see
// and kill. Without "cdb" the database is a non-CDB: every function here then answers as for
// one (container 0, no checks).
//
// Internal to the stand-in; works on the document it is given and never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/standin/engine.h"

namespace standin {

constexpr int kRootConId = 1;
constexpr char kRootName[] = "CDB$ROOT";

bool IsCdb(const nlohmann::json& doc);
// The name of container `con_id`: "CDB$ROOT", a PDB's name, or (con_id 0, a non-CDB) the
// database's name.
std::string ContainerName(const nlohmann::json& doc, int con_id);
// The CON_ID of the container called `name` (case-insensitive), or nullopt.
std::optional<int> ContainerId(const nlohmann::json& doc, const std::string& name);

// The container a connection through `connect` lands in (0 in a non-CDB); ORA-12514 for a
// service that names no container.
OraError ResolveContainer(const nlohmann::json& doc, const std::string& connect, int* con_id);

// The users (or roles) map that holds the names created in container `con_id`: the top-level
// "users" ("roles") for the root and a non-CDB, a PDB's own map for a PDB.
nlohmann::json& UsersOf(nlohmann::json& doc, int con_id);
nlohmann::json& RolesOf(nlohmann::json& doc, int con_id);

// Whether `name` is a common name (begins with COMMON_USER_PREFIX) and whether the user entry
// `user` found from container `con_id` is a common user (one of the top-level "users" of a CDB).
bool CommonName(const nlohmann::json& doc, const std::string& name);
bool CommonUser(nlohmann::json& doc, int con_id, const std::string& name);

// The CONTAINER clause of a statement: none, ALL or CURRENT.
enum class ContainerClause { kNone, kAll, kCurrent };

// The naming rules of CREATE USER / CREATE ROLE in the session's container.
OraError CheckCreateName(const nlohmann::json& doc, const Session& s, const std::string& name,
                         ContainerClause clause);
// ORA-65117 for a clause in a non-CDB, ORA-65050 for CONTAINER = ALL outside the root.
OraError CheckClause(const nlohmann::json& doc, const Session& s, ContainerClause clause);

// Whether session row `row` is one that `reader` may see in v$session / gv$session (and kill).
bool RowVisible(nlohmann::json& doc, const Session& reader, const nlohmann::json& row);
// The CON_ID of a session row.
int RowContainer(const nlohmann::json& doc, const nlohmann::json& row);

// ALTER USER u SET CONTAINER_DATA = ALL | DEFAULT | (list) CONTAINER = CURRENT, parsed.
struct ContainerDataChange {
  std::string user;
  bool all = false, reset = false;
  std::vector<std::string> containers;
};
OraError SetContainerData(nlohmann::json& doc, const Session& s, const ContainerDataChange& c);
// dba_container_data's columns and rows.
void ContainerDataView(nlohmann::json& doc, std::vector<Column>* columns,
                       std::vector<std::vector<Value>>* rows);

// The database role ("database_role", PRIMARY by default) and open mode ("open_mode"; READ ONLY
// WITH APPLY by default on a physical standby, else READ WRITE).
std::string DatabaseRole(const nlohmann::json& doc);
std::string OpenMode(const nlohmann::json& doc);
// Whether the database is open read-only, so that DDL and DML get ORA-16000.
bool ReadOnlyDatabase(const nlohmann::json& doc);
// v$database's columns and its one row.
void DatabaseView(const nlohmann::json& doc, std::vector<Column>* columns,
                  std::vector<std::vector<Value>>* rows);

}  // namespace standin
