#include "sql/oci8/oci8.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "helper/locks/locks.h"
#include "helper/strutil/strutil.h"
#include "helper/timeutil/time.h"
#include "sql/oci8/dsn.h"
#include "sql/oci8/library.h"
#include "sql/oci8/zone.h"

namespace oci8 {

using namespace oci;  // NOLINT: the OCI names read best unqualified here

namespace {

constexpr ub4 kErrorBufferSize = OCI_ERROR_MAXMSG_SIZE2;

// How far past a call context's deadline the call timeout is set: a tenth of what is left, within
// these bounds.
constexpr std::chrono::milliseconds kDeadlineMarginMin{100};
constexpr std::chrono::milliseconds kDeadlineMarginMax{1000};

constexpr int kCancelled = 1013;     // the call that OCIBreak interrupted
constexpr int kCallTimedOut = 3156;  // OCI_ATTR_CALL_TIMEOUT expired
// What clients also answer when the call timeout ends a call: inbound connection timed out, TNS
// internal error (partial data received).
constexpr int kTimedOutAlso[] = {3136, 12161};
constexpr int kCompiledWithErrors = 24344;  // a warning that is a failure
constexpr int kConnectTimedOut = 12170;     // the connect timeout of the identifier expired

// What an error shows to be gone: the session (the link may still serve a session end) or the
// link itself (no round trip is worth trying any more).
enum class Lost { kSession, kLink };

// Error numbers after which the connection is never used again.
constexpr struct {
  int code;
  Lost what;
} kLostConnectionCodes[] = {
    // The server ended the session: invalid session ID, session killed, terminated with no
    // replay. (ORA-00031, "session marked for kill", is not among them: it answers the session
    // that asked for a kill, about the session it named.)
    {22, Lost::kSession},
    {28, Lost::kSession},
    {45, Lost::kSession},
    // The server process failed: buffer pool not created, internal programming exception,
    // session ended by a fatal error, incoming connection not attached.
    {378, Lost::kLink},
    {602, Lost::kLink},
    {603, Lost::kLink},
    {609, Lost::kLink},
    // No session any more: not logged on, internal hostdef extension missing, user-side memory
    // corruption.
    {1012, Lost::kSession},
    {1041, Lost::kSession},
    {1043, Lost::kSession},
    // The instance ends the session: immediate shutdown in progress, instance terminated and
    // disconnection forced, maximum idle time exceeded.
    {1089, Lost::kLink},
    {1092, Lost::kLink},
    {2396, Lost::kSession},
    // The link failed: end-of-file on the channel, not connected, Oracle-side window closed,
    // connection lost contact, inbound connection timed out.
    {3113, Lost::kLink},
    {3114, Lost::kLink},
    {3122, Lost::kLink},
    {3135, Lost::kLink},
    {3136, Lost::kLink},
    // A call timed out: the library's cleanup may have left the link unusable, and nothing
    // tells.
    {3156, Lost::kLink},
    // Oracle Net: not connected, partial data received, connection closed, lost contact, packet
    // reader and writer failures, no reader.
    {12153, Lost::kLink},
    {12161, Lost::kLink},
    {12537, Lost::kLink},
    {12547, Lost::kLink},
    {12570, Lost::kLink},
    {12571, Lost::kLink},
    {12583, Lost::kLink},
    // The connection was lost during the call (which may or may not have taken effect).
    {25408, Lost::kLink},
    // Post/wait initialisation failed, lost RPC connection, illegal OCI function call.
    {27146, Lost::kLink},
    {28511, Lost::kLink},
    {56600, Lost::kSession},
};

// What the error `code` shows to be gone, if anything.
std::optional<Lost> LostBy(int code) {
  for (const auto& entry : kLostConnectionCodes) {
    if (entry.code == code) return entry.what;
  }
  return std::nullopt;
}

// An error text as the library gave it, without the help-page line that client releases 23 and
// later add ("Help: https://docs.oracle.com/error-help/db/ora-NNNNN/", wherever it stands) and
// without trailing line breaks; every other line stays.
std::string CleanErrorText(std::string_view raw) {
  std::string out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (trimmed.rfind("Help:", 0) == 0 ||
        trimmed.rfind("https://docs.oracle.com/error-help/", 0) == 0) {
      continue;
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  out.resize(strutil::TrimRightASCIISpace(out).size());
  return out;
}

// The diagnostic of a call (an error or a warning): the first record of `handle` (an error
// handle, or the environment for environment-level calls).
fault::Error CallError(const Api& api, void* handle, ub4 handle_type, sword rc, const char* call) {
  if (rc == OCI_INVALID_HANDLE) return fault::Errorf("oci8: %s: invalid handle", call);
  if (handle) {
    sb4 code = 0;
    OraText buf[kErrorBufferSize];
    buf[0] = 0;
    if (api.ErrorGet(handle, 1, nullptr, &code, buf, kErrorBufferSize, handle_type) ==
        OCI_SUCCESS) {
      std::string text = CleanErrorText(
          std::string_view(reinterpret_cast<const char*>(buf),
                           strnlen(reinterpret_cast<const char*>(buf), kErrorBufferSize)));
      if (!text.empty()) return fault::Make<OraError>(code, std::move(text));
    }
  }
  return fault::Errorf("oci8: %s failed with return code %d", call, rc);
}

bool Ok(sword rc) { return rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO; }

// Whether error `code` is how a call that the call timeout ended comes back, when one is set.
bool TimedOut(int code) {
  return code == kCallTimedOut || absl::c_linear_search(kTimedOutAlso, code);
}

int CodeOf(const fault::Error& e) {
  const auto* ora = fault::As<OraError>(e);
  return ora ? ora->code() : 0;
}

// At most `max` bytes of a UTF-8 text, cut at a character boundary.
std::string_view CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Interrupts the connection's running call with OCIBreak when `ctx` ends, from the thread that
// ends it, but only while the call runs: a break sent outside a call could cancel a later one.
class BreakGuard {
 public:
  BreakGuard(const Api& api, OCISvcCtx* svc, OCIError* break_err, const callctx::Context& ctx)
      : api_(api), svc_(svc), break_err_(break_err) {
    if (ctx.CanEnd()) reg_ = ctx.OnDone([this] { OnEnd(); });
  }
  ~BreakGuard() { Finish(); }
  BreakGuard(const BreakGuard&) = delete;
  BreakGuard& operator=(const BreakGuard&) = delete;

  // Marks the call as running; false when the context has already ended (make no call).
  bool Start() {
    locks::MutexLock lock(mu_);
    if (ended_) return false;
    calling_ = true;
    return true;
  }
  // Marks the call as over and unregisters (waiting for a break under way). Returns true when a
  // break was sent.
  bool Finish() {
    {
      locks::MutexLock lock(mu_);
      calling_ = false;
    }
    reg_.Release();
    locks::MutexLock lock(mu_);
    return broke_;
  }

 private:
  void OnEnd() {
    locks::MutexLock lock(mu_);
    ended_ = true;
    if (!calling_) return;
    api_.Break(svc_, break_err_);
    broke_ = true;
  }

  const Api& api_;
  OCISvcCtx* const svc_;
  OCIError* const break_err_;
  locks::Mutex mu_;
  bool calling_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  bool broke_ ABSL_GUARDED_BY(mu_) = false;
  callctx::Registration reg_;  // last: unregistered before the fields the callback uses go
};

// The first words of `text`, upper-cased, past blanks and comments ("--" to the line's end,
// "/* ... */"); at most `n`.
std::vector<std::string> LeadingWords(std::string_view text, size_t n) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size() && words.size() < n) {
    const char c = text[i];
    if (absl::ascii_isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(i, 2) == "/*") {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (absl::ascii_isalpha(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < text.size() && (absl::ascii_isalnum(static_cast<unsigned char>(text[j])) ||
                                 text[j] == '_' || text[j] == '$' || text[j] == '#')) {
        ++j;
      }
      words.push_back(absl::AsciiStrToUpper(std::string(text.substr(i, j - i))));
      i = j;
    } else {
      break;  // a quote, a bracket: not a keyword
    }
  }
  return words;
}

// True for a statement that Oracle commits before and after itself when it succeeds, so that
// it leaves nothing to commit: DDL (CREATE, DROP, ALTER but ALTER SESSION and ALTER SYSTEM, GRANT,
// REVOKE, TRUNCATE, RENAME, COMMENT, AUDIT, NOAUDIT). Anything else, or a statement whose kind
// the client reports otherwise, may leave work to commit.
bool CommitsItself(ub2 type, std::string_view text) {
  if (type != OCI_STMT_UNKNOWN && type != OCI_STMT_CREATE && type != OCI_STMT_DROP &&
      type != OCI_STMT_ALTER) {
    return false;
  }
  const std::vector<std::string> words = LeadingWords(text, 2);
  if (words.empty()) return false;
  const std::string& first = words[0];
  if (first == "ALTER") {
    return words.size() == 2 && words[1] != "SESSION" && words[1] != "SYSTEM";
  }
  static constexpr std::string_view kDDL[] = {"CREATE", "DROP",    "GRANT", "REVOKE", "TRUNCATE",
                                              "RENAME", "COMMENT", "AUDIT", "NOAUDIT"};
  return absl::c_linear_search(kDDL, first);
}

// True for a query that may start a transaction: one that locks rows (FOR UPDATE) or may reach
// another database (a database link, name@link). Read broadly: a false yes costs one commit.
bool QueryMayOpenTransaction(std::string_view text) {
  return text.find('@') != std::string_view::npos ||
         absl::StrContains(absl::AsciiStrToUpper(std::string(text)), "UPDATE");
}

class Conn : public sql::driver::Conn {
 public:
  // Connects and logs in within ctx's deadline (see AttachIdentifier and BeforeRoundTrip).
  static fault::Result<std::unique_ptr<sql::driver::Conn>> Open(const callctx::Context& ctx,
                                                                std::shared_ptr<const Library> lib,
                                                                DSN dsn);
  // The pool closes a connection through Close and sees its error; one destroyed unclosed has
  // nobody to tell.
  ~Conn() override { (void)Teardown(); }

