/*
 * Keeps two things in the state document: an identifier on each session row that has set one, and
 * a growing list of audit records. AuditStatement reads the session's identifier at the moment it
 * writes a record, so a later change of identifier leaves earlier records as they were. AuditView
 * turns the stored list back into typed columns and rows for a query. Nothing is held between
 * calls; the document passed in is the whole state.
 */
#include "tests/standin/audit.h"

#include <cctype>

#include "tests/standin/plsql.h"
#include "tests/standin/privileges.h"

namespace standin {

using nlohmann::json;

namespace {

// Matches on sid and serial together, because a sid is given out again once its session is gone.
// The pointer leads into the document's array and holds until that array changes.
json* SessionRow(json& doc, const Session& s) {
  json& rows = doc["sessions"];
  if (!rows.is_array()) return nullptr;
  for (json& r : rows)
    if (r.is_object() && r.value("sid", json()) == json(s.sid) &&
        r.value("serial", json()) == json(s.serial))
      return &r;
  return nullptr;
}

// The first words of a statement (identifiers upper-cased, quoted names as written), enough to
// name the action and its object.
std::vector<std::string> Words(std::string_view sql, size_t count) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < sql.size() && out.size() < count) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '"') {
      size_t end = sql.find('"', i + 1);
      // An unterminated quote ends the scan; the words found before it are still returned.
      if (end == std::string_view::npos) break;
      out.emplace_back(sql.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (std::isalnum(c) || c == '_' || c == '$' || c == '#') {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' ||
                                sql[j] == '$' || sql[j] == '#'))
        ++j;
      std::string w(sql.substr(i, j - i));
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back(w);
      i = j;
    } else {
      // Punctuation ends the scan, so the result may hold fewer words than asked for and callers
      // must test its size.
      break;
    }
  }
  return out;
}

Value Timestamp(std::int64_t ms) {
  return Value{Value::kDateTime, 0, FormatDateTime(UtcTimestamp(ms))};
}

}  // namespace

std::string ClientIdentifier(const json& doc, const Session& s) {
  const json* row = SessionRow(const_cast<json&>(doc), s);
  if (!row) return "";
  const json& id = row->value("client_identifier", json());
  return id.is_string() ? id.get<std::string>() : "";
}

void SetClientIdentifier(json& doc, const Session& s, const std::string& id) {
  json* row = SessionRow(doc, s);
  if (!row) return;
  // Removing the key makes ClientIdentifier fall back to an empty string. A longer identifier is
  // cut to 64 bytes, the width AuditView declares for the column.
  if (id.empty())
    row->erase("client_identifier");
  else
    (*row)["client_identifier"] = id.substr(0, 64);
}

void AuditStatement(json& doc, const Session& s, std::string_view sql, const OraError& error) {
  // Only the JSON value true switches auditing on; a string or a number does not.
  if (doc.value("unified_audit", json()) != json(true)) return;
  const std::vector<std::string> w = Words(sql, 3);
  if (w.empty()) return;
  std::string action;
  // Stays null for GRANT and REVOKE, and for a USER statement whose name could not be read.
  json object;
  if ((w[0] == "CREATE" || w[0] == "ALTER" || w[0] == "DROP") && w.size() >= 2 && w[1] == "USER") {
    action = w[0] + " USER";
    if (w.size() >= 3) object = w[2];
  } else if (w[0] == "GRANT" || w[0] == "REVOKE") {
    action = w[0];
  } else {
    return;
  }
  const std::string client = ClientIdentifier(doc, s);
  json& trail = doc["unified_audit_trail"];
  if (!trail.is_array()) trail = json::array();
  trail.push_back({{"dbusername", s.user},
                   {"client_identifier", client.empty() ? json(nullptr) : json(client)},
                   {"action_name", action},
                   {"object_name", object},
                   {"return_code", error ? error.code : 0},
                   {"event_timestamp_ms", DatabaseNowMs(doc)}});
}

bool AuditView(json& doc, const Session& s, const std::string& view, std::vector<Column>* columns,
               std::vector<std::vector<Value>>* rows, OraError* err) {
  if (view != "UNIFIED_AUDIT_TRAIL") return false;
  if (!MayReadDictionary(doc, s, view)) {
    *err = Ora(942, "table or view does not exist");
    // True means that the view name was recognised, not that the query succeeded, so the caller
    // has to look at the error before using the rows.
    return true;
  }
  Column at{"EVENT_TIMESTAMP", false, 11, ColumnType::kTimestamp};
  at.scale = 6;
  *columns = {{"DBUSERNAME", false, 128}, {"CLIENT_IDENTIFIER", false, 64},
              {"ACTION_NAME", false, 64}, {"OBJECT_NAME", false, 128},
              {"RETURN_CODE", true, 22},  at};
  const json& trail = doc.value("unified_audit_trail", json::array());
  // The columns are already set here, so a trail of the wrong type reads as an empty view.
  if (!trail.is_array()) return true;
  auto text = [](const json& v) {
    return v.is_string() ? Value::Text(v.get<std::string>()) : Value::Null();
  };
  for (const json& r : trail) {
    if (!r.is_object()) continue;
    rows->push_back({text(r.value("dbusername", json())),
                     text(r.value("client_identifier", json())),
                     text(r.value("action_name", json())), text(r.value("object_name", json())),
                     Value::Int(r.value("return_code", 0)),
                     Timestamp(r.value("event_timestamp_ms", std::int64_t{0}))});
  }
  return true;
}

}  // namespace standin
