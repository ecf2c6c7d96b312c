// Error texts that say where an operation failed and what usually causes it.
//
// `WithHint` adds one line of advice for the failures an operator meets most often: a PL/SQL
// block cut at its ";" (ORA-00900 while statements are split), a generated password the
// database's verify function refuses (ORA-28003), a privilege the root account lacks
// (ORA-01031), a wrong user name or password (ORA-01017), and a listener that is absent or does
// not know the service (ORA-12541, ORA-12514). `AtLogin` names the user and the connect
// identifier of a failed login, never a password.
//
// Every function is free of shared state. The errors made keep the original in their chain, so
// that `OraCode` still reads its number.
#pragma once

#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace oracle {

// What the backend knows when it words a hint.
struct HintContext {
  bool split_statements = true;
  // The privileges the last Init's check found missing ("CREATE USER, DROP USER"), "" when it
  // found none or did not run.
  std::string missing_privileges;
};

// The advice for `err` ("set split_statements=false ..."), "" when there is none.
std::string HintFor(const fault::Error& err, const HintContext& context);

// `err` with "; hint: <advice>" after its text when there is advice; `err` itself otherwise.
fault::Error WithHint(fault::Error err, const HintContext& context);

// `err`, the failure of a login or of a call that needed one, prefixed with
// "user <user> at <connect>: " when the database's answer says the login or the link failed
// (ORA-01017, ORA-12541, ORA-12514 and the other TNS errors, ORA-28000). `err` itself otherwise.
fault::Error AtLogin(fault::Error err, std::string_view user, std::string_view connect);

// An error with the text `text` and `inner` in its chain.
fault::Error Reworded(fault::Error inner, std::string text);

// "statement 2 of 3 (GRANT CONNECT TO V_ROLE_X)": one statement of a list, its text cut to a
// readable length.
std::string StatementPlace(size_t index, size_t count, std::string_view text);

}  // namespace oracle
