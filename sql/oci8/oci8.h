// The "oci8" driver of the SQL layer: Oracle through the Oracle Call Interface, loaded at run
// time (see library.h), with the connection string of dsn.h.
//
// Each connection owns its own environment, error, server, service-context and session handles
// (plus a transaction handle when transactions are started explicitly), allocated in that order
// and freed in reverse order on every way out. Statements are prepared with OCIStmtPrepare2 and
// given back with OCIStmtRelease; queries execute with an iteration count of 0, everything else
// with 1. Outside a transaction a statement other than a query commits on success (a query never
// does: a SELECT ... FOR UPDATE keeps its locks, and its cursor, until the caller ends them);
// `Close` rolls back an open transaction before it ends the session, because ending a session
// commits.
//
// Bounded calls: on clients 18.1 and later every round trip (session begin, ping, prepare and
// execute, fetch, LOB reads, transaction start, commit, rollback, session end) is bounded with
// OCI_ATTR_CALL_TIMEOUT: the call context's remaining deadline, or the connection string's
// `call_timeout` (60 s by default) for a call without one and for teardown. A transaction's
// commit and rollback take the context of `Begin` (a commit on an ended one commits nothing and
// fails with its error; a rollback then is bounded by `call_timeout`); when either fails the
// connection is dropped and its teardown rolls back. A call that times out (ORA-03156, or
// ORA-03136 and ORA-12161, which clients also report for it) leaves the connection unusable;
// it fails with "the context's deadline passed: " and the database's text when the deadline was
// the bound. Older clients bound nothing (see the README for sqlnet.ora settings that bound the
// network instead). A statement, fetch, LOB read or ping still running when its call context
// ends is interrupted with OCIBreak and fails with the context's error (ORA-01013 consumed the
// break: the connection stays usable); a break that may have raced the end of a call leaves the
// connection unusable, so that no later call on it can receive the stray break.
//
// Connecting: `Open` starts nothing once its context has ended; the login is a round trip like
// the others (bounded and interrupted by the context), and the attach, which neither the call
// timeout nor OCIBreak can end, is bounded by a connect timeout on the identifier (AttachIdentifier
// in dsn.h): the remaining deadline, or `call_timeout` without one, where the operator set none; an
// ORA-12170 from that bound fails as the deadline's. Without a user name and a password the session
// begins with OCI_CRED_EXT and sets neither.
//
// Values: NUMBER columns of scale 0 and precision 1 to 18 read as 64-bit integers, every other
// NUMBER (a fraction, more digits, FLOAT, or no precision, as for `SELECT 1.5 FROM dual`) as its
// text in Oracle's form (".5", "-12.25"); BINARY_FLOAT/DOUBLE as doubles; LONG, CLOB/NCLOB and
// texts longer than 32767 bytes whole (piece by piece or through the LOB locator, at most 64 MiB
// each); DATE and TIMESTAMP as points in time in the connection string's `loc` zone, TIMESTAMP
// WITH (LOCAL) TIME ZONE with the value's own offset; every other type as text. BLOB, BFILE and
// LONG RAW columns are refused. NULL of every type reads as NULL (through the indicator).
//
// Errors: database errors come back as `OraError` with the library's text, its lines as the
// database gave them (stacked errors, the process lines of ORA-03113) without the "Help:" line
// of client 23 and later and without the trailing line break. A warning (OCI_SUCCESS_WITH_INFO)
// is a success, except ORA-24344 (a PL/SQL unit compiled with errors), which is an error. A
// connection that an error shows to be lost (ORA-00028, ORA-03113, ORA-03156, ...; the table in
// oci8.cc) reports itself invalid, so the pool drops it; ORA-00031, which answers a kill about
// its target, is not among them.
//
// Session tags: the `sql::SessionTags` of a call's context go to OCI_ATTR_MODULE (the module)
// and OCI_ATTR_ACTION and OCI_ATTR_CLIENT_INFO (the action), cut to 48, 32 and 64 bytes, before
// its round trip; a call without tags leaves the last ones in place.
//
// Thread-safety: the driver may open connections from any thread; a connection is used by one
// thread at a time (the pool's rule), except for the break that its call context triggers.
#pragma once

#include <memory>
#include <string>

#include "helper/fault/error.h"
#include "sql/driver.h"

namespace oci8 {

// An error reported by the client library: its number and its text (see above).
class OraError : public fault::ErrorValue {
 public:
  OraError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// True for an error after which a statement may have run although its answer never came: the
// call was cancelled (ORA-01013), it timed out (ORA-03156 and the codes clients also give for
// that), or the session or link went away (the table of lost connections above).
bool AnswerMayBeLost(int code);

std::shared_ptr<sql::driver::Driver> NewDriver();

// Registers the driver under "oci8" with the SQL layer; later calls do nothing.
void Register();

}  // namespace oci8
