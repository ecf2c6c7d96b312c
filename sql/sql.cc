#include "sql/sql.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>

#include "absl/strings/str_format.h"
#include "helper/locks/locks.h"
#include "helper/parseutil/parseutil.h"

namespace sql {

const fault::Error ErrDBClosed = fault::New("the database pool is closed");
const fault::Error ErrTxDone =
    fault::New("the transaction has already been committed or rolled back");
const fault::Error ErrStmtClosed = fault::New("the statement is closed");
const fault::Error ErrRowsClosed = fault::New("the rows are closed");

namespace internal {

using Clock = std::chrono::steady_clock;

struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  bool bad = false;  // set when a call reported the connection broken
};

class Pool;

// Closes driver connections when it goes out of scope: declared before a lock, it runs after
// the lock is released, so no driver call is ever made under the pool's mutex. A connection
// counts as open until its close has returned (the database may still hold its session until
// then), so that the pool never has more than its limit open.
struct ConnCloser {
  explicit ConnCloser(Pool& p) : pool(p) {}
  ~ConnCloser() { CloseAll(); }
  ConnCloser(const ConnCloser&) = delete;
  ConnCloser& operator=(const ConnCloser&) = delete;
  void CloseAll();

  Pool& pool;
  std::vector<std::unique_ptr<PooledConn>> conns;
  fault::Error first_error;
};

class Pool {
 public:
  Pool(std::shared_ptr<driver::Driver> drv, std::string dsn)
      : driver_(std::move(drv)), dsn_(std::move(dsn)) {}

  fault::Result<std::unique_ptr<PooledConn>> Acquire(const callctx::Context& ctx, bool always_new);
  void Release(std::unique_ptr<PooledConn> pc);
  fault::Error Close();
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetLifetime(std::chrono::nanoseconds d);
  PoolStats Stats() const;
  // A connection handed to a ConnCloser has been closed.
  void Closed() {
    locks::MutexLock lock(mu_);
    --num_open_;
    WakeAllLocked();
  }

 private:
  struct Request {
    std::unique_ptr<PooledConn> conn;  // handed over by Release
    bool fulfilled = false;
    locks::CondVar cv;  // wakes this waiter alone
  };
  // Wakes every waiter to look at the pool again (capacity, closing, its context).
  void WakeAllLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (Request* r : requests_) r->cv.notify_one();
  }

  bool ExpiredLocked(const PooledConn& pc, Clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return lifetime_.count() > 0 && now - pc.created >= lifetime_;
  }
  size_t IdleLimitLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    int n = max_idle_;
    if (max_open_ > 0 && n > max_open_) n = max_open_;
    return n <= 0 ? 0 : static_cast<size_t>(n);
  }
  // Moves idle connections beyond the idle limit or past their age into `closer`.
  void TrimIdleLocked(ConnCloser& closer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DequeueLocked(Request* req) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = std::find(requests_.begin(), requests_.end(), req);
    if (it != requests_.end()) requests_.erase(it);
  }

  // Constant after construction.
  const std::shared_ptr<driver::Driver> driver_;
  const std::string dsn_;

  mutable locks::Mutex mu_;
  std::vector<std::unique_ptr<PooledConn>> idle_ ABSL_GUARDED_BY(mu_);  // most recent last
  std::deque<Request*> requests_ ABSL_GUARDED_BY(mu_);                  // waiters in arrival order
  int num_open_ ABSL_GUARDED_BY(mu_) = 0;                               // includes opens under way
  int max_open_ ABSL_GUARDED_BY(mu_) = 0;
  int max_idle_ ABSL_GUARDED_BY(mu_) = 2;
  std::chrono::nanoseconds lifetime_ ABSL_GUARDED_BY(mu_){0};
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
  Clock::time_point last_busy_ ABSL_GUARDED_BY(mu_) = Clock::now();  // a connection last in use
};

void ConnCloser::CloseAll() {
  for (auto& pc : conns) {
    fault::Error e = pc->conn->Close();
    if (e && !first_error) first_error = e;
    pc.reset();
    pool.Closed();
  }
  conns.clear();
}