  fault::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const callctx::Context& ctx,
                                                            std::string_view query) override;
  fault::Result<std::unique_ptr<sql::driver::Stmt>> PrepareWith(
      const callctx::Context& ctx, std::string_view query,
      const sql::StmtOptions& options) override;
  fault::Result<std::unique_ptr<sql::driver::Tx>> Begin(const callctx::Context& ctx) override;
  fault::Error Ping(const callctx::Context& ctx) override;
  bool IsValid() const override;
  fault::Error Close() override { return Teardown(); }

  const Api& api() const { return lib_->api(); }
  OCIEnv* env() const { return env_; }
  OCISvcCtx* svc() const { return svc_; }
  OCIError* err() const { return err_; }
  const DSN& dsn() const { return dsn_; }
  bool in_tx() const { return in_tx_; }

  // Whether work since the last commit may need one: set before a statement that may leave
  // some (DML, a PL/SQL block, a locking query), cleared by a commit or rollback, by a statement
  // that commits on success, and by DDL, which commits itself.
  bool pending() const { return pending_; }
  void set_pending(bool pending) { pending_ = pending; }
  // Taken by the next statement that is not a query (see Tx::CommitWithNextStatement).
  bool TakeCommitWithNext() { return std::exchange(commit_next_, false); }
  void set_commit_next() { commit_next_ = true; }

  // The error of a failed call on this connection, noting a lost connection.
  fault::Error Fail(sword rc, const char* call) {
    fault::Error e = CallError(api(), err_, OCI_HTYPE_ERROR, rc, call);
    if (rc == OCI_INVALID_HANDLE) {
      MarkLost(true);
    } else if (std::optional<Lost> lost = LostBy(CodeOf(e))) {
      MarkLost(*lost == Lost::kLink);
    }
    return e;
  }

