#include "sql/oci8/oci8.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "sql/oci8/dsn.h"
#include "sql/oci8/library.h"

namespace oci8 {

using namespace oci;  // NOLINT: the OCI names read best unqualified here

namespace {

constexpr ub4 kErrorBufferSize = OCI_ERROR_MAXMSG_SIZE2;

// Error numbers after which the session or its link is gone.
bool IsLostConnection(int code) {
  switch (code) {
    case 28:
    case 1012:
    case 3113:
    case 3114:
    case 3122:
    case 3135:
    case 12153:
    case 12537:
    case 12547:
    case 12570:
    case 12583:
    case 28511:
      return true;
    default:
      return false;
  }
}

// The error of a failed call: the first diagnostic record of `handle` (an error handle, or the
// environment for environment-level calls), its trailing newline removed.
fault::Error CallError(const Api& api, void* handle, ub4 handle_type, sword rc, const char* call) {
  if (rc == OCI_INVALID_HANDLE) return fault::Errorf("oci8: %s: invalid handle", call);
  if (handle) {
    sb4 code = 0;
    OraText buf[kErrorBufferSize];
    buf[0] = 0;
    if (api.ErrorGet(handle, 1, nullptr, &code, buf, kErrorBufferSize, handle_type) ==
        OCI_SUCCESS) {
      std::string text(reinterpret_cast<const char*>(buf),
                       strnlen(reinterpret_cast<const char*>(buf), kErrorBufferSize));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) return fault::Make<OraError>(code, std::move(text));
    }
  }
  return fault::Errorf("oci8: %s failed with return code %d", call, rc);
}

bool Ok(sword rc) { return rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO; }

class Conn;

// Interrupts the connection's running call when `ctx` ends, from the thread that ends it.
// `Finish` unregisters (waiting for a break under way) and resets the break state.
class BreakGuard {
 public:
  BreakGuard(const Api& api, OCISvcCtx* svc, OCIError* break_err, const callctx::Context& ctx)
      : api_(api), svc_(svc), break_err_(break_err) {
    if (ctx.CanEnd()) {
      reg_ = ctx.OnDone([this] {
        api_.Break(svc_, break_err_);
        broke_ = true;
      });
    }
  }
  ~BreakGuard() { Finish(); }
  // True when the break was sent before the call started.
  bool AlreadyBroken() const { return broke_; }
  // Returns true when a break was sent.
  bool Finish() {
    if (finished_) return broke_;
    finished_ = true;
    reg_.Release();
    if (broke_) api_.Reset(svc_, break_err_);
    return broke_;
  }

 private:
  const Api& api_;
  OCISvcCtx* svc_;
  OCIError* break_err_;
  std::atomic<bool> broke_{false};
  bool finished_ = false;
  callctx::Registration reg_;  // last: unregistered before the fields the callback uses go
};

class Conn : public sql::driver::Conn {
 public:
  static fault::Result<std::unique_ptr<sql::driver::Conn>> Open(std::shared_ptr<const Library> lib,
                                                                DSN dsn);
  // The pool closes a connection through Close and sees its error; one destroyed unclosed has
  // nobody to tell.
  ~Conn() override { (void)Teardown(); }

  fault::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const callctx::Context& ctx,
                                                            std::string_view query) override;
  fault::Result<std::unique_ptr<sql::driver::Tx>> Begin(const callctx::Context& ctx) override;
  fault::Error Ping(const callctx::Context& ctx) override;
  bool IsValid() const override;
  fault::Error Close() override { return Teardown(); }

  const Api& api() const { return lib_->api(); }
  OCISvcCtx* svc() const { return svc_; }
  OCIError* err() const { return err_; }
  const DSN& dsn() const { return dsn_; }
  bool in_tx() const { return in_tx_; }

  // The error of a failed call on this connection, noting a lost connection.
  fault::Error Fail(sword rc, const char* call) {
    fault::Error e = CallError(api(), err_, OCI_HTYPE_ERROR, rc, call);
    if (const auto* ora = fault::As<OraError>(e); ora && IsLostConnection(ora->code())) {
      valid_ = false;
    }
    if (rc == OCI_INVALID_HANDLE) valid_ = false;
    return e;
  }