void Pool::TrimIdleLocked(ConnCloser& closer) {
  Clock::time_point now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (ExpiredLocked(**it, now)) {
      closer.conns.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  size_t limit = IdleLimitLocked();
  while (idle_.size() > limit) {
    closer.conns.push_back(std::move(idle_.front()));  // the oldest go first
    idle_.erase(idle_.begin());
  }
  WakeAllLocked();
}

fault::Result<std::unique_ptr<PooledConn>> Pool::Acquire(const callctx::Context& ctx,
                                                         bool always_new) {
  if (fault::Error e = ctx.Err()) return e;
  // Declared before the lock so that they go after it is released: the registration's
  // destructor may wait for a callback that takes mu_ (and uses req), and closing calls the
  // driver.
  Request req;
  callctx::Registration wakeup;
  ConnCloser closer(*this);
  locks::UniqueLock lock(mu_);
  bool queued = false;
  bool registered = false;
  for (;;) {
    if (req.fulfilled) return std::move(req.conn);
    if (closed_) {
      if (queued) DequeueLocked(&req);
      return ErrDBClosed;
    }
    if (fault::Error e = ctx.Err()) {
      if (queued) DequeueLocked(&req);
      return e;
    }
    if (!always_new) {
      Clock::time_point now = Clock::now();
      while (!idle_.empty()) {
        std::unique_ptr<PooledConn> pc = std::move(idle_.back());
        idle_.pop_back();
        if (ExpiredLocked(*pc, now)) {
          closer.conns.push_back(std::move(pc));
          continue;
        }
        if (queued) DequeueLocked(&req);
        return pc;
      }
    }
    if (max_open_ <= 0 || num_open_ < max_open_) {
      if (queued) DequeueLocked(&req);
      ++num_open_;
      lock.unlock();
      closer.CloseAll();
      fault::Result<std::unique_ptr<driver::Conn>> opened = driver_->Open(ctx, dsn_);
      lock.lock();
      if (!opened.ok()) {
        --num_open_;
        last_busy_ = Clock::now();
        WakeAllLocked();
        return opened.error();
      }
      auto pc = std::make_unique<PooledConn>();
      pc->conn = std::move(opened).value();
      pc->created = Clock::now();
      if (closed_) {
        closer.conns.push_back(std::move(pc));
        return ErrDBClosed;
      }
      return pc;
    }
    if (!queued) {
      requests_.push_back(&req);
      queued = true;
      ++waits_;
    }
    if (!closer.conns.empty()) {
      // Close what expired before waiting: its place may be the one this request waits for.
      lock.unlock();
      closer.CloseAll();
      lock.lock();
      continue;
    }
    if (ctx.CanEnd() && !registered) {
      registered = true;
      lock.unlock();
      wakeup = ctx.OnDone([this, &req] {
        locks::MutexLock l(mu_);
        req.cv.notify_one();
      });
      lock.lock();
      continue;
    }
    req.cv.wait(lock);
  }
}

void Pool::Release(std::unique_ptr<PooledConn> pc) {
  if (!pc) return;
  bool broken = pc->bad || !pc->conn->IsValid();
  ConnCloser closer(*this);
  locks::MutexLock lock(mu_);
  last_busy_ = Clock::now();
  if (!broken && !closed_ && !ExpiredLocked(*pc, last_busy_)) {
    if (!requests_.empty()) {
      Request* req = requests_.front();
      requests_.pop_front();
      req->conn = std::move(pc);
      req->fulfilled = true;
      req->cv.notify_one();
      return;
    }
    if (idle_.size() < IdleLimitLocked()) {
      idle_.push_back(std::move(pc));
      return;
    }
  }
  closer.conns.push_back(std::move(pc));
}

fault::Error Pool::Close() {
  ConnCloser closer(*this);
  {
    locks::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& pc : idle_) closer.conns.push_back(std::move(pc));
    idle_.clear();
    WakeAllLocked();
  }
  closer.CloseAll();
  return closer.first_error;
}

void Pool::SetMaxOpen(int n) {
  ConnCloser closer(*this);
  locks::MutexLock lock(mu_);
  max_open_ = n;
  if (n > 0 && max_idle_ > n) max_idle_ = n;
  TrimIdleLocked(closer);
}

void Pool::SetMaxIdle(int n) {
  ConnCloser closer(*this);
  locks::MutexLock lock(mu_);
  max_idle_ = (max_open_ > 0 && n > max_open_) ? max_open_ : n;
  TrimIdleLocked(closer);
}

