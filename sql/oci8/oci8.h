// The "oci8" driver of the SQL layer: Oracle through the Oracle Call Interface, loaded at run
// time (see library.h), with the connection string of dsn.h.
//
// Each connection owns its own environment, error, server, service-context and session handles
// (plus a transaction handle when transactions are started explicitly), allocated in that order
// and freed in reverse order on every way out. Statements are prepared with OCIStmtPrepare2 and
// given back with OCIStmtRelease; queries execute with an iteration count of 0, everything else
// with 1. Outside a transaction a statement commits on success; `Close` rolls back an open
// transaction before it ends the session, because ending a session commits.
//
// A statement, fetch or ping still running when its call context ends is interrupted with
// OCIBreak (then OCIReset) and fails with the context's error. Database errors come back as
// `OraError` with the library's text, without its trailing newline; a connection that an error
// shows to be lost (ORA-00028, ORA-03113, ...) reports itself invalid, so the pool drops it.
//
// Thread-safety: the driver may open connections from any thread; a connection is used by one
// thread at a time (the pool's rule), except for the break that its call context triggers.
#pragma once

#include <memory>
#include <string>

#include "helper/fault/error.h"
#include "sql/driver.h"

namespace oci8 {

// An error reported by the client library; `Text()` is the library's message unchanged.
class OraError : public fault::ErrorValue {
 public:
  OraError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

std::shared_ptr<sql::driver::Driver> NewDriver();

// Registers the driver under "oci8" with the SQL layer; later calls do nothing.
void Register();

}  // namespace oci8
