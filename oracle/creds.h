// User names and passwords shaped for Oracle.
//
// `oracleCredentialsProducer` builds on the generic producer: a user name is the generic name
// (cut to `UsernameLen` bytes first), with every ASCII upper-case letter lower-cased and every
// other byte that is not an ASCII lower-case letter, digit or "_" replaced by "_" ("-" and "."
// among them). The result keeps the generic name's byte length and layout, so it never exceeds
// Oracle's identifier limit and can be spliced into a statement without changing what the
// statement does. A password is "A1a_" and 16 random letters and digits, case kept.
//
// Holds only its settings; safe for use from any number of threads. A failing random source is
// the only failure: no text and the generic producer's error.
#pragma once

#include <string>
#include <string_view>

#include "dbhelper/credsutil/credsutil.h"

namespace oracle {

struct oracleCredentialsProducer : credsutil::SQLCredentialsProducer {
  fault::Result<std::string> GenerateUsername(plugindb::UsernameConfig config) const override;
  fault::Result<std::string> GeneratePassword() const override;
};

// `name` with ASCII upper-case letters lower-cased and every byte other than [a-z0-9_] replaced
// by "_", byte for byte.
std::string OracleSafeName(std::string_view name);

}  // namespace oracle