void Pool::SetLifetime(std::chrono::nanoseconds d) {
  ConnCloser closer(*this);
  locks::MutexLock lock(mu_);
  lifetime_ = d;
  TrimIdleLocked(closer);
}

PoolStats Pool::Stats() const {
  locks::MutexLock lock(mu_);
  PoolStats s;
  s.open = num_open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = num_open_ - s.idle;
  s.waits = waits_;
  if (s.in_use == 0) s.idle_for = Clock::now() - last_busy_;
  return s;
}

// Something made on a leased connection that must be closed before the connection goes back.
struct Dependent {
  virtual ~Dependent() = default;
  virtual void ForceCloseLocked() = 0;
};

// One connection taken from the pool, with the lock that serialises the driver calls on it.
// It goes back to the pool when `FinishLocked` runs (the end of a transaction) or when the last
// holder lets go, after everything made on it has been closed, newest first.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<PooledConn> c)
      : pool(std::move(p)), pc(std::move(c)) {}
  ~Lease() {
    locks::MutexLock lock(mu);
    if (tx) {
      fault::Error e = tx->Rollback();
      NoteLocked(e);
      tx.reset();
    }
    FinishLocked();
  }

  // Records what an error says about the connection.
  void NoteLocked(const fault::Error& e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!pc) return;
    if (e && (fault::Is(e, ErrBadConn) || !pc->conn->IsValid())) pc->bad = true;
  }
  // The connection, or the error of using a lease that has been given back.
  fault::Error UsableLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (pc) return {};
    return in_tx ? ErrTxDone : ErrStmtClosed;
  }
  uint64_t AddLocked(Dependent* d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    uint64_t id = next_id++;
    deps.emplace(id, d);
    return id;
  }
  void FinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!deps.empty()) {
      auto last = std::prev(deps.end());
      Dependent* d = last->second;
      deps.erase(last);
      d->ForceCloseLocked();
    }
    if (pc) pool->Release(std::move(pc));
  }

  const std::shared_ptr<Pool> pool;
  locks::Mutex mu;
  std::unique_ptr<PooledConn> pc ABSL_GUARDED_BY(mu);       // null once given back
  std::unique_ptr<driver::Tx> tx ABSL_GUARDED_BY(mu);       // the open transaction
  bool in_tx ABSL_GUARDED_BY(mu) = false;                   // this lease belongs to a Tx
  std::map<uint64_t, Dependent*> deps ABSL_GUARDED_BY(mu);  // open statements and rows
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
};

struct StmtState : Dependent {
  StmtState(std::shared_ptr<Lease> l, std::unique_ptr<driver::Stmt> s) : lease(std::move(l)) {
    stmt = std::move(s);
    id = lease->AddLocked(this);
  }
  ~StmtState() override {
    locks::MutexLock lock(lease->mu);
    if (stmt) {
      lease->deps.erase(id);
      (void)CloseDriverLocked();  // the lease has noted what it says about the connection
    }
  }
  fault::Error CloseDriverLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lease->mu) {
    fault::Error e = stmt->Close();
    stmt.reset();
    lease->NoteLocked(e);
    return e;
  }
  // Closing is forced because the connection is going back: the lease notes the error.
  void ForceCloseLocked() override ABSL_EXCLUSIVE_LOCKS_REQUIRED(lease->mu) {
    if (stmt) (void)CloseDriverLocked();
  }
  // The error of using the statement now, if any.
  fault::Error UsableLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lease->mu) {
    if (fault::Error e = lease->UsableLocked()) return e;
    if (!stmt || closed) return ErrStmtClosed;
    return {};
  }

  const std::shared_ptr<Lease> lease;
  std::unique_ptr<driver::Stmt> stmt ABSL_GUARDED_BY(lease->mu);
  uint64_t id = 0;
  bool closed ABSL_GUARDED_BY(lease->mu) = false;  // Close was called (rows may still be open)
  int open_rows ABSL_GUARDED_BY(lease->mu) = 0;
};

struct RowsState : Dependent {
  RowsState(std::shared_ptr<StmtState> s, std::unique_ptr<driver::Rows> r, callctx::Context c)
      : stmt(std::move(s)), rows(std::move(r)), ctx(std::move(c)) {
    columns = rows->Columns();
    id = stmt->lease->AddLocked(this);
    ++stmt->open_rows;
  }
  ~RowsState() override { (void)Close(); }  // the lease notes what the error says

