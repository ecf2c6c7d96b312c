// Client identifiers and the unified audit trail as the stand-in models them (README.md, "Client
// identifiers and audit records").
//
// Internal to the stand-in; like engine.h every function works on the document it is given and
// nothing throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/standin/engine.h"

namespace standin {

// The session's client identifier as the database holds it (its `sessions` row), or "".
std::string ClientIdentifier(const nlohmann::json& doc, const Session& s);
// DBMS_SESSION.SET_IDENTIFIER on the server: sets (or, empty, clears) the row's identifier.
void SetClientIdentifier(nlohmann::json& doc, const Session& s, const std::string& id);

// Adds a record of `sql` (run by `s`, ending with `error`) to the unified audit trail when the
// state enables it and the statement is an audited action (CREATE USER, ALTER USER, DROP USER,
// GRANT, REVOKE).
void AuditStatement(nlohmann::json& doc, const Session& s, std::string_view sql,
                    const OraError& error);

// UNIFIED_AUDIT_TRAIL. Returns false when `view` is not it; else fills `columns` and `rows`, or
// `*err` (ORA-00942 for a reader that may not see it).
bool AuditView(nlohmann::json& doc, const Session& s, const std::string& view,
               std::vector<Column>* columns, std::vector<std::vector<Value>>* rows, OraError* err);

}  // namespace standin
