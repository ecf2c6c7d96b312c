// The stand-in's small Oracle: logins and the SQL it understands, applied to a loaded state
// document (see state.h and README.md for the document's shape).
//
// Every function works on the document it is given and changes nothing else; the caller holds
// the state file's lock and saves the document afterwards. Errors are Oracle errors: a
// number and the message without the "ORA-NNNNN: " prefix (or, for injected faults, the full
// text as configured). No function throws for any SQL text or document content.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct OraError {
  int code = 0;       // 0: no error
  std::string text;   // message after "ORA-NNNNN: ", or the full text when `full` is set
  bool full = false;  // `text` is already the complete message (an injected fault)
  explicit operator bool() const { return code != 0 || full; }
  // "ORA-NNNNN: message" (no trailing newline).
  std::string Formatted() const;
};

OraError Ora(int code, std::string text);

struct Value {
  enum Kind { kNull, kInt, kText } kind = kNull;
  std::int64_t i = 0;
  std::string s;
  static Value Null() { return {}; }
  static Value Int(std::int64_t v) { return {kInt, v, {}}; }
  static Value Text(std::string v) {
    // Oracle stores the empty text as NULL.
    if (v.empty()) return {};
    return {kText, 0, std::move(v)};
  }
};

struct Column {
  std::string name;
  bool numeric = false;
  std::uint16_t size = 22;  // bytes: 22 for NUMBER, the declared length for texts
};

// One logged-in session as the engine sees it.
struct Session {
  int sid = 0;
  int serial = 0;
  std::string user;  // stored form
  bool sysdba = false;
  int inst_id = 1;  // the instance the session runs on
};

// Work of a session not yet committed: copies of the tables it changed. Lives in the process
// that owns the session; other sessions see only committed rows.
struct Transaction {
  bool started = false;  // OCITransStart or a first DML
  bool read_only = false;
  std::map<std::string, nlohmann::json> tables;  // table name -> pending "rows"
  bool Pending() const { return !tables.empty(); }
};

struct Result {
  OraError error;
  bool query = false;
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  std::uint64_t row_count = 0;  // rows changed by DML
};

enum class StmtClass { kQuery, kDml, kDdl, kSystem, kPlsql, kTxnControl, kUnknown };

// Classifies a statement by its first keyword; used before execution (statement type, the
// iteration-count check). Returns the OCI_STMT_* code in `*oci_type` when given.
StmtClass Classify(std::string_view sql, std::uint16_t* oci_type = nullptr);

// The placeholders of a statement in text order (":1" gives "1", ":name" gives "NAME"),
// outside quotes and comments. PL/SQL blocks are scanned the same way.
std::vector<std::string> Placeholders(std::string_view sql);

// Normalises a user name given at login: enclosed in double quotes it is taken as is without
// them, otherwise it is upper-cased, like an unquoted identifier.
std::string LoginName(std::string_view given);

enum class LoginMode { kNormal, kSysdba, kSysoper, kSysasm };

// Checks a login against `users` (or, for external credentials, `external_user`) and on
// success adds a `sessions` row with `extra`'s keys added (the owner's "pid", so that rows of
// dead processes can be cleaned away, and client details). On success `*out` describes the
// session.
OraError Login(nlohmann::json& doc, bool external, const std::string& user,
               const std::string& password, LoginMode mode, const nlohmann::json& extra,
               Session* out);

// Removes the session's row. Returns false when it was no longer there (killed).
bool Logout(nlohmann::json& doc, const Session& s);

// True while the session's row is present and not KILLED.
bool SessionAlive(const nlohmann::json& doc, const Session& s);

// Drops `sessions` rows whose recorded owner process no longer exists, and KILLED rows whose
// `kill_linger_ms` has passed. Returns true when any row was removed.
bool PruneDeadSessions(nlohmann::json& doc);

// Runs one statement of `s` with its bound values (one per placeholder occurrence, in text
// order; absent = not bound) and appends the `log` entry. With `describe_only` a query is
// parsed and described but not run or logged.
Result Execute(nlohmann::json& doc, const Session& s, Transaction& txn, std::string_view sql,
               const std::vector<std::optional<Value>>& binds, bool describe_only);

// Makes the transaction's pending changes visible to all and ends it.
void Commit(nlohmann::json& doc, const Session& s, Transaction& txn);
// Throws the pending changes away and ends the transaction.
void Rollback(nlohmann::json& doc, const Session& s, Transaction& txn);

}  // namespace standin