  // Runs a call that may block on the database, interrupting it when ctx ends.
  template <typename Call>
  fault::Error Interruptible(const callctx::Context& ctx, const char* name, Call call,
                             sword* rc_out = nullptr) {
    if (fault::Error e = ctx.Err()) return e;
    BreakGuard guard(api(), svc_, break_err_, ctx);
    if (guard.AlreadyBroken()) {
      guard.Finish();
      return ctx.Err();
    }
    sword rc = call();
    if (rc_out) *rc_out = rc;
    bool broke = guard.Finish();
    if (Ok(rc) || rc == OCI_NO_DATA) return {};
    if (broke) return ctx.Err();
    return Fail(rc, name);
  }

  void EndTx() { in_tx_ = false; }
  // Only a read-only or serializable transaction needs OCITransStart, a round trip of its own;
  // a read-write one begins with its first statement.
  bool ExplicitStart() const {
    return dsn_.isolation == Isolation::kReadOnly || dsn_.isolation == Isolation::kSerializable;
  }

 private:
  friend class Tx;
  explicit Conn(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}
  fault::Error Teardown();

  const std::shared_ptr<const Library> lib_;
  DSN dsn_;
  OCIEnv* env_ = nullptr;
  OCIError* err_ = nullptr;
  OCIError* break_err_ = nullptr;  // used only by the break, which may run on another thread
  OCIServer* srv_ = nullptr;
  OCISvcCtx* svc_ = nullptr;
  OCISession* ses_ = nullptr;
  OCITrans* trans_ = nullptr;
  bool attached_ = false;
  bool session_begun_ = false;
  bool in_tx_ = false;
  std::atomic<bool> valid_{true};
};

fault::Result<std::unique_ptr<sql::driver::Conn>> Conn::Open(std::shared_ptr<const Library> lib,
                                                             DSN dsn) {
  std::unique_ptr<Conn> c(new Conn(std::move(lib)));  // tears down what was made on failure
  c->dsn_ = std::move(dsn);
  const Api& a = c->api();
  ub2 charset = c->dsn_.utf8 ? OCI_CHARSET_AL32UTF8 : 0;
  sword rc = a.EnvNlsCreate(&c->env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                            charset, charset);
  if (rc != OCI_SUCCESS) {
    return CallError(a, c->env_, OCI_HTYPE_ENV, rc, "OCIEnvNlsCreate");
  }
  auto alloc = [&](void** handle, ub4 type, const char* what) -> fault::Error {
    sword r = a.HandleAlloc(c->env_, handle, type, 0, nullptr);
    if (r != OCI_SUCCESS) {
      return fault::Wrapf(std::string("oci8: allocating the ") + what + " handle: {{err}}",
                          CallError(a, c->env_, OCI_HTYPE_ENV, r, "OCIHandleAlloc"));
    }
    return {};
  };
  if (auto e = alloc(reinterpret_cast<void**>(&c->err_), OCI_HTYPE_ERROR, "error")) return e;
  if (auto e = alloc(reinterpret_cast<void**>(&c->break_err_), OCI_HTYPE_ERROR, "error")) {
    return e;
  }
  if (auto e = alloc(reinterpret_cast<void**>(&c->srv_), OCI_HTYPE_SERVER, "server")) return e;
  if (auto e = alloc(reinterpret_cast<void**>(&c->svc_), OCI_HTYPE_SVCCTX, "service context")) {
    return e;
  }
  if (auto e = alloc(reinterpret_cast<void**>(&c->ses_), OCI_HTYPE_SESSION, "session")) return e;

  const DSN& d = c->dsn_;
  std::string connect = d.external_auth ? std::string() : d.connect;
  rc = a.ServerAttach(c->srv_, c->err_, reinterpret_cast<const OraText*>(connect.data()),
                      static_cast<sb4>(connect.size()), OCI_DEFAULT);
  if (!Ok(rc)) return c->Fail(rc, "OCIServerAttach");
  c->attached_ = true;

  rc = a.AttrSet(c->svc_, OCI_HTYPE_SVCCTX, c->srv_, 0, OCI_ATTR_SERVER, c->err_);
  if (!Ok(rc)) return c->Fail(rc, "OCIAttrSet");
  ub4 cred = d.external_auth ? OCI_CRED_EXT : OCI_CRED_RDBMS;
  if (!d.external_auth) {
    rc = a.AttrSet(c->ses_, OCI_HTYPE_SESSION,
                   const_cast<void*>(static_cast<const void*>(d.username.data())),
                   static_cast<ub4>(d.username.size()), OCI_ATTR_USERNAME, c->err_);
    if (!Ok(rc)) return c->Fail(rc, "OCIAttrSet");
    rc = a.AttrSet(c->ses_, OCI_HTYPE_SESSION,
                   const_cast<void*>(static_cast<const void*>(d.password.data())),
                   static_cast<ub4>(d.password.size()), OCI_ATTR_PASSWORD, c->err_);
    if (!Ok(rc)) return c->Fail(rc, "OCIAttrSet");
  }
  rc = a.AttrSet(c->svc_, OCI_HTYPE_SVCCTX, c->ses_, 0, OCI_ATTR_SESSION, c->err_);
  if (!Ok(rc)) return c->Fail(rc, "OCIAttrSet");
  rc = a.SessionBegin(c->svc_, c->err_, c->ses_, cred, OCI_DEFAULT | d.session_mode);
  if (!Ok(rc)) return c->Fail(rc, "OCISessionBegin");
  c->session_begun_ = true;

  if (c->ExplicitStart()) {
    if (auto e = alloc(reinterpret_cast<void**>(&c->trans_), OCI_HTYPE_TRANS, "transaction")) {
      return e;
    }
    rc = a.AttrSet(c->svc_, OCI_HTYPE_SVCCTX, c->trans_, 0, OCI_ATTR_TRANS, c->err_);
    if (!Ok(rc)) return c->Fail(rc, "OCIAttrSet");
  }
  return std::unique_ptr<sql::driver::Conn>(std::move(c));
}

