/*
 * Runs statement templates in a transaction: an element is cut into statements first, and each is
 * then filled, prepared, executed and closed before the next one starts.
 */
#include "dbhelper/dbtxn/dbtxn.h"

#include "helper/strutil/strutil.h"

namespace dbtxn {

std::string parseQuery(const Params* m, std::string_view tpl) {
  if (!m || m->empty()) return std::string(tpl);
  return strutil::FillPlaceholders(tpl, *m);
}

fault::Error execute(const callctx::Context& ctx, sql::Stmt& stmt) { return stmt.Exec(ctx); }

fault::Error ExecuteTxQuery(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                            std::string_view query) {
  std::string filled = parseQuery(&params, query);
  auto stmt = tx.Prepare(ctx, filled);
  // A failed Prepare leaves no statement, so there is nothing to close here.
  if (!stmt.ok()) return stmt.error();
  fault::Error e = execute(ctx, *stmt);
  (void)stmt->Close();  // the execution's outcome is what counts
  return e;
}

std::vector<std::string> SplitStatements(std::string_view element) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::ParseArbitraryStringSlice(element, ";")) {
    std::string_view query = strutil::TrimSpace(piece);
    // query is only a view, so emplace_back stores an owned copy.
    if (!query.empty()) out.emplace_back(query);
  }
  return out;
}

fault::Error ExecuteTxStatements(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                                 std::string_view element) {
  // Cutting comes before filling, so a ";" inside a parameter value does not end a statement.
  for (const std::string& query : SplitStatements(element)) {
    if (fault::Error e = ExecuteTxQuery(ctx, tx, params, query)) return e;
  }
  return {};
}

}  // namespace dbtxn
