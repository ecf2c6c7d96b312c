// PL/SQL blocks as the stand-in runs them (README.md, "PL/SQL blocks"): anonymous blocks with
// declarations, EXECUTE IMMEDIATE, cursor FOR loops over a query, counting FOR, WHILE and basic
// loops with EXIT and CONTINUE (at most a fixed number of passes per run), IF, assignments,
// exception handlers, RAISE_APPLICATION_ERROR, DBMS_SESSION.SLEEP and the DBMS_SCHEDULER calls of
// scheduler.h. A block is parsed whole before anything runs; what the subset does not know
// fails with ORA-06550 and changes nothing.
//
// Internal to the stand-in; like engine.h every function works on the document it is given and
// nothing throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/standin/engine.h"

namespace standin {

// Whether blocks run (state key "plsql" is "run"); else they are logged without being run.
bool BlocksRun(const nlohmann::json& doc);

// Runs the anonymous block `block` (BEGIN ... END; or DECLARE ... BEGIN ... END;) in session
// `s`, its placeholders bound by occurrence as for Execute. An error that leaves the block
// comes with its "ORA-06512: at line N" line, as a full text. A placeholder may be assigned
// (`:p := expr;`) when `out` is given: it then limits the texts assigned (ORA-06502 past
// `out->room`) and receives what was assigned when the block ends normally.
OraError RunBlock(nlohmann::json& doc, const Session& s, Transaction& txn, std::string_view block,
                  const std::vector<std::optional<Value>>& binds, BlockBinds* out = nullptr);

// The database's clock in milliseconds since 1970 (UTC): the state's "virtual_clock_ms" when
// set, else the wall clock.
std::int64_t DatabaseNowMs(const nlohmann::json& doc);

// One argument of a procedure call: `name` for named notation (upper case), else empty.
struct CallArg {
  std::string name;
  Value value;
  int boolean = -1;  // TRUE (1) or FALSE (0) for a BOOLEAN argument; -1: not one
};

}  // namespace standin
