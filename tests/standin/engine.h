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
  // kDecimal: a number that is no 64-bit integer (a fraction, or too large), `s` holding it in
  // Oracle's text form (see CanonicalNumber). kDateTime: a DATE or TIMESTAMP, `s` holding
  // "YYYY-MM-DD HH:MM:SS[.fffffffff][ +HH:MM]" (see DateTime).
  enum Kind { kNull, kInt, kText, kDecimal, kDateTime } kind = kNull;
  std::int64_t i = 0;
  std::string s;
  static Value Null() { return {}; }
  static Value Int(std::int64_t v) { return {kInt, v, {}}; }
  static Value Text(std::string v) {
    // Oracle stores the empty text as NULL.
    if (v.empty()) return {};
    return {kText, 0, std::move(v)};
  }
  bool Numeric() const { return kind == kInt || kind == kDecimal; }
};

// The column types beyond NUMBER and VARCHAR2, as a describe reports them (SQLT_* codes).
enum class ColumnType : std::uint16_t {
  kDefault = 0,  // NUMBER when `numeric`, else VARCHAR2
  kLong = 8,
  kDate = 12,
  kClob = 112,
  kTimestamp = 187,
  kTimestampTz = 188,
};

struct Column {
  std::string name;
  bool numeric = false;
  std::uint16_t size = 22;  // bytes: 22 for NUMBER, the declared length for texts
  ColumnType type = ColumnType::kDefault;
  // NUMBER: digits and scale (0 and -127 when unconstrained, as for an expression; -127 with a
  // precision is FLOAT). TIMESTAMP: the scale is the fractional-second digits.
  std::int16_t precision = 0;
  std::int8_t scale = -127;
};

// ---- Numbers and points in time, for the call layer (oci.cc) ----

// A decimal number: digits × 10^exp, the digits without leading or trailing zeros ("" = 0).
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
// Reads [+-]digits[.digits][E[+-]digits] (or .digits); false when it is no number.
bool ParseDecimal(std::string_view text, Decimal* out);
// Oracle's text of a number: no leading zero before the point, no trailing zeros (1.5, .5,
// -.25, 100); scientific form (1.5E+70) beyond 64 characters.
std::string CanonicalNumber(const Decimal& d);
// The number of a numeric value (kInt or kDecimal).
Decimal ToDecimal(const Value& v);
// A numeric value: kInt when the number is an integer that fits 64 bits, else kDecimal.
Value NumberValue(const Decimal& d);

struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  bool is_timestamp = false;  // a TIMESTAMP (fractional seconds), else a DATE
  bool has_zone = false;      // a TIMESTAMP WITH TIME ZONE
  int zone_minutes = 0;       // east of UTC
};
// Reads "YYYY-MM-DD[( |T)HH:MM:SS[.f...]][[ ](+|-)HH:MM]", the text of a kDateTime value or of
// a state-file cell; a fraction makes it a TIMESTAMP. False when malformed or out of range.
bool ParseDateTime(std::string_view text, DateTime* out);
// The TIMESTAMP (in UTC, with milliseconds) of `ms` milliseconds since the epoch.
DateTime UtcTimestamp(std::int64_t ms);
// The text of a kDateTime value: "YYYY-MM-DD HH:MM:SS", with ".fffffffff" for a TIMESTAMP and
// " +HH:MM" for a zone.
std::string FormatDateTime(const DateTime& t);
// A kDateTime value's text converted as Oracle converts to a text with the default formats:
// DD-MON-RR for a DATE, DD-MON-RR HH.MI.SSXFF AM [TZR] for a TIMESTAMP.
std::string DisplayDateTime(const std::string& text);

