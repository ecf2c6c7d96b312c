// Injected faults: which entry of `faults` acts on a statement (see README.md, key `faults`).
#include <string>

#include "tests/standin/engine.h"

namespace standin {

using nlohmann::json;

namespace {

bool Matches(const json& f, std::string_view sql) {
  if (!f.is_object() || !f.value("match", json()).is_string()) return false;
  const std::string& match = f["match"].get_ref<const std::string&>();
  // An empty `match` selects no statement; without this test, find would report it in every one.
  return !match.empty() && sql.find(match) != std::string_view::npos;
}

bool ForUser(const json& f, const std::string& user) {
  const json& u = f.value("user", json());
  // An entry whose "user" is absent or not a string applies to every user.
  return !u.is_string() || u.get<std::string>() == user;
}

}  // namespace

json PickFault(json& doc, std::string_view sql, const std::string& user, bool count) {
  auto faults = doc.find("faults");
  if (faults == doc.end() || !faults->is_array()) return nullptr;
  json picked;
  for (json& f : *faults) {
    if (!Matches(f, sql) || f.contains("hang") || !ForUser(f, user)) continue;
    const json& nth = f.value("nth", json());
    if (nth.is_number_integer()) {
      if (!count) continue;
      const json& before = f.value("seen", json());
      // With "nth" 2, the first run stores 1 and is passed over, the second stores 2 and acts, and
      // the third stores 3 and is passed over again.
      const std::int64_t seen = before.is_number_integer() ? before.get<std::int64_t>() + 1 : 1;
      f["seen"] = seen;
      if (seen != nth.get<std::int64_t>()) continue;
    }
    // The loop goes on after the first pick so that later entries still count this run. The copy
    // already holds the raised "seen".
    if (picked.is_null()) picked = f;
  }
  return picked;
}

const json* FaultOf(const json& doc, std::string_view sql, const char* kind) {
  auto faults = doc.find("faults");
  if (faults == doc.end() || !faults->is_array()) return nullptr;
  // The pointer leads into `doc`, so it lasts only while that entry stays in place.
  for (const json& f : *faults)
    if (f.is_object() && f.contains(kind) && Matches(f, sql)) return &f;
  return nullptr;
}

}  // namespace standin
