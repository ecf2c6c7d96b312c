/*
 * Fills "{{key}}" placeholders by plain substitution and brings each statement list and its single
 * text into agreement.
 */
#include "dbhelper/dbutil/dbutil.h"

#include <vector>

namespace dbutil {

const fault::Error ErrEmptyCreationStatement = fault::New("empty creation statements");

namespace {

// from must not be empty: the search would find it at pos again and never advance. Here it holds
// at least the four braces.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  out.reserve(text.size());
  while (hit != std::string::npos) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    hit = text.find(from, pos);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The list {"A", "B"} gives the text "A;B" only while the text is empty; with both filled the text
// wins, and with both empty nothing changes.
void Reconcile(std::vector<std::string>& list, std::string& single) {
  if (!list.empty() && single.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) single.push_back(';');
      single += list[i];
    }
  } else if (!single.empty()) {
    list.assign(1, single);
  }
}

}  // namespace

std::string QueryHelper(std::string_view tpl, const std::map<std::string, std::string>& data) {
  std::string out(tpl);
  std::string placeholder;
  // Keys go in map order over the text so far, so with a = "{{b}}" and b = "x", "{{a}}" becomes
  // "x".
  for (const auto& [key, value] : data) {
    placeholder.assign("{{");
    placeholder += key;
    placeholder += "}}";
    ReplaceAll(out, placeholder, value);
  }
  return out;
}

plugindb::Statements StatementCompatibilityHelper(plugindb::Statements statements) {
  Reconcile(statements.Creation, statements.CreationStatements);
  Reconcile(statements.Revocation, statements.RevocationStatements);
  Reconcile(statements.Renewal, statements.RenewStatements);
  Reconcile(statements.Rollback, statements.RollbackStatements);
  return statements;
}

}  // namespace dbutil