fault::Error Conn::Teardown() {
  if (!env_) return {};
  const Api& a = api();
  fault::Error first;
  auto note = [&](sword rc, const char* call) {
    if (!Ok(rc) && !first) first = CallError(a, err_, OCI_HTYPE_ERROR, rc, call);
  };
  if (in_tx_ && session_begun_) {
    // Ending a session commits; an unfinished transaction must not.
    note(a.TransRollback(svc_, err_, OCI_DEFAULT), "OCITransRollback");
    in_tx_ = false;
  }
  if (session_begun_) {
    note(a.SessionEnd(svc_, err_, ses_, OCI_DEFAULT), "OCISessionEnd");
    session_begun_ = false;
  }
  if (attached_) {
    note(a.ServerDetach(srv_, err_, OCI_DEFAULT), "OCIServerDetach");
    attached_ = false;
  }
  if (trans_) a.HandleFree(std::exchange(trans_, nullptr), OCI_HTYPE_TRANS);
  if (ses_) a.HandleFree(std::exchange(ses_, nullptr), OCI_HTYPE_SESSION);
  if (svc_) a.HandleFree(std::exchange(svc_, nullptr), OCI_HTYPE_SVCCTX);
  if (srv_) a.HandleFree(std::exchange(srv_, nullptr), OCI_HTYPE_SERVER);
  if (break_err_) a.HandleFree(std::exchange(break_err_, nullptr), OCI_HTYPE_ERROR);
  if (err_) a.HandleFree(std::exchange(err_, nullptr), OCI_HTYPE_ERROR);
  a.HandleFree(std::exchange(env_, nullptr), OCI_HTYPE_ENV);
  valid_ = false;
  return first;
}

bool Conn::IsValid() const {
  if (!valid_ || !env_) return false;
  ub4 status = OCI_SERVER_NORMAL;
  if (api().AttrGet(srv_, OCI_HTYPE_SERVER, &status, nullptr, OCI_ATTR_SERVER_STATUS, err_) ==
          OCI_SUCCESS &&
      status == OCI_SERVER_NOT_CONNECTED) {
    return false;
  }
  return true;
}

fault::Error Conn::Ping(const callctx::Context& ctx) {
  return Interruptible(ctx, "OCIPing", [&] { return api().Ping(svc_, err_, OCI_DEFAULT); });
}