  fault::Error CloseDriverLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(stmt->lease->mu) {
    fault::Error e = rows->Close();
    rows.reset();
    stmt->lease->NoteLocked(e);
    if (--stmt->open_rows == 0 && stmt->closed && stmt->stmt) {
      stmt->lease->deps.erase(stmt->id);
      fault::Error se = stmt->CloseDriverLocked();
      if (!e) e = se;
    }
    return e;
  }
  // Closing is forced because the connection is going back: the lease notes the error.
  void ForceCloseLocked() override ABSL_EXCLUSIVE_LOCKS_REQUIRED(stmt->lease->mu) {
    if (rows) (void)CloseDriverLocked();
  }
  fault::Error Close() {
    if (!stmt) return {};
    fault::Error e;
    {
      locks::MutexLock lock(stmt->lease->mu);
      if (rows) {
        stmt->lease->deps.erase(id);
        e = CloseDriverLocked();
      }
    }
    stmt.reset();  // outside the lock: the last reference closes the statement and lease
    has_row = false;
    return e;
  }

  std::shared_ptr<StmtState> stmt;  // null once closed
  std::unique_ptr<driver::Rows> rows ABSL_GUARDED_BY(stmt->lease->mu);
  callctx::Context ctx;
  uint64_t id = 0;
  std::vector<std::string> columns;
  std::vector<Value> current;
  bool has_row = false;
  fault::Error err;
};

}  // namespace internal

using internal::Lease;
using internal::RowsState;
using internal::StmtState;

namespace {

fault::Error ErrorOf(const fault::Error& e) { return e; }
template <typename T>
fault::Error ErrorOf(const fault::Result<T>& r) {
  return r.error();
}

// Runs `op` on cached or new connections while the driver answers ErrBadConn (twice), then
// once more on a new connection.
template <typename Op>
auto WithRetry(Op op) -> decltype(op(false)) {
  for (int i = 0; i < 2; ++i) {
    auto r = op(false);
    if (!fault::Is(ErrorOf(r), ErrBadConn)) return r;
  }
  return op(true);
}

fault::Result<std::shared_ptr<Lease>> TakeLease(const std::shared_ptr<internal::Pool>& pool,
                                                const callctx::Context& ctx, bool always_new) {
  auto pc = pool->Acquire(ctx, always_new);
  if (!pc.ok()) return pc.error();
  return std::make_shared<Lease>(pool, std::move(pc).value());
}

// Prepares on a leased connection.
fault::Result<std::shared_ptr<StmtState>> PrepareLocked(const std::shared_ptr<Lease>& lease,
                                                        const callctx::Context& ctx,
                                                        std::string_view query,
                                                        const StmtOptions& options)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(lease->mu) {
  if (fault::Error e = lease->UsableLocked()) return e;
  auto st = lease->pc->conn->PrepareWith(ctx, query, options);
  if (!st.ok()) {
    lease->NoteLocked(st.error());
    return st.error();
  }
  return std::make_shared<StmtState>(lease, std::move(st).value());
}

fault::Result<std::unique_ptr<RowsState>> QueryLocked(const std::shared_ptr<StmtState>& st,
                                                      const callctx::Context& ctx,
                                                      const std::vector<Value>& args)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(st->lease->mu) {
  if (fault::Error e = st->UsableLocked()) return e;
  auto rows = st->stmt->Query(ctx, args);
  if (!rows.ok()) {
    st->lease->NoteLocked(rows.error());
    return rows.error();
  }
  return std::make_unique<RowsState>(st, std::move(rows).value(), ctx);
}

fault::Error ExecLocked(const std::shared_ptr<StmtState>& st, const callctx::Context& ctx,
                        const std::vector<Value>& args, std::vector<OutText>* outs = nullptr)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(st->lease->mu) {
  if (fault::Error e = st->UsableLocked()) return e;
  fault::Error e = outs ? st->stmt->ExecOut(ctx, args, *outs) : st->stmt->Exec(ctx, args);
  st->lease->NoteLocked(e);
  return e;
}

}  // namespace

// ---- Rows

