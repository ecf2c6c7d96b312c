// Oracle's reserved words: the words the SQL Reference lists as "Oracle SQL Reserved Words",
// which an unquoted identifier (a user name among them) can never be.
//
// Free of shared state; may be called from any thread.
#pragma once

#include <string_view>

namespace oracle {

// True when `word`, in any ASCII case, is one of Oracle's SQL reserved words ("USER", "TABLE",
// "SESSION", ...). Words Oracle reserves only in some contexts (V$RESERVED_WORDS.RES_SEMI) are
// not in the list.
bool IsReservedWord(std::string_view word);

}  // namespace oracle