// ---- rows

struct Column {
  std::string name;
  ub2 type = SQLT_CHR;  // what the column is defined as: SQLT_INT, SQLT_FLT or SQLT_CHR
  std::vector<char> buf;
  int64_t integer = 0;
  double number = 0;
  sb2 ind = OCI_IND_NULL;
  ub2 len = 0;
};

class Rows : public sql::driver::Rows {
 public:
  Rows(Conn* conn, OCIStmt* stmt, std::vector<Column> cols)
      : conn_(conn), stmt_(stmt), cols_(std::move(cols)) {}
  std::vector<std::string> Columns() const override {
    std::vector<std::string> names;
    for (const Column& c : cols_) names.push_back(c.name);
    return names;
  }
  fault::Result<bool> Next(const callctx::Context& ctx, std::vector<sql::Value>& dest) override {
    if (done_) return false;
    sword rc = OCI_SUCCESS;
    fault::Error e = conn_->Interruptible(
        ctx, "OCIStmtFetch2",
        [&] {
          return conn_->api().StmtFetch2(stmt_, conn_->err(), 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
        },
        &rc);
    if (e) return e;
    if (rc == OCI_NO_DATA) {
      done_ = true;
      return false;
    }
    dest.assign(cols_.size(), sql::Value());
    for (size_t i = 0; i < cols_.size(); ++i) {
      const Column& c = cols_[i];
      if (c.ind == OCI_IND_NULL) continue;
      if (c.ind != OCI_IND_NOTNULL) {
        return fault::Errorf("oci8: the value of column %s was truncated", c.name);
      }
      if (c.type == SQLT_INT) {
        dest[i] = c.integer;
      } else if (c.type == SQLT_FLT) {
        dest[i] = c.number;
      } else {
        dest[i] = std::string(c.buf.data(), std::min<size_t>(c.len, c.buf.size()));
      }
    }
    return true;
  }
  fault::Error Close() override {
    done_ = true;
    return {};
  }

 private:
  Conn* conn_;
  OCIStmt* stmt_;
  std::vector<Column> cols_;  // the define buffers; their addresses stay fixed
  bool done_ = false;
};

// ---- statements

struct BindSlot {
  int64_t integer = 0;
  double number = 0;
  std::string text;
  sb2 ind = OCI_IND_NOTNULL;
};

class Stmt : public sql::driver::Stmt {
 public:
  Stmt(Conn* conn, OCIStmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~Stmt() override { (void)Close(); }  // the SQL layer closes through Close and sees its error
  void set_type(ub2 type) { type_ = type; }

  fault::Error Exec(const callctx::Context& ctx, const std::vector<sql::Value>& args) override {
    if (fault::Error e = Bind(args)) return e;
    return Execute(ctx);
  }

  fault::Result<std::unique_ptr<sql::driver::Rows>> Query(
      const callctx::Context& ctx, const std::vector<sql::Value>& args) override {
    if (fault::Error e = Bind(args)) return e;
    if (fault::Error e = Execute(ctx)) return e;
    return Describe();
  }

  fault::Error Close() override {
    if (!stmt_) return {};
    sword rc = conn_->api().StmtRelease(std::exchange(stmt_, nullptr), conn_->err(), nullptr, 0,
                                        OCI_DEFAULT);
    return Ok(rc) ? fault::Error() : conn_->Fail(rc, "OCIStmtRelease");
  }

 private:
  fault::Error Bind(const std::vector<sql::Value>& args) {
    binds_.clear();
    binds_.resize(args.size());  // never resized again before the execution: addresses stay
    const Api& a = conn_->api();
    for (size_t i = 0; i < args.size(); ++i) {
      BindSlot& s = binds_[i];
      void* value = nullptr;
      sb4 size = 0;
      ub2 dty = SQLT_CHR;
      if (const auto* n = std::get_if<int64_t>(&args[i])) {
        s.integer = *n;
        value = &s.integer;
        size = sizeof(s.integer);
        dty = SQLT_INT;
      } else if (const auto* d = std::get_if<double>(&args[i])) {
        s.number = *d;
        value = &s.number;
        size = sizeof(s.number);
        dty = SQLT_FLT;
      } else if (const auto* t = std::get_if<std::string>(&args[i])) {
        s.text = *t;
        value = s.text.data();
        size = static_cast<sb4>(s.text.size());
      } else {
        s.ind = OCI_IND_NULL;
        value = s.text.data();
      }
      OCIBind* bind = nullptr;  // owned by the statement
      sword rc = a.BindByPos(stmt_, &bind, conn_->err(), static_cast<ub4>(i + 1), value, size, dty,
                             &s.ind, nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIBindByPos");
    }
    return {};
  }

  fault::Error Execute(const callctx::Context& ctx) {
    ub4 iters = type_ == OCI_STMT_SELECT ? 0 : 1;
    ub4 mode = conn_->in_tx() ? OCI_DEFAULT : OCI_COMMIT_ON_SUCCESS;
    return conn_->Interruptible(ctx, "OCIStmtExecute", [&] {
      return conn_->api().StmtExecute(conn_->svc(), stmt_, conn_->err(), iters, 0, nullptr, nullptr,
                                      mode);
    });
  }

  fault::Result<std::unique_ptr<sql::driver::Rows>> Describe() {
    const Api& a = conn_->api();
    OCIError* err = conn_->err();
    ub4 count = 0;
    sword rc = a.AttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, err);
    if (!Ok(rc)) return conn_->Fail(rc, "OCIAttrGet");
    std::vector<Column> cols(count);
    for (ub4 i = 0; i < count; ++i) {
      void* param = nullptr;
      rc = a.ParamGet(stmt_, OCI_HTYPE_STMT, err, &param, i + 1);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIParamGet");
      struct ParamFree {
        const Api& a;
        void* p;
        ~ParamFree() { a.DescriptorFree(p, OCI_DTYPE_PARAM); }
      } param_free{a, param};
      ub2 type = 0;
      ub2 size = 0;
      OraText* name = nullptr;
      ub4 name_len = 0;
      rc = a.AttrGet(param, OCI_DTYPE_PARAM, &type, nullptr, OCI_ATTR_DATA_TYPE, err);
      if (Ok(rc)) rc = a.AttrGet(param, OCI_DTYPE_PARAM, &size, nullptr, OCI_ATTR_DATA_SIZE, err);
      if (Ok(rc)) rc = a.AttrGet(param, OCI_DTYPE_PARAM, &name, &name_len, OCI_ATTR_NAME, err);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIAttrGet");
      Column& c = cols[i];
      if (name) c.name.assign(reinterpret_cast<const char*>(name), name_len);
      if (type == SQLT_NUM || type == SQLT_INT || type == SQLT_UIN) {
        c.type = SQLT_INT;
      } else if (type == SQLT_FLT || type == 21 || type == 22 || type == 100 || type == 101) {
        c.type = SQLT_FLT;
      } else {
        c.type = SQLT_CHR;
        // Room for the value in the client's character set (up to 4 bytes a character).
        size_t bytes = std::clamp<size_t>(static_cast<size_t>(size) * 4, 64, 32767);
        c.buf.resize(bytes);
      }
    }
    for (ub4 i = 0; i < count; ++i) {
      Column& c = cols[i];
      void* value = nullptr;
      sb4 size = 0;
      if (c.type == SQLT_INT) {
        value = &c.integer;
        size = sizeof(c.integer);
      } else if (c.type == SQLT_FLT) {
        value = &c.number;
        size = sizeof(c.number);
      } else {
        value = c.buf.data();
        size = static_cast<sb4>(c.buf.size());
      }
      OCIDefine* def = nullptr;  // owned by the statement
      rc = a.DefineByPos(stmt_, &def, err, i + 1, value, size, c.type, &c.ind, &c.len, nullptr,
                         OCI_DEFAULT);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIDefineByPos");
    }
    // The define buffers move with the vector's storage, which the rows take over as it is.
    return std::unique_ptr<sql::driver::Rows>(new Rows(conn_, stmt_, std::move(cols)));
  }

  Conn* conn_;
  OCIStmt* stmt_;
  ub2 type_ = OCI_STMT_UNKNOWN;
  std::vector<BindSlot> binds_;
};

fault::Result<std::unique_ptr<sql::driver::Stmt>> Conn::Prepare(const callctx::Context& ctx,
                                                                std::string_view query) {
  if (fault::Error e = ctx.Err()) return e;
  std::string text = dsn_.question_placeholders ? QuestionToPositional(query) : std::string(query);
  const Api& a = api();
  OCIStmt* stmt = nullptr;
  sword rc = a.StmtPrepare2(svc_, &stmt, err_, reinterpret_cast<const OraText*>(text.data()),
                            static_cast<ub4>(text.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
  if (!Ok(rc)) {
    fault::Error e = Fail(rc, "OCIStmtPrepare2");
    if (stmt) a.StmtRelease(stmt, err_, nullptr, 0, OCI_DEFAULT);
    return e;
  }
  auto s = std::make_unique<Stmt>(this, stmt);  // releases the handle on every way out
  ub2 type = 0;
  rc = a.AttrGet(stmt, OCI_HTYPE_STMT, &type, nullptr, OCI_ATTR_STMT_TYPE, err_);
  if (!Ok(rc)) return Fail(rc, "OCIAttrGet");
  if (type == OCI_STMT_SELECT) {
    ub4 rows = dsn_.prefetch_rows;
    ub4 memory = dsn_.prefetch_memory;
    rc = a.AttrSet(stmt, OCI_HTYPE_STMT, &rows, sizeof(rows), OCI_ATTR_PREFETCH_ROWS, err_);
    if (Ok(rc)) {
      rc = a.AttrSet(stmt, OCI_HTYPE_STMT, &memory, sizeof(memory), OCI_ATTR_PREFETCH_MEMORY, err_);
    }
    if (!Ok(rc)) return Fail(rc, "OCIAttrSet");
  }
  s->set_type(type);
  return std::unique_ptr<sql::driver::Stmt>(std::move(s));
}

// ---- transactions

class Tx : public sql::driver::Tx {
 public:
  explicit Tx(Conn* conn) : conn_(conn) {}
  fault::Error Commit() override {
    conn_->EndTx();
    sword rc = conn_->api().TransCommit(conn_->svc(), conn_->err(), OCI_DEFAULT);
    return Ok(rc) ? fault::Error() : conn_->Fail(rc, "OCITransCommit");
  }
  fault::Error Rollback() override {
    conn_->EndTx();
    sword rc = conn_->api().TransRollback(conn_->svc(), conn_->err(), OCI_DEFAULT);
    return Ok(rc) ? fault::Error() : conn_->Fail(rc, "OCITransRollback");
  }

 private:
  Conn* conn_;
};

fault::Result<std::unique_ptr<sql::driver::Tx>> Conn::Begin(const callctx::Context& ctx) {
  if (fault::Error e = ctx.Err()) return e;
  if (in_tx_) return fault::New("oci8: a transaction is already open on this connection");
  if (ExplicitStart()) {
    ub4 flags = OCI_TRANS_NEW;
    if (dsn_.isolation == Isolation::kReadOnly) flags |= OCI_TRANS_READONLY;
    if (dsn_.isolation == Isolation::kSerializable) flags |= OCI_TRANS_SERIALIZABLE;
    fault::Error e =
        Interruptible(ctx, "OCITransStart", [&] { return api().TransStart(svc_, err_, 0, flags); });
    if (e) return e;
  }
  in_tx_ = true;
  return std::unique_ptr<sql::driver::Tx>(new Tx(this));
}

// ---- driver

class Driver : public sql::driver::Driver {
 public:
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(std::string_view dsn) override {
    auto parsed = ParseDSN(dsn);
    if (!parsed.ok()) return parsed.error();
    auto lib = Library::Load();
    if (!lib.ok()) return lib.error();
    return Conn::Open(std::move(lib).value(), std::move(parsed).value());
  }
};

}  // namespace

std::shared_ptr<sql::driver::Driver> NewDriver() { return std::make_shared<Driver>(); }

void Register() {
  static std::once_flag once;
  // Fails only when the name is taken: nothing else registers "oci8", and the once-guard keeps
  // ours from registering twice.
  std::call_once(once, [] { (void)sql::Register("oci8", NewDriver()); });
}

}  // namespace oci8
