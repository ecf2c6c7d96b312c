/*
 * Helpers for building, running and judging the backend's SQL. Statement lists become single
 * statements and user names become identifiers before execution; afterwards a failure is reduced
 * to its Oracle number, by which a revocation step can be told to have had nothing to remove.
 */
#include "oracle/statements.h"

#include "absl/strings/ascii.h"
#include "dbhelper/dbtxn/dbtxn.h"
#include "helper/strutil/strutil.h"
#include "sql/oci8/oci8.h"

namespace oracle {

std::vector<std::string> StatementPieces(const std::vector<std::string>& list, bool split) {
  std::vector<std::string> out;
  for (const std::string& element : list) {
    if (!split) {
      std::string_view whole = strutil::TrimSpace(element);
      if (!whole.empty()) out.emplace_back(whole);
      continue;
    }
    for (std::string& query : dbtxn::SplitStatements(element)) out.push_back(std::move(query));
  }
  return out;
}

int OraCode(const fault::Error& err) {
  // With several Oracle errors in the chain, the first one listed gives the number.
  for (const fault::Error& e : fault::GetAllType<oci8::OraError>(err)) {
    if (const auto* ora = fault::As<oci8::OraError>(e)) return ora->code();
  }
  return 0;
}

bool NothingToTakeAway(const fault::Error& err) {
  // An error without an Oracle number arrives here as 0 and takes the default, so it counts as a
  // real failure.
  switch (OraCode(err)) {
    case 1951:  // ROLE 'NAME' not granted to 'USER'
    case 1952:  // system privileges not granted to 'NAME'
    case 1927:  // cannot REVOKE privileges you did not grant
    case 1917:  // user or role 'NAME' does not exist
    case 1918:  // user 'NAME' does not exist
      return true;
    default:
      return false;
  }
}

namespace {

bool PlainIdentifier(const std::string& name) {
  if (name.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') {
      return false;
    }
  }
  return true;
}

constexpr size_t kMaxIdentifierBytes = 128;

}  // namespace

fault::Result<std::string> SqlUserName(const std::string& username) {
  if (username.empty() || username.size() > kMaxIdentifierBytes) {
    return fault::Errorf("user name %s cannot name an Oracle account", strutil::Quote(username));
  }
  // Oracle folds an unquoted name to upper case itself but takes a quoted one as written, so the
  // loop below does the folding: v-app becomes "V-APP".
  if (PlainIdentifier(username)) return username;
  std::string quoted = "\"";
  for (char c : username) {
    const auto byte = static_cast<unsigned char>(c);
    // A double quote inside the name would end the quoted identifier early.
    if (c == '"' || byte < 0x20 || byte == 0x7f) {
      return fault::Errorf("user name %s cannot be written as an Oracle identifier",
                           strutil::Quote(username));
    }
    quoted += absl::ascii_toupper(static_cast<unsigned char>(c));
  }
  return quoted + "\"";
}

fault::Error CommitWithin(const callctx::Context& ctx, sql::Tx& tx) {
  // Commit is given no context, so the end of the call has to be tested before it.
  if (fault::Error e = ctx.Err()) return e;
  return tx.Commit();
}

}  // namespace oracle
