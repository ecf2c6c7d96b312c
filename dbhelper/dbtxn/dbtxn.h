// Executing statement templates inside a transaction.
//
// `ExecuteTxQuery` fills one template and runs it on the transaction's connection as a prepared
// statement without arguments; `ExecuteTxStatements` is the pipeline run for each element of a
// statement list: the element is cut into statements, each is trimmed, empty ones are skipped,
// and the first failure ends the run. Errors of the database come back unchanged; nothing is
// retried, and committing or rolling back is the caller's business.
//
// No shared state: the functions may be called from any thread, each with its own transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "sql/sql.h"

namespace dbtxn {

using Params = std::map<std::string, std::string>;

// `tpl` with every "{{key}}" of `m` replaced by its value (each key once); `tpl` itself when `m`
// is absent or empty.
std::string parseQuery(const Params* m, std::string_view tpl);

// Runs the prepared statement with no arguments.
fault::Error execute(const callctx::Context& ctx, sql::Stmt& stmt);

// Fills `query` with `params`, prepares it on `tx`, executes it and closes the statement on
// every way out. Returns the error of preparing or executing.
fault::Error ExecuteTxQuery(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                            std::string_view query);

// The statements of one element of a statement list: cut with strutil::ParseArbitraryStringSlice
// and ";", each trimmed, empty ones left out.
std::vector<std::string> SplitStatements(std::string_view element);

// The statement pipeline for one element of a statement list: ExecuteTxQuery every statement of
// SplitStatements in order, stopping at the first error.
fault::Error ExecuteTxStatements(const callctx::Context& ctx, sql::Tx& tx, const Params& params,
                                 std::string_view element);

}  // namespace dbtxn
