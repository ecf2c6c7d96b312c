// The interface between the SQL layer (`sql::DB`) and a database driver, and the registry of
// drivers by name.
//
// A driver opens connections from a connection string. A connection is used by one caller at a
// time (the pool guarantees it); the only call that may arrive from another thread while a
// connection is busy is the interruption a driver arranges itself through the call context.
// Errors a driver returns reach the caller of the SQL layer unchanged.
//
// Session tags: a call context may carry `SessionTags` (see `WithSessionTags`), texts that the
// SQL layer passes through unread and that a driver hands to its database before the call's
// next round trip, so that the database can show who does what (Oracle: v$session, audit).
//
// A connection reports that it is broken through `IsValid()` (checked by the pool after every
// use) or by returning `ErrBadConn` from a call that did nothing yet; either way the pool closes
// it instead of keeping it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

namespace sql {

// A value bound to a placeholder or read from a column: NULL (monostate), an integer, a
// floating-point number, a text, or a point in time (read from date and time columns).
using Value = std::variant<std::monostate, int64_t, double, std::string, timeutil::Time>;

// A placeholder that the statement assigns, such as a PL/SQL block's `:1 := ...` (Oracle binds
// every placeholder of a block IN OUT): bound NULL, with room for `max_bytes` bytes of text;
// once the statement has run, `value` holds the text assigned, or nullopt for NULL. A value
// longer than the room fails the statement (Oracle: ORA-06502).
struct OutText {
  size_t max_bytes = 0;
  std::optional<std::string> value;
};

// Who makes a call, for the database's own records. Opaque to the SQL layer.
struct SessionTags {
  std::string module;  // the program making the call
  std::string action;  // the operation under way
  // What the request is for (Oracle: CLIENT_IDENTIFIER, which audit records carry); empty
  // clears it.
  std::string client_identifier;
  friend bool operator==(const SessionTags&, const SessionTags&) = default;
};

// A context that carries `tags` (and ends when `ctx` ends).
callctx::Context WithSessionTags(const callctx::Context& ctx, SessionTags tags);
// The tags `ctx` carries, or null.
const SessionTags* SessionTagsOf(const callctx::Context& ctx);

// "bad connection": a driver returns this (and only this) when a call failed before
// anything reached the database because the connection is unusable; the pool then retries the
// operation on another connection.
extern const fault::Error ErrBadConn;

// Options of one prepared statement. A driver uses those it can and ignores the others.
struct StmtOptions {
  // Rows a query brings in each round trip, beyond those the caller asks for, so that the next
  // fetches need none; 0 leaves the driver's setting.
  uint32_t prefetch_rows = 0;
};

namespace driver {

class Rows {
 public:
  virtual ~Rows() = default;
  virtual std::vector<std::string> Columns() const = 0;
  // Reads the next row into `dest` (one value per column). Returns false at the end.
  virtual fault::Result<bool> Next(const callctx::Context& ctx, std::vector<Value>& dest) = 0;
  virtual fault::Error Close() = 0;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  // Runs a statement that returns no rows.
  virtual fault::Error Exec(const callctx::Context& ctx, const std::vector<Value>& args) = 0;
  // The same with placeholders that the statement assigns: `args` bind the first ones, `outs`
  // those after them, and receive their values. A driver without output binds refuses.
  virtual fault::Error ExecOut(const callctx::Context& ctx, const std::vector<Value>& args,
                               std::vector<OutText>& outs) {
    if (outs.empty()) return Exec(ctx, args);
    return fault::New("the database driver has no output binds");
  }
  // Runs a query; the rows stay valid until they are closed, and the statement outlives them.
  virtual fault::Result<std::unique_ptr<Rows>> Query(const callctx::Context& ctx,
                                                     const std::vector<Value>& args) = 0;
  virtual fault::Error Close() = 0;
};

// A transaction; a driver may bound its end by the context given to `Conn::Begin`.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual fault::Error Commit() = 0;
  virtual fault::Error Rollback() = 0;
  // Asks that the next statement of the transaction that is not a query commits it in its own
  // round trip when it succeeds (OCI: OCI_COMMIT_ON_SUCCESS); `Commit` then ends the
  // transaction without one unless more work followed. A driver that cannot ignores it, and
  // `Commit` commits as ever.
  virtual void CommitWithNextStatement() {}
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual fault::Result<std::unique_ptr<Stmt>> Prepare(const callctx::Context& ctx,
                                                       std::string_view query) = 0;
  // The same with options; a driver without any ignores them.
  virtual fault::Result<std::unique_ptr<Stmt>> PrepareWith(const callctx::Context& ctx,
                                                           std::string_view query,
                                                           const StmtOptions& options) {
    (void)options;
    return Prepare(ctx, query);
  }
  // Starts a transaction; statements prepared afterwards run inside it until it ends.
  virtual fault::Result<std::unique_ptr<Tx>> Begin(const callctx::Context& ctx) = 0;
  virtual fault::Error Ping(const callctx::Context& ctx) = 0;
  // False once the connection is known to be broken; it is then never reused.
  virtual bool IsValid() const = 0;
  virtual fault::Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens one connection, within `ctx`'s deadline: connecting and logging in end when it
  // passes, with the context's error or the driver's. Safe to call from several threads at once.
  virtual fault::Result<std::unique_ptr<Conn>> Open(const callctx::Context& ctx,
                                                    std::string_view dsn) = 0;
  // Whether connections of `dsn` log in with external credentials (a wallet, Kerberos, the
  // operating system) rather than a user name and password of the connection string. False
  // when the driver has none, or the connection string does not parse.
  virtual bool UsesExternalCredentials(std::string_view dsn) const {
    (void)dsn;
    return false;
  }
};

}  // namespace driver

// Makes a driver available under `name`. Fails when the name is taken or the driver is null.
fault::Error Register(const std::string& name, std::shared_ptr<driver::Driver> drv);
// The driver registered under `name`, or null.
std::shared_ptr<driver::Driver> LookupDriver(const std::string& name);
// Sorted names of the registered drivers.
std::vector<std::string> Drivers();

}  // namespace sql