  // Runs a call that makes a round trip: bounds it (see BeforeRoundTrip), interrupts it with
  // OCIBreak when ctx ends, and turns its outcome into an error (OCI_NO_DATA and warnings other
  // than ORA-24344 are successes).
  template <typename Call>
  fault::Error RoundTrip(const callctx::Context& ctx, const char* name, Call call,
                         sword* rc_out = nullptr) {
    if (fault::Error e = ctx.Err()) return e;
    if (fault::Error e = BeforeRoundTrip(ctx)) return e;
    BreakGuard guard(api(), svc_, break_err_, ctx);
    if (!guard.Start()) return ctx.Err();
    sword rc = call();
    if (rc_out) *rc_out = rc;
    const bool broke = guard.Finish();
    fault::Error e;
    if (rc == OCI_SUCCESS_WITH_INFO) {
      fault::Error warning = CallError(api(), err_, OCI_HTYPE_ERROR, rc, name);
      if (CodeOf(warning) == kCompiledWithErrors) e = warning;
    } else if (rc != OCI_SUCCESS && rc != OCI_NO_DATA) {
      e = Fail(rc, name);
    }
    const int code = CodeOf(e);
    // The break may reach the server after the call ended, and cancel the next call instead.
    if (broke && code != kCancelled) MarkLost(false);
    if (!e) return {};
    if (broke && code == kCancelled) return ctx.Err() ? ctx.Err() : e;
    // With a deadline, the call timeout was the deadline's (BeforeRoundTrip).
    if (ctx.Deadline() && call_timeout_ms_ > 0 && TimedOut(code)) {
      return fault::Wrapf("{{err}}: " + e.Text(), callctx::kDeadlineExceeded);
    }
    return e;
  }
  // A round trip without a call context (commit, rollback, teardown): bounded by call_timeout.
  template <typename Call>
  fault::Error Bounded(const char* name, Call call) {
    return RoundTrip(callctx::Context::Background(), name, call);
  }

  void EndTx() {
    in_tx_ = false;
    pending_ = false;
    commit_next_ = false;
  }
  // The state of the session is not known: the connection is not used again (an open
  // transaction stays marked, for the teardown to roll back).
  void MarkInDoubt() { MarkLost(false); }
  // Only a read-only or serializable transaction needs OCITransStart, a round trip of its own;
  // a read-write one begins with its first statement.
  bool ExplicitStart() const {
    return dsn_.isolation == Isolation::kReadOnly || dsn_.isolation == Isolation::kSerializable;
  }

