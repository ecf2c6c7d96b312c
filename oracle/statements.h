// What the Oracle backend's operations share when they turn statement lists into SQL: cutting
// a list into statements, reading the Oracle error number of a failure, splicing a user name
// into a statement safely, and committing within a call context.
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "sql/sql.h"

namespace oracle {

// The statements of a statement list, in order. With `split` every element is cut as the
// statement pipeline cuts it (base64 and JSON arrays decoded, otherwise cut at ";"); without it
// each element is one statement as written (so that a PL/SQL block may hold ";"). Pieces are
// trimmed and empty ones dropped.
std::vector<std::string> StatementPieces(const std::vector<std::string>& list, bool split);

// The ORA-NNNNN number of a database error anywhere in `err`'s chain; 0 when there is none.
int OraCode(const fault::Error& err);

// True for a failure that only says that what a statement would take away is not there:
// ORA-01951 (role not granted), ORA-01952 (system privilege not granted) and ORA-01918 (no
// such user); and, when the same statement list drops the account (`list_drops_user`), also
// ORA-01927 (not granted by us: someone else's grant, which the drop ends) and ORA-01917 (no such
// user or role: a role named wrongly leaves the account what it holds, unless the drop ends it).
bool NothingToTakeAway(const fault::Error& err, bool list_drops_user);

// True when `statement` (filled in) is "DROP USER <name> [CASCADE]" for the account `username`
// names: unquoted in any case, or quoted as the account is stored (`username` upper-cased, the
// name the session lookup binds). Keywords in any case, any blanks between the words.
bool DropsUser(std::string_view statement, const std::string& username);

// `username` as it may be written into a statement: unchanged when it is a plain Oracle
// identifier (an ASCII letter, then ASCII letters, digits, "_", "$" or "#", at most 128 bytes)
// and no reserved word, else as a quoted identifier of its ASCII upper-case form, which names the
// account that the session lookup (`username = UPPER(:1)`) finds. A name that no quoted identifier
// can hold (empty, too long, or holding a double quote or a control character) is refused.
fault::Result<std::string> SqlUserName(const std::string& username);

// Refuses, before anything runs, a user name given to an operation (`operation`: "revoke",
// "renew") that this plugin never gives: anything but an unquoted Oracle identifier (an ASCII
// letter, then ASCII letters, digits, "_", "$" or "#", at most 128 bytes; so the common-user
// prefix "C##" passes). Such a name could say more than one account, or a statement of its own,
// wherever it is filled in. Reserved words pass: `SqlUserName` quotes them.
fault::Error CheckGivenName(std::string_view operation, const std::string& username);

// Commits `tx` unless `ctx` has already ended, in which case the context's error is returned
// and the transaction is left for the caller to roll back.
fault::Error CommitWithin(const callctx::Context& ctx, sql::Tx& tx);

// `err` with every occurrence of each non-empty password replaced by "[password]", in every form
// `strutil::WithoutSecret` knows (any ASCII case, as the database may echo a name upper-cased;
// percent-encoded, as connection strings carry it; escaped inside a quote); `err` itself when
// none occurs.
fault::Error WithoutPasswords(const fault::Error& err,
                              std::initializer_list<std::string_view> passwords);

}  // namespace oracle
