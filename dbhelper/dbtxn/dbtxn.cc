#include "dbhelper/dbtxn/dbtxn.h"

#include "helper/strutil/strutil.h"

namespace dbtxn {

std::string parseQuery(const Params* m, std::string_view tpl) {
  std::string text(tpl);
  if (!m || m->empty()) return text;
  for (const auto& [key, value] : *m) {
    const std::string placeholder = "{{" + key + "}}";
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(placeholder, pos)) != std::string::npos;
         pos = hit + placeholder.size()) {
      out.append(text, pos, hit - pos);
      out.append(value);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

fault::Error execute(const callctx::Context& ctx, sql::Stmt& stmt) { return stmt.Exec(ctx); }

fault::Error ExecuteTxQuery(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                            std::string_view query) {
  std::string filled = parseQuery(&params, query);
  auto stmt = tx.Prepare(ctx, filled);
  if (!stmt.ok()) return stmt.error();
  fault::Error e = execute(ctx, *stmt);
  stmt->Close();  // the execution's outcome is what counts
  return e;
}

fault::Error ExecuteTxStatements(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                                 std::string_view element) {
  for (const std::string& piece : strutil::ParseArbitraryStringSlice(element, ";")) {
    std::string_view query = strutil::TrimSpace(piece);
    if (query.empty()) continue;
    if (fault::Error e = ExecuteTxQuery(ctx, tx, params, query)) return e;
  }
  return {};
}

}  // namespace dbtxn
