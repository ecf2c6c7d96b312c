/*
 * Turns statement lists and user names into SQL text and interprets the errors that come back.
 * `NothingToTakeAway` decides by the number `OraCode` digs out of an error chain. `SqlUserName`
 * and `CheckGivenName` share one test for plain identifiers, but the first quotes what fails it
 * where it can, while the second refuses it. `DropsUser` reads a finished statement word by word,
 * each `NextWord` call consuming the text it returns.
 */
#include "oracle/statements.h"

#include "absl/strings/ascii.h"
#include "dbhelper/dbtxn/dbtxn.h"
#include "helper/strutil/strutil.h"
#include "oracle/ora_codes.h"
#include "oracle/reserved_words.h"
#include "sql/oci8/oci8.h"

namespace oracle {

std::vector<std::string> StatementPieces(const std::vector<std::string>& list, bool split) {
  std::vector<std::string> out;
  for (const std::string& element : list) {
    // Unsplit, "BEGIN a; END;" stays one piece with its semicolons; only the blanks around it go.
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
  for (const fault::Error& e : fault::GetAllType<oci8::OraError>(err)) {
    // The first Oracle error found decides, even if the chain holds several.
    if (const auto* ora = fault::As<oci8::OraError>(e)) return ora->code();
  }
  return 0;
}

bool NothingToTakeAway(const fault::Error& err, bool list_drops_user) {
  // An error without an Oracle number gives 0 here and so falls to the default: it counts as a
  // real failure.
  switch (OraCode(err)) {
    case ora::kRoleNotGranted:
    case ora::kPrivilegeNotGranted:
    case ora::kNoSuchUser:
      return true;
    case ora::kNotGrantedByYou:
    case ora::kNoSuchUserOrRole:
      return list_drops_user;
    default:
      return false;
  }
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Takes the next word of `rest` (up to a blank), after the blanks before it.
std::string_view NextWord(std::string_view& rest) {
  size_t begin = 0;
  while (begin < rest.size() && IsBlank(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  // When only blanks are left, `begin` and `end` both reach the end, so the word is empty and
  // `rest` too. `DropsUser` relies on this to see that a statement has ended.
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

// Compares names as the database stores them: an unquoted name is upper-cased, a quoted one is
// taken as written. For the username "bob", both `drop user Bob cascade` and `DROP USER "BOB"`
// match, but `DROP USER "bob"` names another account and does not.
bool DropsUser(std::string_view statement, const std::string& username) {
  std::string_view rest = statement;
  if (!strutil::EqualFoldASCII(NextWord(rest), "DROP") ||
      !strutil::EqualFoldASCII(NextWord(rest), "USER")) {
    return false;
  }
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::string stored;
  if (!rest.empty() && rest.front() == '"') {
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    stored = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    // The closing quote must end the word, so `"BOB"x` is not taken for BOB.
    if (!rest.empty() && !IsBlank(rest.front())) return false;
  } else {
    stored = absl::AsciiStrToUpper(std::string(NextWord(rest)));
  }
  const std::string_view option = NextWord(rest);
  if (!option.empty() && !strutil::EqualFoldASCII(option, "CASCADE")) return false;
  // Any word after the option makes this something other than a plain drop.
  if (!NextWord(rest).empty()) return false;
  return !stored.empty() && stored == absl::AsciiStrToUpper(username);
}

namespace {

bool PlainIdentifier(const std::string& name) {
  // The empty test must come before `name[0]` is read. Length is not checked here; both callers do
  // that themselves.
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
    return fault::Errorf("user name %s cannot name an Oracle account",
                         strutil::QuoteCapped(username));
  }
  // Unquoted names go out as given, since Oracle folds them to upper case itself.
  if (PlainIdentifier(username) && !IsReservedWord(username)) return username;
  std::string quoted = "\"";
  for (char c : username) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7f) {
      return fault::Errorf("user name %s cannot be written as an Oracle identifier",
                           strutil::QuoteCapped(username));
    }
    // Quoting stops that folding, so it is done here: `a-b` becomes `"A-B"`. Bytes outside ASCII
    // pass unchanged.
    quoted += absl::ascii_toupper(static_cast<unsigned char>(c));
  }
  return quoted + "\"";
}

fault::Error CheckGivenName(std::string_view operation, const std::string& username) {
  if (username.size() <= kMaxIdentifierBytes && PlainIdentifier(username)) return {};
  return fault::Errorf(
      "refusing to %s user %s: not a name this plugin gives (an unquoted Oracle identifier: a "
      "letter, then letters, digits, \"_\", \"$\" or \"#\", at most 128 bytes)",
      std::string(operation), strutil::QuoteCapped(username));
}

fault::Error CommitWithin(const callctx::Context& ctx, sql::Tx& tx) {
  // `Commit` takes no context, so this is the last point at which an ended call can still keep the
  // transaction from being committed.
  if (fault::Error e = ctx.Err()) return e;
  return tx.Commit();
}

fault::Error WithoutPasswords(const fault::Error& err,
                              std::initializer_list<std::string_view> passwords) {
  const std::string text = err.Text();
  std::string out = text;
  for (std::string_view secret : passwords) out = strutil::WithoutSecret(out, secret, "[password]");
  // A changed text becomes a new error that carries only the text, so read `OraCode` from the
  // original before calling this.
  return out == text ? err : fault::New(out);
}

}  // namespace oracle