Rows::Rows(std::unique_ptr<RowsState> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

std::vector<std::string> Rows::Columns() const {
  return state_ ? state_->columns : std::vector<std::string>{};
}

bool Rows::Next() {
  if (!state_ || !state_->stmt) return false;
  RowsState& s = *state_;
  fault::Result<bool> more = false;
  {
    locks::MutexLock lock(s.stmt->lease->mu);
    if (!s.rows) {
      s.err = s.stmt->lease->UsableLocked();
      if (!s.err) s.err = ErrRowsClosed;
      more = false;
    } else {
      more = s.rows->Next(s.ctx, s.current);
      if (!more.ok()) {
        s.stmt->lease->NoteLocked(more.error());
        s.err = more.error();
      }
    }
  }
  if (more.ok() && *more) {
    s.has_row = true;
    return true;
  }
  // The rows are done: Err holds what ended them, and the lease notes what a closing error says
  // about the connection.
  (void)s.Close();
  return false;
}

fault::Error Rows::Err() const { return state_ ? state_->err : fault::Error(); }

namespace {

fault::Error ScanError(size_t i, const std::string& why) {
  return fault::Errorf("cannot scan column %d: %s", i, why);
}

fault::Result<int64_t> ToInt(size_t i, const Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) {
    if (*d == static_cast<double>(static_cast<int64_t>(*d))) return static_cast<int64_t>(*d);
    return ScanError(i, absl::StrFormat("converting %g to an integer loses its fraction", *d));
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto n = parseutil::ParseInt64(*s);
    if (n.ok()) return *n;
    return ScanError(i, n.error().Text());
  }
  if (std::holds_alternative<timeutil::Time>(v)) {
    return ScanError(i, "converting a point in time to an integer is unsupported");
  }
  return ScanError(i, "converting NULL to an integer is unsupported");
}

// RFC 3339 with the fraction's trailing zeros dropped: 2024-05-06T07:08:09.5+02:00.
std::string FormatTime(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::CivilOf(t);
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                    c.minute, c.second);
  if (t.nanos != 0) {
    std::string frac = absl::StrFormat("%09d", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (t.utc_offset == 0) return out + "Z";
  int off = t.utc_offset < 0 ? -t.utc_offset : t.utc_offset;
  return out +
         absl::StrFormat("%c%02d:%02d", t.utc_offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::optional<std::string> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return absl::StrFormat("%g", *d);
  if (const auto* t = std::get_if<timeutil::Time>(&v)) return FormatTime(*t);
  return std::nullopt;
}

}  // namespace

fault::Error Rows::Scan(std::vector<Dest> dests) {
  if (!state_ || !state_->has_row) return fault::New("Scan called before Next found a row");
  const std::vector<Value>& row = state_->current;
  if (dests.size() != row.size()) {
    return fault::Errorf("Scan needs %d destinations for this row, got %d", row.size(),
                         dests.size());
  }
  for (size_t i = 0; i < dests.size(); ++i) {
    const Value& v = row[i];
    fault::Error e = std::visit(
        [&](auto* out) -> fault::Error {
          using T = std::remove_pointer_t<decltype(out)>;
          if constexpr (std::is_same_v<T, Value>) {
            *out = v;
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
            auto n = ToInt(i, v);
            if (!n.ok()) return n.error();
            if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
              return ScanError(i, absl::StrFormat("value %d out of range", *n));
            }
            *out = static_cast<T>(*n);
          } else if constexpr (std::is_same_v<T, timeutil::Time>) {
            const auto* t = std::get_if<timeutil::Time>(&v);
            if (!t) {
              return ScanError(i, std::holds_alternative<std::monostate>(v)
                                      ? "converting NULL to a point in time is unsupported"
                                      : "only a date or time value reads into a point in time");
            }
            *out = *t;
          } else if constexpr (std::is_same_v<T, std::string>) {
            auto t = ToText(v);
            if (!t) return ScanError(i, "converting NULL to a text is unsupported");
            *out = std::move(*t);
          } else {
            *out = ToText(v);
          }
          return {};
        },
        dests[i]);
    if (e) return e;
  }
  return {};
}

fault::Error Rows::Close() { return state_ ? state_->Close() : fault::Error(); }

// ---- Stmt

Stmt::Stmt(std::shared_ptr<StmtState> state) : state_(std::move(state)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    (void)Close();  // as the destructor would
    state_ = std::move(other.state_);
  }
  return *this;
}
Stmt::~Stmt() { (void)Close(); }  // the lease notes what the error says