// One logged-in session as the engine sees it.
struct Session {
  int sid = 0;
  int serial = 0;
  std::string user;  // stored form
  bool sysdba = false;
  int inst_id = 1;  // the instance the session runs on
  int con_id = 0;   // the container (see containers.h): 0 in a non-CDB, 1 the root
  // Only the user's direct grants count (roles disabled), as in a scheduler job's run.
  bool direct_grants_only = false;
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
  bool for_update = false;  // SELECT ... FOR UPDATE: the rows are locked by the transaction
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  std::uint64_t row_count = 0;  // rows changed by DML
  // The entry of `faults` that acted on the statement (see PickFault), or null. An error fault
  // has failed it already; the call layer acts on "ends", "warning" and "lost_reply".
  nlohmann::json fault;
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
// session. `connect` is the connect identifier the server handle attached with: in a CDB it
// chooses the container (see containers.h).
OraError Login(nlohmann::json& doc, bool external, const std::string& user,
               const std::string& password, LoginMode mode, const nlohmann::json& extra,
               Session* out, const std::string& connect = "");

// Removes the session's row. Returns false when it was no longer there (killed).
bool Logout(nlohmann::json& doc, const Session& s);

// True while the session's row is present and not KILLED.
bool SessionAlive(const nlohmann::json& doc, const Session& s);

// Drops `sessions` rows whose recorded owner process no longer exists, and KILLED rows whose
// `kill_linger_ms` has passed. Returns true when any row was removed.
bool PruneDeadSessions(nlohmann::json& doc);

// Time passing for the database while a block sleeps: on the virtual clock (`virtual_ms` > 0,
// the sleep's length) the killed rows' wall-clock stamps age by as much; then the rows whose
// `kill_linger_ms` has passed go, as PruneDeadSessions drops them.
void TimePassed(nlohmann::json& doc, std::int64_t virtual_ms);

// The placeholders of a PL/SQL block as assignment targets: Oracle binds every placeholder of
// a block IN OUT (OCI Programmer's Guide, "Binding Placeholders in PL/SQL"), so a block may
// assign one and the client's buffer receives the value.
struct BlockBinds {
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);  // a number's buffer
  // One per placeholder occurrence, in text order: the bytes of text the client's buffer holds.
  std::vector<std::size_t> room;
  // Filled by the run, one per occurrence: the value last assigned, absent when none was.
  std::vector<std::optional<Value>> assigned;
};

// Runs one statement of `s` with its bound values (one per placeholder occurrence, in text
// order; absent = not bound) and appends the `log` entry. With `describe_only` a query is
// parsed and described but not run or logged. A PL/SQL block that runs reports what it
// assigned to its placeholders in `block_binds` when given.
Result Execute(nlohmann::json& doc, const Session& s, Transaction& txn, std::string_view sql,
               const std::vector<std::optional<Value>>& binds, bool describe_only,
               BlockBinds* block_binds = nullptr);

// Execute without the injected faults and without a `log` entry: a statement that a PL/SQL block
// or a scheduler job runs.
Result ExecuteInner(nlohmann::json& doc, const Session& s, Transaction& txn, std::string_view sql,
                    const std::vector<std::optional<Value>>& binds, bool describe_only = false,
                    BlockBinds* block_binds = nullptr);

// The first entry of `faults` whose `match` occurs in `sql` and that has the key `kind`, or
// null. The call layer asks it for "hang" entries, which wait before the statement runs and are
// filtered by nothing else.
const nlohmann::json* FaultOf(const nlohmann::json& doc, std::string_view sql, const char* kind);

// The entry of `faults` (a copy, or null) that acts on one run of `sql` by the session of stored
// name `user`: the first one, "hang" entries aside, whose `match` occurs in `sql`, whose "user"
// (when given) is `user` and whose "nth" (when given) is the number of this match. With `count`
// every matching entry with "nth" counts the run in its "seen"; without (a describe-only
// execute) entries with "nth" never act.
nlohmann::json PickFault(nlohmann::json& doc, std::string_view sql, const std::string& user,
                         bool count);

// Makes the transaction's pending changes visible to all and ends it.
void Commit(nlohmann::json& doc, const Session& s, Transaction& txn);
// Throws the pending changes away and ends the transaction.
void Rollback(nlohmann::json& doc, const Session& s, Transaction& txn);

}  // namespace standin
