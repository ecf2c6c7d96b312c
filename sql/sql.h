// The SQL layer: a pool of driver connections with transactions, prepared statements and rows.
//
// `DB::Open` makes a pool handle for a registered driver and a connection string; no connection
// is made until the first use. Every operation takes a connection from the pool (an idle one, or
// a new one while the open limit allows), and a request beyond the limit waits until one is free
// or its call context ends. A connection goes back to the pool when the operation, transaction,
// statement or rows that held it end; one that the driver reports broken is closed instead.
//
// Ownership: a `Tx` holds its connection until `Commit` or `Rollback` (its destructor rolls
// back). A `Stmt` prepared on the pool holds one connection until it is closed; one prepared on a
// transaction uses the transaction's connection, and the connection returns to the pool only
// when the transaction and every statement and rows made from it have ended. `Rows` keep their
// statement open until they are closed. Everything is released on every way out, last taken
// first, and destructors close what was left open.
//
// Thread-safety: a `DB` may be used from any number of threads at once. A `Tx`, `Stmt` or
// `Rows` serialises calls on its connection, but one object is meant for one caller at a time.
// Errors of the driver pass through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "sql/driver.h"

namespace sql {

// "the database pool is closed"
extern const fault::Error ErrDBClosed;
// "the transaction has already been committed or rolled back"
extern const fault::Error ErrTxDone;
// "the statement is closed"
extern const fault::Error ErrStmtClosed;
// "the rows are closed"
extern const fault::Error ErrRowsClosed;

namespace internal {
class Pool;
struct Lease;
struct StmtState;
struct RowsState;
}  // namespace internal

// A result set. Iterate with `Next`, read the current row with `Scan`, check `Err` at the end.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  std::vector<std::string> Columns() const;
  // Moves to the next row; false at the end or on an error (see `Err`). The rows close
  // themselves when they end.
  bool Next();
  // The error that ended the iteration, if any.
  fault::Error Err() const;

  // One destination per column, in column order.
  using Dest = std::variant<int64_t*, int*, std::string*, std::optional<std::string>*,
                            timeutil::Time*, Value*>;
  // Copies the current row into the destinations. A NULL reads as an error into an integer, a
  // text or a time, as nullopt into an optional text; texts holding decimal integers read into
  // integers, points in time into texts in RFC 3339 form; only a point in time reads into a time.
  fault::Error Scan(std::vector<Dest> dests);

  fault::Error Close();

 private:
  friend class Stmt;
  friend class DB;
  explicit Rows(std::unique_ptr<internal::RowsState> state);
  std::unique_ptr<internal::RowsState> state_;
};

// A prepared statement.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Runs the statement with positional arguments; the count of affected rows is not reported.
  fault::Error Exec(const callctx::Context& ctx, const std::vector<Value>& args = {});
  // The same with placeholders the statement assigns (see OutText): `args` bind the first,
  // `outs` the ones after them and receive what the statement assigned.
  fault::Error ExecOut(const callctx::Context& ctx, const std::vector<Value>& args,
                       std::vector<OutText>& outs);
  fault::Result<Rows> Query(const callctx::Context& ctx, const std::vector<Value>& args = {});
  // Closes the statement (once its rows are closed, too). Safe to call more than once.
  fault::Error Close();

 private:
  friend class Tx;
  friend class DB;
  explicit Stmt(std::shared_ptr<internal::StmtState> state);
  std::shared_ptr<internal::StmtState> state_;
};

// A transaction on one connection. The driver may bound `Commit` and `Rollback` by the context
// given to `BeginTx` (the "oci8" driver does: a commit after that context has ended commits
// nothing).
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  // Rolls back when neither Commit nor Rollback was called.
  ~Tx();

  fault::Result<Stmt> Prepare(const callctx::Context& ctx, std::string_view query,
                              const StmtOptions& options = {});
  fault::Error Exec(const callctx::Context& ctx, std::string_view query,
                    const std::vector<Value>& args = {});
  fault::Result<Rows> Query(const callctx::Context& ctx, std::string_view query,
                            const std::vector<Value>& args = {});
  // Lets the next statement of the transaction that is not a query carry the commit in its own
  // round trip when the driver can (see driver::Tx::CommitWithNextStatement); `Commit` is still
  // called to end the transaction, and costs no round trip when nothing followed. Meant for the
  // last statement of a transaction.
  void CommitWithNextStatement();
  // Both end the transaction even when the driver fails; a second call gives ErrTxDone.
  fault::Error Commit();
  fault::Error Rollback();

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<internal::Lease> lease);
  std::shared_ptr<internal::Lease> lease_;
};

// Counts of the pool, for tests and monitoring.
struct PoolStats {
  int open = 0;       // connections open, in use or idle
  int in_use = 0;     // connections held by an operation
  int idle = 0;       // connections kept for reuse
  int64_t waits = 0;  // requests that had to wait for a connection
  // How long no connection has been in use (since the last one came back, or since the pool
  // was made); 0 while one is.
  std::chrono::nanoseconds idle_for{0};
};

// The pool handle.
class DB {
 public:
  // A pool for the driver registered under `driver_name` (no connection is made). Fails only
  // when no such driver is registered.
  static fault::Result<std::shared_ptr<DB>> Open(const std::string& driver_name, std::string dsn);
  // The same over a given driver (for drivers that are not registered).
  static std::shared_ptr<DB> OpenWith(std::shared_ptr<driver::Driver> drv, std::string dsn);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // At most n connections open at once; n <= 0 means no limit. Lowering the limit closes
  // surplus idle connections.
  void SetMaxOpenConns(int n);
  // At most n idle connections kept; n <= 0 keeps none. Capped to the open limit.
  void SetMaxIdleConns(int n);
  // Connections older than d are closed instead of reused; d <= 0 means no age limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  // Takes (or opens) a connection and checks that the database answers.
  fault::Error Ping(const callctx::Context& ctx);
  fault::Result<Tx> BeginTx(const callctx::Context& ctx);
  fault::Result<Stmt> Prepare(const callctx::Context& ctx, std::string_view query,
                              const StmtOptions& options = {});
  fault::Error Exec(const callctx::Context& ctx, std::string_view query,
                    const std::vector<Value>& args = {});
  // Exec with placeholders the statement assigns (see Stmt::ExecOut).
  fault::Error ExecOut(const callctx::Context& ctx, std::string_view query,
                       const std::vector<Value>& args, std::vector<OutText>& outs);
  fault::Result<Rows> Query(const callctx::Context& ctx, std::string_view query,
                            const std::vector<Value>& args = {});

  // Closes the idle connections and refuses new work with ErrDBClosed; connections in use are
  // closed when they come back. Returns the first error of closing; later calls do nothing.
  fault::Error Close();

  PoolStats Stats() const;

 private:
  explicit DB(std::shared_ptr<internal::Pool> pool);
  std::shared_ptr<internal::Pool> pool_;
};

// The rows of `query` on `db`, each as the texts of its first `columns` columns (NULL as ""),
// read to the end and closed; or the error of the query or of a read.
fault::Result<std::vector<std::vector<std::string>>> QueryTexts(
    const callctx::Context& ctx, DB& db, std::string_view query, size_t columns,
    const std::vector<Value>& args = {});

}  // namespace sql