fault::Error Stmt::Exec(const callctx::Context& ctx, const std::vector<Value>& args) {
  if (!state_) return ErrStmtClosed;
  locks::MutexLock lock(state_->lease->mu);
  return ExecLocked(state_, ctx, args);
}

fault::Error Stmt::ExecOut(const callctx::Context& ctx, const std::vector<Value>& args,
                           std::vector<OutText>& outs) {
  if (!state_) return ErrStmtClosed;
  locks::MutexLock lock(state_->lease->mu);
  return ExecLocked(state_, ctx, args, &outs);
}

fault::Result<Rows> Stmt::Query(const callctx::Context& ctx, const std::vector<Value>& args) {
  if (!state_) return ErrStmtClosed;
  locks::MutexLock lock(state_->lease->mu);
  auto rows = QueryLocked(state_, ctx, args);
  if (!rows.ok()) return rows.error();
  return Rows(std::move(rows).value());
}

fault::Error Stmt::Close() {
  if (!state_) return {};
  fault::Error e;
  {
    locks::MutexLock lock(state_->lease->mu);
    state_->closed = true;
    if (state_->stmt && state_->open_rows == 0) {
      state_->lease->deps.erase(state_->id);
      e = state_->CloseDriverLocked();
    }
  }
  state_.reset();
  return e;
}

// ---- Tx

Tx::Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (lease_) (void)Rollback();  // as the destructor would
    lease_ = std::move(other.lease_);
  }
  return *this;
}
namespace {

// Runs a freshly prepared statement once and closes it; the first error wins.
fault::Error ExecOnce(fault::Result<Stmt> st, const callctx::Context& ctx,
                      const std::vector<Value>& args, std::vector<OutText>* outs = nullptr) {
  if (!st.ok()) return st.error();
  fault::Error e = outs ? st->ExecOut(ctx, args, *outs) : st->Exec(ctx, args);
  fault::Error ce = st->Close();
  return e ? e : ce;
}

// Queries with a freshly prepared statement; the rows keep the statement (and its connection)
// until they are closed.
fault::Result<Rows> QueryOnce(fault::Result<Stmt> st, const callctx::Context& ctx,
                              const std::vector<Value>& args) {
  if (!st.ok()) return st.error();
  auto rows = st->Query(ctx, args);
  // With rows open this only marks the statement; without, the query's error is the one to report.
  (void)st->Close();
  return rows;
}

}  // namespace

Tx::~Tx() {
  if (lease_) (void)Rollback();  // nobody is left to tell; the lease notes what the error says
}

fault::Result<Stmt> Tx::Prepare(const callctx::Context& ctx, std::string_view query,
                                const StmtOptions& options) {
  if (!lease_) return ErrTxDone;
  locks::MutexLock lock(lease_->mu);
  auto st = PrepareLocked(lease_, ctx, query, options);
  if (!st.ok()) return st.error();
  return Stmt(std::move(st).value());
}

fault::Error Tx::Exec(const callctx::Context& ctx, std::string_view query,
                      const std::vector<Value>& args) {
  return ExecOnce(Prepare(ctx, query), ctx, args);
}

fault::Result<Rows> Tx::Query(const callctx::Context& ctx, std::string_view query,
                              const std::vector<Value>& args) {
  return QueryOnce(Prepare(ctx, query), ctx, args);
}

namespace {

fault::Error EndTx(std::shared_ptr<Lease>& lease, bool commit) {
  if (!lease) return ErrTxDone;
  fault::Error e;
  {
    locks::MutexLock lock(lease->mu);
    if (!lease->tx) {
      e = ErrTxDone;
    } else {
      // Statements and rows of the transaction close before it ends, newest first.
      while (!lease->deps.empty()) {
        auto last = std::prev(lease->deps.end());
        internal::Dependent* d = last->second;
        lease->deps.erase(last);
        d->ForceCloseLocked();
      }
      e = commit ? lease->tx->Commit() : lease->tx->Rollback();
      lease->NoteLocked(e);
      lease->tx.reset();
      lease->FinishLocked();
    }
  }
  lease.reset();
  return e;
}

}  // namespace

void Tx::CommitWithNextStatement() {
  if (!lease_) return;
  locks::MutexLock lock(lease_->mu);
  if (lease_->tx) lease_->tx->CommitWithNextStatement();
}

