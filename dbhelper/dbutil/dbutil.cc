#include "dbhelper/dbutil/dbutil.h"

#include <vector>

#include "helper/strutil/strutil.h"

namespace dbutil {

const fault::Error ErrEmptyCreationStatement = fault::New("empty creation statements");

namespace {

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
  return strutil::FillPlaceholders(tpl, data);
}

plugindb::Statements StatementCompatibilityHelper(plugindb::Statements statements) {
  Reconcile(statements.Creation, statements.CreationStatements);
  Reconcile(statements.Revocation, statements.RevocationStatements);
  Reconcile(statements.Renewal, statements.RenewStatements);
  Reconcile(statements.Rollback, statements.RollbackStatements);
  return statements;
}

}  // namespace dbutil