 private:
  friend class Tx;
  explicit Conn(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}
  fault::Error Teardown();
  // Sets OCI_ATTR_CALL_TIMEOUT (clients 18.1 and later) to what is left of ctx's deadline, or
  // to call_timeout without one, and hands over ctx's session tags. Fails with
  // DeadlineExceeded when the deadline has passed.
  fault::Error BeforeRoundTrip(const callctx::Context& ctx);
  // `link` when the link itself is gone (no round trip is worth trying), else only this
  // connection's state is in doubt.
  void MarkLost(bool link) {
    valid_ = false;
    if (link) link_dead_ = true;
  }
  // The client library knows the link to the server to be gone (no round trip).
  bool ServerNotConnected() const;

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
  bool pending_ = false;      // see pending()
  bool commit_next_ = false;  // the next statement that is not a query commits on success
  bool call_timeout_supported_ = false;  // client 18.1 or later
  ub4 call_timeout_ms_ = 0;              // the value set on the service context
  sql::SessionTags tags_;                // the tags set on the session
  bool link_dead_ = false;
  std::atomic<bool> valid_{true};
};

fault::Result<std::unique_ptr<sql::driver::Conn>> Conn::Open(const callctx::Context& ctx,
                                                             std::shared_ptr<const Library> lib,
                                                             DSN dsn) {
  if (fault::Error e = ctx.Err()) return e;
  std::unique_ptr<Conn> c(new Conn(std::move(lib)));  // tears down what was made on failure
  c->dsn_ = std::move(dsn);
  const Api& a = c->api();
  bool easy_connect_plus = false;  // the client reads Easy Connect parameters
  if (a.ClientVersion) {
    sword v[5] = {0, 0, 0, 0, 0};
    a.ClientVersion(&v[0], &v[1], &v[2], &v[3], &v[4]);
    c->call_timeout_supported_ = v[0] > 18 || (v[0] == 18 && v[1] >= 1);
    easy_connect_plus = v[0] >= 19;
  }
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
  // The call timeout does not bound connecting: a connect timeout on the identifier does, what
  // is left of the deadline (or call_timeout without one) unless the operator set one.
  std::optional<std::chrono::milliseconds> connect_bound;
  const std::optional<callctx::Clock::time_point> deadline = ctx.Deadline();
  if (deadline) {
    callctx::Clock::duration left = *deadline - callctx::Clock::now();
    if (left <= callctx::Clock::duration::zero()) return callctx::kDeadlineExceeded;
    connect_bound = std::chrono::ceil<std::chrono::milliseconds>(left);
  } else if (d.call_timeout.count() > 0) {
    connect_bound = d.call_timeout;
  }
  const std::string connect =
      connect_bound ? AttachIdentifier(d, std::chrono::ceil<std::chrono::seconds>(*connect_bound),
                                       easy_connect_plus)
                    : d.connect;
  rc = a.ServerAttach(c->srv_, c->err_, reinterpret_cast<const OraText*>(connect.data()),
                      static_cast<sb4>(connect.size()), OCI_DEFAULT);
  if (!Ok(rc)) {
    fault::Error e = c->Fail(rc, "OCIServerAttach");
    // The connect timeout we set was the deadline's.
    if (deadline && connect != d.connect && CodeOf(e) == kConnectTimedOut) {
      return fault::Wrapf("{{err}}: " + e.Text(), callctx::kDeadlineExceeded);
    }
    return e;
  }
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
  // A warning (ORA-28002: the password will expire) still logs in.
  if (auto e = c->RoundTrip(ctx, "OCISessionBegin", [&] {
        return a.SessionBegin(c->svc_, c->err_, c->ses_, cred, OCI_DEFAULT | d.session_mode);
      })) {
    return e;
  }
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

fault::Error Conn::BeforeRoundTrip(const callctx::Context& ctx) {
  using std::chrono::milliseconds;
  ub4 ms = static_cast<ub4>(dsn_.call_timeout.count());
  if (std::optional<callctx::Clock::time_point> deadline = ctx.Deadline()) {
    callctx::Clock::duration left = *deadline - callctx::Clock::now();
    if (left <= callctx::Clock::duration::zero()) return callctx::kDeadlineExceeded;
    // A little beyond the deadline: the break sent at the deadline ends a call that the server
    // can still hear, and keeps the connection; the timeout ends one that it cannot.
    milliseconds bound = std::chrono::ceil<milliseconds>(left);
    bound += std::clamp(bound / 10, kDeadlineMarginMin, kDeadlineMarginMax);
    ms = static_cast<ub4>(std::min<int64_t>(bound.count(), std::numeric_limits<ub4>::max()));
  }
  const Api& a = api();
  if (call_timeout_supported_ && ms != call_timeout_ms_) {
    sword rc = a.AttrSet(svc_, OCI_HTYPE_SVCCTX, &ms, sizeof ms, OCI_ATTR_CALL_TIMEOUT, err_);
    if (rc != OCI_SUCCESS) return Fail(rc, "OCIAttrSet");
    call_timeout_ms_ = ms;
  }
  // The tags travel with the next round trip (no round trip of their own).
  const sql::SessionTags* tags = sql::SessionTagsOf(ctx);
  if (!tags || *tags == tags_) return {};
  const struct {
    ub4 attr;
    std::string_view value;
  } sets[] = {{OCI_ATTR_MODULE, CutText(tags->module, 48)},
              {OCI_ATTR_ACTION, CutText(tags->action, 32)},
              {OCI_ATTR_CLIENT_INFO, CutText(tags->action, 64)},
              {OCI_ATTR_CLIENT_IDENTIFIER, CutText(tags->client_identifier, 64)}};
  for (const auto& set : sets) {
    sword rc = a.AttrSet(ses_, OCI_HTYPE_SESSION,
                         const_cast<void*>(static_cast<const void*>(set.value.data())),
                         static_cast<ub4>(set.value.size()), set.attr, err_);
    if (rc != OCI_SUCCESS) return Fail(rc, "OCIAttrSet");
  }
  tags_ = *tags;
  return {};
}

fault::Error Conn::Teardown() {
  if (!env_) return {};
  const Api& a = api();
  fault::Error first;
  auto note = [&](const fault::Error& e) {
    if (e && !first) first = e;
  };
  // On a link known to be gone no round trip is tried (it could only wait out its bound); the
  // database ends the session, rolling back, when the link closes.
  if (ServerNotConnected()) link_dead_ = true;
  if (session_begun_ && !link_dead_) {
    if (in_tx_) {
      // Ending a session commits; an unfinished transaction must not.
      note(Bounded("OCITransRollback", [&] { return a.TransRollback(svc_, err_, OCI_DEFAULT); }));
      in_tx_ = false;
    }
    if (!link_dead_) {
      note(Bounded("OCISessionEnd", [&] { return a.SessionEnd(svc_, err_, ses_, OCI_DEFAULT); }));
    }
  }
  session_begun_ = false;
  if (attached_) {
    sword rc = a.ServerDetach(srv_, err_, OCI_DEFAULT);
    if (!Ok(rc)) note(CallError(a, err_, OCI_HTYPE_ERROR, rc, "OCIServerDetach"));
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

bool Conn::ServerNotConnected() const {
  ub4 status = OCI_SERVER_NORMAL;
  return api().AttrGet(srv_, OCI_HTYPE_SERVER, &status, nullptr, OCI_ATTR_SERVER_STATUS, err_) ==
             OCI_SUCCESS &&
         status == OCI_SERVER_NOT_CONNECTED;
}

bool Conn::IsValid() const { return valid_ && env_ && !ServerNotConnected(); }

fault::Error Conn::Ping(const callctx::Context& ctx) {
  return RoundTrip(ctx, "OCIPing", [&] { return api().Ping(svc_, err_, OCI_DEFAULT); });
}

// ---- rows

// The largest LONG, CLOB or long text read whole; a longer value fails the fetch.
constexpr size_t kMaxPiecesBytes = size_t{64} << 20;
// A piece of a value read through the dynamic define, in bytes.
constexpr ub4 kPieceBytes = 64 * 1024;
// A CLOB is read this many characters (UCS-2 code units) per round trip.
constexpr ub8 kClobChars = ub8{16} * 1024;
// Text defines up to this size get a buffer; longer ones are read piece by piece.
constexpr size_t kMaxTextBuffer = 32767;
// Room for a NUMBER as text: 40 digits, sign, point and exponent, or 64 characters of fixed
// notation.
constexpr size_t kNumberText = 128;

// How a column is defined and read.
enum class Kind {
  kInt,          // SQLT_INT into `integer`
  kDouble,       // SQLT_FLT into `number`
  kText,         // SQLT_CHR into `buf`
  kPieces,       // SQLT_CHR with OCI_DYNAMIC_FETCH into `pieces` (LONG, long texts)
  kClob,         // SQLT_CLOB into the locator `desc`, then read through it
  kDate,         // SQLT_ODT into `date`
  kTimestamp,    // SQLT_TIMESTAMP* into the descriptor `desc`
  kTimestampTz,  // ... with the value's offset
  kTimestampLtz  // ... with the session's offset
};

struct Column {
  std::string name;
  Kind kind = Kind::kText;
  ub1 csfrm = SQLCS_IMPLICIT;  // kClob: CLOB or NCLOB
  std::vector<char> buf;
  int64_t integer = 0;
  double number = 0;
  OCIDate date{};
  void* desc = nullptr;  // owned; freed with the column set
  ub4 desc_type = 0;
  sb2 ind = OCI_IND_NULL;
  ub2 len = 0;
  ub2 rcode = 0;
  // kPieces: the value so far, the bytes of it complete, the length of the piece handed out.
  std::string pieces;
  size_t used = 0;
  ub4 piece_len = 0;
  bool overflow = false;  // longer than kMaxPiecesBytes: the rest goes to `scratch`
  std::vector<char> scratch;
};

// The columns of a result set, whose buffers the statement's defines point into: their
// addresses stay fixed for the set's life (the vector is never resized), and the descriptors
// are freed with it.
class ColumnSet {
 public:
  ColumnSet(const Api& api, size_t n) : api_(api), cols_(n) {}
  ~ColumnSet() {
    for (Column& c : cols_) {
      if (c.desc) api_.DescriptorFree(c.desc, c.desc_type);
    }
  }
  ColumnSet(const ColumnSet&) = delete;
  ColumnSet& operator=(const ColumnSet&) = delete;
  std::vector<Column>& cols() { return cols_; }

 private:
  const Api& api_;
  std::vector<Column> cols_;
};

// The dynamic define's callback: hands out the buffer for the next piece of a column's value,
// after counting what the library wrote into the previous one.
sb4 NextPiece(void* ctx, OCIDefine*, ub4, void** bufpp, ub4** alenpp, ub1*, void** indpp,
              ub2** rcodepp) {
  auto* c = static_cast<Column*>(ctx);
  try {
    if (!c->overflow) {
      c->used += c->piece_len;
      if (c->used + kPieceBytes > kMaxPiecesBytes) c->overflow = true;
    }
    if (c->overflow) {
      c->scratch.resize(kPieceBytes);
      *bufpp = c->scratch.data();
    } else {
      if (c->pieces.size() < c->used + kPieceBytes) c->pieces.resize(c->used + kPieceBytes);
      *bufpp = c->pieces.data() + c->used;
    }
    c->piece_len = kPieceBytes;
    *alenpp = &c->piece_len;
    *indpp = &c->ind;
    *rcodepp = &c->rcode;
    return OCI_CONTINUE;
  } catch (...) {
    return OCI_ERROR;  // the library fails the fetch
  }
}

class Rows : public sql::driver::Rows {
 public:
  Rows(Conn* conn, OCIStmt* stmt, std::unique_ptr<ColumnSet> cols)
      : conn_(conn), stmt_(stmt), set_(std::move(cols)) {}
  std::vector<std::string> Columns() const override {
    std::vector<std::string> names;
    for (const Column& c : set_->cols()) names.push_back(c.name);
    return names;
  }
  fault::Result<bool> Next(const callctx::Context& ctx, std::vector<sql::Value>& dest) override {
    if (done_) return false;
    for (Column& c : set_->cols()) {
      if (c.kind != Kind::kPieces) continue;
      c.used = 0;
      c.piece_len = 0;
      c.overflow = false;
      c.ind = OCI_IND_NULL;
    }
    sword rc = OCI_SUCCESS;
    fault::Error e = conn_->RoundTrip(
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
    dest.assign(set_->cols().size(), sql::Value());
    for (size_t i = 0; i < set_->cols().size(); ++i) {
      if (fault::Error e = ValueOf(ctx, set_->cols()[i], &dest[i])) return e;
    }
    return true;
  }
  fault::Error Close() override {
    done_ = true;
    return {};
  }

 private:
  // The current row's value of `c` into `*out` (left NULL for a NULL).
  fault::Error ValueOf(const callctx::Context& ctx, Column& c, sql::Value* out) {
    if (c.kind == Kind::kPieces && !c.overflow) c.used += std::exchange(c.piece_len, 0);
    if (c.ind == OCI_IND_NULL) return {};
    if (c.overflow) {
      return fault::Errorf("oci8: the value of column %s is longer than %d bytes", c.name,
                           kMaxPiecesBytes);
    }
    if (c.ind != OCI_IND_NOTNULL) {
      return fault::Errorf("oci8: the value of column %s was truncated", c.name);
    }
    switch (c.kind) {
      case Kind::kInt:
        *out = c.integer;
        return {};
      case Kind::kDouble:
        *out = c.number;
        return {};
      case Kind::kText:
        *out = std::string(c.buf.data(), std::min<size_t>(c.len, c.buf.size()));
        return {};
      case Kind::kPieces:
        *out = std::string(c.pieces.data(), c.used);
        return {};
      case Kind::kClob:
        return ReadClob(ctx, c, out);
      case Kind::kDate:
        return WallTime(c.date.OCIDateYYYY, c.date.OCIDateMM, c.date.OCIDateDD,
                        c.date.OCIDateTime.OCITimeHH, c.date.OCIDateTime.OCITimeMI,
                        c.date.OCIDateTime.OCITimeSS, 0, std::nullopt, out);
      default:
        return ReadTimestamp(c, out);
    }
  }

  // A DATE or TIMESTAMP as a point in time: with `offset` (seconds east of UTC) when the value
  // carries one, else in the connection string's zone.
  fault::Error WallTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second, uint32_t nanos, std::optional<int32_t> offset,
                        sql::Value* out) {
    const int64_t local = timeutil::LocalSeconds({year, month, day, hour, minute, second});
    if (!offset) {
      const DSN& d = conn_->dsn();
      if (d.location == LocationKind::kUTC) {
        offset = 0;
      } else if (d.location == LocationKind::kLocal) {
        offset = LocalZoneOffset(local);
      } else {
        auto named = NamedZoneOffset(d.location_name, local);
        if (!named.ok()) return named.error();
        offset = *named;
      }
    }
    *out = timeutil::Time::FromUnix(local - *offset, static_cast<int32_t>(nanos), *offset);
    return {};
  }

  fault::Error ReadTimestamp(Column& c, sql::Value* out) {
    const Api& a = conn_->api();
    auto* dt = static_cast<OCIDateTime*>(c.desc);
    sb2 year = 0;
    ub1 month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ub4 fsec = 0;
    sword rc = a.DateTimeGetDate(conn_->env(), conn_->err(), dt, &year, &month, &day);
    if (Ok(rc))
      rc = a.DateTimeGetTime(conn_->env(), conn_->err(), dt, &hour, &minute, &second, &fsec);
    if (!Ok(rc)) return conn_->Fail(rc, "OCIDateTimeGet");
    std::optional<int32_t> offset;
    if (c.kind != Kind::kTimestamp) {
      sb1 tz_hour = 0, tz_minute = 0;
      rc = a.DateTimeGetTimeZoneOffset(conn_->env(), conn_->err(), dt, &tz_hour, &tz_minute);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIDateTimeGetTimeZoneOffset");
      offset = tz_hour * 3600 + tz_minute * 60;  // both carry the zone's sign
    }
    return WallTime(year, month, day, hour, minute, second, fsec, offset, out);
  }

  // The whole CLOB through its locator: its length, then pieces of kClobChars characters.
  fault::Error ReadClob(const callctx::Context& ctx, Column& c, sql::Value* out) {
    const Api& a = conn_->api();
    auto* loc = static_cast<OCILobLocator*>(c.desc);
    ub8 length = 0;
    if (auto e = conn_->RoundTrip(ctx, "OCILobGetLength2", [&] {
          return a.LobGetLength2(conn_->svc(), conn_->err(), loc, &length);
        })) {
      return e;
    }
    std::string text;
    std::vector<char> buf(kClobChars * 4);  // up to 4 bytes a code unit in any client charset
    for (ub8 offset = 1; offset <= length;) {
      ub8 chars = std::min(kClobChars, length - offset + 1);
      ub8 bytes = 0;
      sword rc = OCI_SUCCESS;
      if (auto e = conn_->RoundTrip(
              ctx, "OCILobRead2",
              [&] {
                return a.LobRead2(conn_->svc(), conn_->err(), loc, &bytes, &chars, offset,
                                  buf.data(), buf.size(), OCI_ONE_PIECE, nullptr, nullptr, 0,
                                  c.csfrm);
              },
              &rc)) {
        return e;
      }
      if (rc == OCI_NO_DATA || chars == 0) break;
      if (text.size() + bytes > kMaxPiecesBytes) {
        return fault::Errorf("oci8: the value of column %s is longer than %d bytes", c.name,
                             kMaxPiecesBytes);
      }
      text.append(buf.data(), static_cast<size_t>(bytes));
      offset += chars;
    }
    int temporary = 0;
    if (a.LobIsTemporary(conn_->env(), conn_->err(), loc, &temporary) == OCI_SUCCESS && temporary) {
      if (auto e = conn_->Bounded("OCILobFreeTemporary", [&] {
            return a.LobFreeTemporary(conn_->svc(), conn_->err(), loc);
          })) {
        return e;
      }
    }
    *out = std::move(text);
    return {};
  }

  Conn* conn_;
  OCIStmt* stmt_;
  std::unique_ptr<ColumnSet> set_;  // the define buffers; their addresses stay fixed
  bool done_ = false;
};

// ---- statements

struct BindSlot {
  int64_t integer = 0;
  double number = 0;
  std::string text;
  sb2 ind = OCI_IND_NOTNULL;
};

// A placeholder the statement assigns: NULL going in, filled by the execute.
struct OutSlot {
  std::vector<char> buf;
  ub2 len = 0;
  sb2 ind = OCI_IND_NULL;
};
constexpr size_t kMaxOutBytes = 32767;

class Stmt : public sql::driver::Stmt {
 public:
  Stmt(Conn* conn, OCIStmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~Stmt() override { (void)Close(); }  // the SQL layer closes through Close and sees its error
  // The statement's kind, and whether it can leave work to commit (see Conn::pending).
  void set_type(ub2 type, std::string_view text) {
    type_ = type;
    if (type == OCI_STMT_SELECT) {
      leaves_work_ = QueryMayOpenTransaction(text);
    } else {
      commits_itself_ = CommitsItself(type, text);
      leaves_work_ = !commits_itself_;
    }
  }

  fault::Error Exec(const callctx::Context& ctx, const std::vector<sql::Value>& args) override {
    if (fault::Error e = Bind(args)) return e;
    return Execute(ctx);
  }

  fault::Error ExecOut(const callctx::Context& ctx, const std::vector<sql::Value>& args,
                       std::vector<sql::OutText>& outs) override {
    if (fault::Error e = Bind(args)) return e;
    if (fault::Error e = BindOut(args.size(), outs)) return e;
    if (fault::Error e = Execute(ctx)) return e;
    for (size_t i = 0; i < outs.size(); ++i) {
      const OutSlot& s = outs_[i];
      if (s.ind == OCI_IND_NULL) {
        outs[i].value.reset();
      } else {
        outs[i].value.emplace(s.buf.data(), std::min<size_t>(s.len, s.buf.size()));
      }
    }
    return {};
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
      } else if (std::holds_alternative<timeutil::Time>(args[i])) {
        return fault::Errorf("oci8: argument %d: binding a point in time is not supported", i + 1);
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

  // Binds `outs` after the `first` input placeholders: NULL going in, each with its buffer,
  // its length (alenp) and indicator filled by the execute.
  fault::Error BindOut(size_t first, const std::vector<sql::OutText>& outs) {
    outs_.clear();
    outs_.resize(outs.size());  // never resized again before the execution: addresses stay
    for (size_t i = 0; i < outs.size(); ++i) {
      // alenp is a ub2; a PL/SQL VARCHAR2 holds at most 32767 bytes.
      if (outs[i].max_bytes == 0 || outs[i].max_bytes > kMaxOutBytes) {
        return fault::Errorf("oci8: output %d: room of %d bytes is not 1 to %d", i + 1,
                             outs[i].max_bytes, kMaxOutBytes);
      }
      OutSlot& s = outs_[i];
      s.buf.resize(outs[i].max_bytes);
      OCIBind* bind = nullptr;  // owned by the statement
      sword rc = conn_->api().BindByPos(stmt_, &bind, conn_->err(), static_cast<ub4>(first + i + 1),
                                        s.buf.data(), static_cast<sb4>(s.buf.size()), SQLT_CHR,
                                        &s.ind, &s.len, nullptr, 0, nullptr, OCI_DEFAULT);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIBindByPos");
    }
    return {};
  }

  fault::Error Execute(const callctx::Context& ctx) {
    const bool query = type_ == OCI_STMT_SELECT;
    ub4 iters = query ? 0 : 1;
    // A query never commits on success: that would end a SELECT FOR UPDATE's cursor at once.
    // Outside a transaction everything else commits on success; inside one, the statement the
    // transaction asked to carry its commit does.
    const bool commit = !query && (!conn_->in_tx() || conn_->TakeCommitWithNext());
    ub4 mode = commit ? OCI_COMMIT_ON_SUCCESS : OCI_DEFAULT;
    // Marked before the call: a statement that fails part way may have left work behind.
    if (leaves_work_) conn_->set_pending(true);
    fault::Error e = conn_->RoundTrip(ctx, "OCIStmtExecute", [&] {
      return conn_->api().StmtExecute(conn_->svc(), stmt_, conn_->err(), iters, 0, nullptr, nullptr,
                                      mode);
    });
    if (!e && (commit || commits_itself_)) conn_->set_pending(false);
    return e;
  }

  // Chooses how a column is read from its description.
  fault::Error Choose(Column& c, ub2 type, ub2 size, sb2 precision, sb1 scale) {
    switch (type) {
      case SQLT_NUM:
      case SQLT_VNU:
        // A 64-bit integer only when every value of the column fits one exactly.
        if (scale == 0 && precision >= 1 && precision <= 18) {
          c.kind = Kind::kInt;
        } else {
          c.kind = Kind::kText;
          c.buf.resize(kNumberText);
        }
        return {};
      case SQLT_INT:
      case SQLT_UIN:
        c.kind = Kind::kInt;
        return {};
      case SQLT_FLT:
      case SQLT_BFLOAT:
      case SQLT_BDOUBLE:
      case SQLT_IBFLOAT:
      case SQLT_IBDOUBLE:
        c.kind = Kind::kDouble;
        return {};
      case SQLT_LNG:
        c.kind = Kind::kPieces;  // a LONG reports no usable size
        return {};
      case SQLT_CLOB:
        c.kind = Kind::kClob;
        c.desc_type = OCI_DTYPE_LOB;
        return {};
      case SQLT_DAT:
        c.kind = Kind::kDate;
        return {};
      case SQLT_TIMESTAMP:
        c.kind = Kind::kTimestamp;
        c.desc_type = OCI_DTYPE_TIMESTAMP;
        return {};
      case SQLT_TIMESTAMP_TZ:
        c.kind = Kind::kTimestampTz;
        c.desc_type = OCI_DTYPE_TIMESTAMP_TZ;
        return {};
      case SQLT_TIMESTAMP_LTZ:
        c.kind = Kind::kTimestampLtz;
        c.desc_type = OCI_DTYPE_TIMESTAMP_LTZ;
        return {};
      case SQLT_BLOB:
      case SQLT_LBI:
      case SQLT_BFILE:
        return fault::Errorf("oci8: column %s: BLOB, BFILE and LONG RAW values are not supported",
                             c.name);
      default: {
        // Room for the value in the client's character set (up to 4 bytes a character).
        size_t bytes = std::max<size_t>(static_cast<size_t>(size) * 4, 64);
        if (bytes > kMaxTextBuffer) {
          c.kind = Kind::kPieces;
        } else {
          c.kind = Kind::kText;
          c.buf.resize(bytes);
        }
        return {};
      }
    }
  }

  fault::Result<std::unique_ptr<sql::driver::Rows>> Describe() {
    const Api& a = conn_->api();
    OCIError* err = conn_->err();
    ub4 count = 0;
    sword rc = a.AttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, err);
    if (!Ok(rc)) return conn_->Fail(rc, "OCIAttrGet");
    auto set = std::make_unique<ColumnSet>(a, count);
    std::vector<Column>& cols = set->cols();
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
      sb2 precision = 0;
      sb1 scale = 0;
      OraText* name = nullptr;
      ub4 name_len = 0;
      rc = a.AttrGet(param, OCI_DTYPE_PARAM, &type, nullptr, OCI_ATTR_DATA_TYPE, err);
      if (Ok(rc)) rc = a.AttrGet(param, OCI_DTYPE_PARAM, &size, nullptr, OCI_ATTR_DATA_SIZE, err);
      if (Ok(rc)) rc = a.AttrGet(param, OCI_DTYPE_PARAM, &name, &name_len, OCI_ATTR_NAME, err);
      if (Ok(rc) && (type == SQLT_NUM || type == SQLT_VNU)) {
        rc = a.AttrGet(param, OCI_DTYPE_PARAM, &precision, nullptr, OCI_ATTR_PRECISION, err);
        if (Ok(rc)) rc = a.AttrGet(param, OCI_DTYPE_PARAM, &scale, nullptr, OCI_ATTR_SCALE, err);
      }
      Column& c = cols[i];
      if (Ok(rc) && type == SQLT_CLOB) {
        rc = a.AttrGet(param, OCI_DTYPE_PARAM, &c.csfrm, nullptr, OCI_ATTR_CHARSET_FORM, err);
      }
      if (!Ok(rc)) return conn_->Fail(rc, "OCIAttrGet");
      if (name) c.name.assign(reinterpret_cast<const char*>(name), name_len);
      if (fault::Error e = Choose(c, type, size, precision, scale)) return e;
      if (c.desc_type) {
        rc = a.DescriptorAlloc(conn_->env(), &c.desc, c.desc_type, 0, nullptr);
        if (rc != OCI_SUCCESS) {
          c.desc = nullptr;
          return fault::Wrapf("oci8: allocating a descriptor: {{err}}",
                              CallError(a, conn_->env(), OCI_HTYPE_ENV, rc, "OCIDescriptorAlloc"));
        }
      }
    }
    for (ub4 i = 0; i < count; ++i) {
      Column& c = cols[i];
      void* value = nullptr;
      sb4 size = 0;
      ub2 dty = SQLT_CHR;
      ub4 mode = OCI_DEFAULT;
      switch (c.kind) {
        case Kind::kInt:
          value = &c.integer;
          size = sizeof(c.integer);
          dty = SQLT_INT;
          break;
        case Kind::kDouble:
          value = &c.number;
          size = sizeof(c.number);
          dty = SQLT_FLT;
          break;
        case Kind::kText:
          value = c.buf.data();
          size = static_cast<sb4>(c.buf.size());
          break;
        case Kind::kPieces:
          size = std::numeric_limits<sb4>::max();
          mode = OCI_DYNAMIC_FETCH;
          break;
        case Kind::kDate:
          value = &c.date;
          size = sizeof(c.date);
          dty = SQLT_ODT;
          break;
        default:  // the descriptor kinds
          value = &c.desc;
          size = sizeof(c.desc);
          dty = c.kind == Kind::kClob          ? SQLT_CLOB
                : c.kind == Kind::kTimestamp   ? SQLT_TIMESTAMP
                : c.kind == Kind::kTimestampTz ? SQLT_TIMESTAMP_TZ
                                               : SQLT_TIMESTAMP_LTZ;
          break;
      }
      OCIDefine* def = nullptr;  // owned by the statement
      bool pieces = c.kind == Kind::kPieces;
      rc = a.DefineByPos(stmt_, &def, err, i + 1, value, size, dty, pieces ? nullptr : &c.ind,
                         pieces ? nullptr : &c.len, pieces ? nullptr : &c.rcode, mode);
      if (!Ok(rc)) return conn_->Fail(rc, "OCIDefineByPos");
      if (pieces) {
        rc = a.DefineDynamic(def, err, &c, NextPiece);
        if (!Ok(rc)) return conn_->Fail(rc, "OCIDefineDynamic");
      }
    }
    return std::unique_ptr<sql::driver::Rows>(new Rows(conn_, stmt_, std::move(set)));
  }

  Conn* conn_;
  OCIStmt* stmt_;
  ub2 type_ = OCI_STMT_UNKNOWN;
  bool commits_itself_ = false;  // DDL
  bool leaves_work_ = true;      // may leave work to commit
  std::vector<BindSlot> binds_;
  std::vector<OutSlot> outs_;
};

fault::Result<std::unique_ptr<sql::driver::Stmt>> Conn::Prepare(const callctx::Context& ctx,
                                                                std::string_view query) {
  return PrepareWith(ctx, query, {});
}

fault::Result<std::unique_ptr<sql::driver::Stmt>> Conn::PrepareWith(
    const callctx::Context& ctx, std::string_view query, const sql::StmtOptions& options) {
  if (fault::Error e = ctx.Err()) return e;
  // Preparing makes no round trip of its own, but a client may parse at once.
  if (fault::Error e = BeforeRoundTrip(ctx)) return e;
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
    // A count asked for by the statement wins over the connection string's, and with it no
    // memory limit cuts it short.
    ub4 rows = options.prefetch_rows ? options.prefetch_rows : dsn_.prefetch_rows;
    ub4 memory = options.prefetch_rows ? 0 : dsn_.prefetch_memory;
    rc = a.AttrSet(stmt, OCI_HTYPE_STMT, &rows, sizeof(rows), OCI_ATTR_PREFETCH_ROWS, err_);
    if (Ok(rc)) {
      rc = a.AttrSet(stmt, OCI_HTYPE_STMT, &memory, sizeof(memory), OCI_ATTR_PREFETCH_MEMORY, err_);
    }
    if (!Ok(rc)) return Fail(rc, "OCIAttrSet");
  }
  s->set_type(type, text);
  return std::unique_ptr<sql::driver::Stmt>(std::move(s));
}

// ---- transactions

// A transaction is bounded by the context it began with: its commit by what is left of that
// context's deadline (a context that has ended commits nothing), its rollback as well while
// some is left, else, like teardown, by call_timeout. When either fails, what the transaction
// left is not known: the connection is not used again, and its teardown rolls back.
class Tx : public sql::driver::Tx {
 public:
  Tx(Conn* conn, callctx::Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}
  // Without work to commit (only DDL ran, or the last statement carried the commit) the
  // transaction ends without a round trip.
  fault::Error Commit() override {
    if (fault::Error e = ctx_.Err()) return End(e);
    if (!conn_->pending()) return End({});
    return End(conn_->RoundTrip(ctx_, "OCITransCommit", [&] {
      return conn_->api().TransCommit(conn_->svc(), conn_->err(), OCI_DEFAULT);
    }));
  }
  void CommitWithNextStatement() override { conn_->set_commit_next(); }
  fault::Error Rollback() override {
    if (!conn_->pending()) return End({});
    auto rollback = [&] {
      return conn_->api().TransRollback(conn_->svc(), conn_->err(), OCI_DEFAULT);
    };
    std::optional<callctx::Clock::time_point> deadline = ctx_.Deadline();
    if (ctx_.Done() || (deadline && *deadline <= callctx::Clock::now())) {
      return End(conn_->Bounded("OCITransRollback", rollback));
    }
    return End(conn_->RoundTrip(ctx_, "OCITransRollback", rollback));
  }

 private:
  fault::Error End(fault::Error e) {
    if (e) {
      conn_->MarkInDoubt();
    } else {
      conn_->EndTx();
    }
    return e;
  }

  Conn* conn_;
  const callctx::Context ctx_;
};

fault::Result<std::unique_ptr<sql::driver::Tx>> Conn::Begin(const callctx::Context& ctx) {
  if (fault::Error e = ctx.Err()) return e;
  if (in_tx_) return fault::New("oci8: a transaction is already open on this connection");
  if (ExplicitStart()) {
    ub4 flags = OCI_TRANS_NEW;
    if (dsn_.isolation == Isolation::kReadOnly) flags |= OCI_TRANS_READONLY;
    if (dsn_.isolation == Isolation::kSerializable) flags |= OCI_TRANS_SERIALIZABLE;
    fault::Error e =
        RoundTrip(ctx, "OCITransStart", [&] { return api().TransStart(svc_, err_, 0, flags); });
    if (e) return e;
    pending_ = true;  // a transaction begun on the server ends with a commit or rollback
  }
  in_tx_ = true;
  return std::unique_ptr<sql::driver::Tx>(new Tx(this, ctx));
}

// ---- driver

class Driver : public sql::driver::Driver {
 public:
  fault::Result<std::unique_ptr<sql::driver::Conn>> Open(const callctx::Context& ctx,
                                                         std::string_view dsn) override {
    auto parsed = ParseDSN(dsn);
    if (!parsed.ok()) return parsed.error();
    auto lib = Library::Load();
    if (!lib.ok()) return lib.error();
    return Conn::Open(ctx, std::move(lib).value(), std::move(parsed).value());
  }
  bool UsesExternalCredentials(std::string_view dsn) const override {
    auto parsed = ParseDSN(dsn);
    return parsed.ok() && parsed->external_auth;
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

bool AnswerMayBeLost(int code) {
  return code == kCancelled || code == kCallTimedOut || LostBy(code).has_value() ||
         std::find(std::begin(kTimedOutAlso), std::end(kTimedOutAlso), code) !=
             std::end(kTimedOutAlso);
}

}  // namespace oci8