fault::Error Tx::Commit() { return EndTx(lease_, true); }
fault::Error Tx::Rollback() { return EndTx(lease_, false); }

// ---- DB

DB::DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() { (void)pool_->Close(); }  // nobody is left to tell

fault::Result<std::shared_ptr<DB>> DB::Open(const std::string& driver_name, std::string dsn) {
  std::shared_ptr<driver::Driver> drv = LookupDriver(driver_name);
  if (!drv) {
    return fault::Errorf("no SQL driver is registered as \"%s\"", driver_name);
  }
  return OpenWith(std::move(drv), std::move(dsn));
}

std::shared_ptr<DB> DB::OpenWith(std::shared_ptr<driver::Driver> drv, std::string dsn) {
  return std::shared_ptr<DB>(
      new DB(std::make_shared<internal::Pool>(std::move(drv), std::move(dsn))));
}

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_->SetLifetime(d); }
PoolStats DB::Stats() const { return pool_->Stats(); }
fault::Error DB::Close() { return pool_->Close(); }

fault::Error DB::Ping(const callctx::Context& ctx) {
  return WithRetry([&](bool always_new) -> fault::Error {
    auto lease = TakeLease(pool_, ctx, always_new);
    if (!lease.ok()) return lease.error();
    locks::MutexLock lock((*lease)->mu);
    fault::Error e = (*lease)->pc->conn->Ping(ctx);
    (*lease)->NoteLocked(e);
    return e;
  });
}

fault::Result<Tx> DB::BeginTx(const callctx::Context& ctx) {
  return WithRetry([&](bool always_new) -> fault::Result<Tx> {
    auto lease = TakeLease(pool_, ctx, always_new);
    if (!lease.ok()) return lease.error();
    std::shared_ptr<Lease> l = std::move(lease).value();
    {
      locks::MutexLock lock(l->mu);
      auto tx = l->pc->conn->Begin(ctx);
      if (!tx.ok()) {
        l->NoteLocked(tx.error());
        return tx.error();
      }
      l->tx = std::move(tx).value();
      l->in_tx = true;
    }
    return Tx(std::move(l));
  });
}

fault::Result<Stmt> DB::Prepare(const callctx::Context& ctx, std::string_view query,
                                const StmtOptions& options) {
  return WithRetry([&](bool always_new) -> fault::Result<Stmt> {
    auto lease = TakeLease(pool_, ctx, always_new);
    if (!lease.ok()) return lease.error();
    std::shared_ptr<Lease> l = std::move(lease).value();
    locks::MutexLock lock(l->mu);
    auto st = PrepareLocked(l, ctx, query, options);
    if (!st.ok()) return st.error();
    return Stmt(std::move(st).value());
  });
}

fault::Error DB::Exec(const callctx::Context& ctx, std::string_view query,
                      const std::vector<Value>& args) {
  return ExecOnce(Prepare(ctx, query), ctx, args);
}

fault::Error DB::ExecOut(const callctx::Context& ctx, std::string_view query,
                         const std::vector<Value>& args, std::vector<OutText>& outs) {
  return ExecOnce(Prepare(ctx, query), ctx, args, &outs);
}

fault::Result<Rows> DB::Query(const callctx::Context& ctx, std::string_view query,
                              const std::vector<Value>& args) {
  return QueryOnce(Prepare(ctx, query), ctx, args);
}

fault::Result<std::vector<std::vector<std::string>>> QueryTexts(const callctx::Context& ctx, DB& db,
                                                                std::string_view query,
                                                                size_t columns,
                                                                const std::vector<Value>& args) {
  auto rows = db.Query(ctx, query, args);
  if (!rows.ok()) return rows.error();
  std::vector<std::vector<std::string>> out;
  fault::Error failure;
  while (!failure && rows->Next()) {
    std::vector<std::optional<std::string>> cells(columns);
    std::vector<Rows::Dest> dests;
    for (auto& cell : cells) dests.emplace_back(&cell);
    failure = rows->Scan(std::move(dests));
    std::vector<std::string> row;
    for (auto& cell : cells) row.push_back(cell.value_or(""));
    if (!failure) out.push_back(std::move(row));
  }
  if (!failure) failure = rows->Err();
  (void)rows->Close();  // what was read, or the read's error, is the outcome
  if (failure) return failure;
  return out;
}

}  // namespace sql
