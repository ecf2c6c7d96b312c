// The stand-in's Oracle Call Interface: the functions of oci/oci_api.h with the documented
// call contract, backed by the state file and the engine.
//
// Every handle lives in one registry and is checked there (by address and type) before it is
// used, so a wrong, freed or foreign pointer gives OCI_INVALID_HANDLE instead of a crash. One
// process-wide mutex guards all handles; it is released only while a call waits out
// `latency_ms` (which OCIBreak from another thread can cut short) or a "hang" (which only the
// service context's call timeout ends).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

#include "helper/locks/locks.h"
#include "oci/oci_api.h"
#include "tests/standin/engine.h"
#include "tests/standin/network.h"
#include "tests/standin/state.h"
#include "tests/standin/version.h"

using namespace oci;  // NOLINT: the OCI names are the vocabulary of this file
using nlohmann::json;
using standin::Ora;
using standin::OraError;
using standin::StateFile;

namespace {

// Declared ahead of Handle because each handle points at its environment, while EnvH itself
// derives from Handle.
struct EnvH;

// Common base of all registry entries. `type` is the tag that As compares before its static_cast,
// so the class passed to Register and the type number must belong together. The virtual destructor
// is what lets Destroy delete any kind of handle through this base.
struct Handle {
  ub4 type = 0;
  // The environment's own entry points at itself (OCIEnvNlsCreate sets it), so loops that collect
  // an environment's handles by this field must leave the environment out by hand, as
  // OCIHandleFree does.
  EnvH* env = nullptr;
  // Extra bytes the caller asked for with `xtramem_sz`. The buffer is sized once at allocation and
  // its address handed out, so it must not be resized later; it goes away with the handle.
  std::vector<char> user_mem;
  virtual ~Handle() = default;
};

// The one record OCIErrorGet can read. An empty text means that no error was recorded yet. A
// successful call does not clear the record, so it tells about the latest failure or warning and
// not about the latest call.
struct ErrorRecord {
  sb4 code = 0;
  std::string text;  // with the trailing newline
};

struct EnvH : Handle {
  ub2 charset = OCI_CHARSET_AL32UTF8;
  ub2 ncharset = OCI_UTF16ID;
  // Copied when the environment is created: a later change of the state file's "client_version"
  // does not alter an existing environment, while OCIClientVersion reads the file afresh.
  int client[5] = {19, 3, 0, 0, 0};  // the client release this environment was made by
  // Where OCIHandleAlloc leaves an internal failure, since that call has no error handle to write
  // to. OCIErrorGet reads it with type OCI_HTYPE_ENV.
  ErrorRecord last;
};

struct ErrorH : Handle {
  ErrorRecord last;
};

// What OCIBreak and a waiting call share; outlives the server handle if need be.
struct Link {
  // Calls now waiting in Delay on this link. OCIBreak marks the link only while this is above
  // zero, and the last call to leave clears the mark; each increment therefore needs its decrement
  // on the way out.
  int calls = 0;
  // Set by OCIBreak. It stays up until the last waiting call has left, so that several calls
  // waiting on one link all see the same break.
  bool broken = false;
};

struct ServerH : Handle {
  // Follows OCIServerAttach and OCIServerDetach alone. Losing the link sets `dead` and leaves this
  // true, so a client has to detach a dead server before it can attach it again (ORA-24309
  // otherwise).
  bool attached = false;
  bool dead = false;  // the connect identifier stopped accepting: the link is gone
  std::string connstr;
  standin::ConnectId connect_id;  // connstr as the client reads it
  // The state file's path as the environment variable gave it at attach. Later calls on this
  // server use this copy, so changing the variable affects new attaches only.
  std::string path;
  std::shared_ptr<Link> link = std::make_shared<Link>();
};

struct SessionH;
struct TransH : Handle {};

struct SvcH : Handle {
  // Plain pointers to handles that the client may free at any time. Code here passes them through
  // As before following them, and a freed one then reads as missing.
  ServerH* server = nullptr;
  SessionH* session = nullptr;
  TransH* trans = nullptr;
  ub4 stmt_cache_size = 20;
  // In milliseconds, 0 for no limit. Delay reads it when a call starts, so a change made while a
  // call waits applies from the next call on.
  ub4 call_timeout_ms = 0;
};

// OCI_ATTR_CLIENT_IDENTIFIER (session handle, text of at most 64 bytes).
constexpr ub4 kAttrClientIdentifier = 278;

struct SessionH : Handle {
  // Setting these attributes changes only the handle. The user, password and driver are used at
  // login; the other tags go out at login and again with the next round trip, through
  // SyncSessionRow.
  std::string user, password, driver, module, action, client_info;
  // Sent with the next round trip once set, and only then: DBMS_SESSION.SET_IDENTIFIER on the
  // server may have changed the session's value since.
  std::string client_identifier;
  bool client_identifier_unsent = false;
  bool begun = false;
  // Decides between the two answers a lost session gives in OpenLive: the first call gets the
  // reason (ORA-00028), the calls after it ORA-01012. Login and EndSessionLocally reset it.
  bool gone_reported = false;  // ORA-00028 or ORA-03113 already given
  // The server the session logged in on. SessionOf compares it with the service context's present
  // server, so pointing the context at another server does not carry the login over.
  ServerH* server = nullptr;
  SvcH* svc = nullptr;
  // The identity that Login filled in. Its sid and serial together find the session's row in the
  // state file.
  standin::Session s;
  // The open transaction, kept on the client side and passed to the engine with each execute,
  // commit and rollback. It starts empty at login.
  standin::Transaction txn;
};

struct StmtH;
// A bind holds the caller's addresses, not values: the buffers are read at execute time and, for a
// PL/SQL block, written again after it. They must stay valid until the execute returns.
struct BindH : Handle {
  StmtH* stmt = nullptr;
  ub4 pos = 0;  // 0 when bound by name
  std::string name;
  void* valuep = nullptr;
  sb4 value_sz = 0;
  ub2 dty = 0;
  sb2* indp = nullptr;
  // Used in both directions: ReadBind takes the input length from it for SQLT_CHR, SQLT_AFC and
  // SQLT_AVC, and WriteBind stores the length of an assigned value in it.
  ub2* alenp = nullptr;
};

// Like a bind, a define keeps addresses only. FetchRow writes through them for each delivered row,
// so the buffers must outlive the fetches, and a second fetch overwrites what the first one wrote.
struct DefineH : Handle {
  StmtH* stmt = nullptr;
  ub4 pos = 0;
  void* valuep = nullptr;
  sb4 value_sz = 0;
  ub2 dty = 0;
  sb2* indp = nullptr;
  ub2* rlenp = nullptr;
  ub2* rcodep = nullptr;
  bool dynamic = false;  // OCI_DYNAMIC_FETCH: the value goes through `callback`
  OCICallbackDefine callback = nullptr;
  void* callback_ctx = nullptr;
};

// A LOB locator (OCI_DTYPE_LOB), filled by a fetch.
struct LobH : Handle {
  // False from OCIDescriptorAlloc until a fetch writes the locator; the LOB calls answer ORA-22275
  // for an unfilled one. The text is a copy, so the locator stays readable after its statement is
  // executed again or released.
  bool filled = false;
  std::string data;  // the CLOB's text (UTF-8)
  ub1 csfrm = SQLCS_IMPLICIT;
};

// A TIMESTAMP descriptor (OCI_DTYPE_TIMESTAMP, _TZ or _LTZ), filled by a fetch.
struct DateTimeH : Handle {
  bool filled = false;
  standin::DateTime t;
};

// One column's description, copied out of the statement. The copy keeps the name pointer that
// OCIAttrGet returns valid across a new execute; releasing the statement destroys the descriptor
// along with it.
struct ParamH : Handle {
  StmtH* stmt = nullptr;
  standin::Column col;
};

// A statement moves from prepared (`sql` set) to described (`columns` known) to executed (`rows`
// held) to done. ClearResults takes it back to prepared while its binds and defines stay.
// OCIStmtPrepare2 is the one place that sets `sql`, and calls that need a prepared statement test
// it for being empty.
struct StmtH : Handle {
  bool from_prepare2 = false;
  SvcH* svc = nullptr;
  std::string sql;
  ub2 stmt_type = 0;
  standin::StmtClass cls = standin::StmtClass::kUnknown;
  // Binds by position and by name are kept apart; at execute a name match wins over a position.
  // The maps do not own the handles: the registry does, and FreeStmtChildren destroys them.
  std::map<ub4, BindH*> binds_by_pos;
  std::map<std::string, BindH*> binds_by_name;
  // Ordered by column position, starting at 1. A define may be made before the execute, when the
  // number of columns is unknown, so FetchRow is what checks the position against the row.
  std::map<ub4, DefineH*> defines;
  bool described = false;  // columns known
  bool executed = false;   // rows available to fetch
  // The cursor is finished: the end was reported, the client cancelled it with a fetch of 0 rows,
  // or a commit closed a SELECT FOR UPDATE. A further fetch gives ORA-01002.
  bool done = false;
  std::vector<standin::Column> columns;
  std::vector<std::vector<standin::Value>> rows;
  // Index in `rows` of the next row to deliver. All rows are held here from the execute on;
  // `cached_to` decides whether delivering this one first takes a round trip.
  size_t next = 0;
  // For a query the rows delivered so far, counted up by FetchRow; for other statements the count
  // the engine returned.
  ub4 row_count = 0;
  ub4 rows_fetched = 0;
  ub4 prefetch_rows = 1;
  ub4 prefetch_memory = 0;
  // Rows the client holds: those before `cached_to` arrived with the last round trip; with
  // `end_known` that round trip also told that no row follows.
  size_t cached_to = 0;
  bool end_known = false;
};

locks::Mutex g_mu;
// Shared by the waits of all links. A notify wakes every waiter, so each wait has to check its own
// condition again before it goes on.
locks::CondVar g_cv;
// The sole owner of the handles. The key is the address the client holds, so an unknown pointer
// can be looked up without being dereferenced.
std::unordered_map<const void*, Handle*> g_live ABSL_GUARDED_BY(g_mu);
int g_waiting ABSL_GUARDED_BY(g_mu) = 0;  // calls waiting out latency_ms, for tests

// Turns a client's pointer into a handle, or null when it is null, not registered, or registered
// with another type. `T` must be the class Register used for that type; the cast rests on the tag
// alone. The answer holds only until g_mu is released, which is why calls look their handles up
// again after a wait.
template <class T>
T* As(const void* p, ub4 type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (!p) return nullptr;
  auto it = g_live.find(p);
  if (it == g_live.end() || it->second->type != type) return nullptr;
  return static_cast<T*>(it->second);
}

// Creates a handle and enters it in the registry, which owns it from then on. Only the members'
// defaults are set; fields such as the owning statement are the caller's to fill in.
template <class T>
T* Register(EnvH* env, ub4 type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  T* h = new T();
  h->type = type;
  h->env = env;
  g_live[h] = h;
  return h;
}

// Removes the entry and deletes the handle, but nothing that depends on it. Erasing invalidates an
// iterator to the entry, so code that destroys several handles collects them first and destroys
// them after its loop over g_live.
void Destroy(Handle* h) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  g_live.erase(h);
  delete h;
}

const char* const kStateEnv = "ORACLE_STANDIN_STATE";

// Stores the error and returns OCI_ERROR, so that a caller can write `return Fail(...)`. A newline
// is added when the text lacks one; AddHelpLine relies on finding it.
sword Fail(ErrorRecord* rec, const OraError& e) {
  rec->code = e.code;
  rec->text = e.Formatted();
  if (rec->text.empty() || rec->text.back() != '\n') rec->text += '\n';
  return OCI_ERROR;
}

// Client releases 23 and later add a line with the error's help page after the first line of
// an ORA error (not for the ORA-50000 range).
void AddHelpLine(const EnvH* env, ErrorRecord* rec) {
  // `rfind` with position 0 is a test for the prefix, so a text that does not begin with "ORA-"
  // stays as it is.
  if (!env || env->client[0] < 23 || rec->text.rfind("ORA-", 0) != 0) return;
  if (rec->code >= 50000 && rec->code <= 50999) return;
  char help[80];
  std::snprintf(help, sizeof help, "Help: https://docs.oracle.com/error-help/db/ora-%05d/\n",
                static_cast<int>(rec->code));
  // Goes in directly after the first newline, ahead of any further lines of a longer error. The
  // code is padded to five digits: 1017 becomes "ora-01017".
  rec->text.insert(rec->text.find('\n') + 1, help);
}

// The form nearly all calls use: it stores the error and then adds the help line when the error
// handle's environment plays a client release of 23 or later.
sword Fail(ErrorH* err, const OraError& e) {
  Fail(&err->last, e);
  AddHelpLine(err->env, &err->last);
  return OCI_ERROR;
}
sword Fail(ErrorH* err, int code, const std::string& text) { return Fail(err, Ora(code, text)); }
// A call that succeeded with a warning to read with OCIErrorGet.
sword Warn(ErrorH* err, const OraError& e) {
  // The record is filled as for a failure; only the return code tells the client that the call did
  // its work.
  Fail(err, e);
  return OCI_SUCCESS_WITH_INFO;
}

// An error or warning text of the state file ("ORA-NNNNN: ...", maybe several lines); its number
// is the error code.
OraError Configured(const json& text) {
  // A value that is not a text becomes ORA-00600, whose number is then parsed like any other.
  // "ORA-24344: ..." gives code 24344; a text without a positive number after "ORA-" keeps its
  // wording and gets code 20000.
  std::string t = text.is_string() ? text.get<std::string>() : "ORA-00600: internal error code";
  int code = 0;
  if (std::sscanf(t.c_str(), "ORA-%d", &code) != 1 || code <= 0) code = 20000;
  return OraError{code, t, true};
}

OraError NotLoggedOn() { return Ora(1012, "not logged on"); }
OraError NotConnected() { return Ora(3114, "not connected to ORACLE"); }
OraError Unimplemented() { return Ora(3001, "unimplemented feature"); }

// Oracle replaces what a US7ASCII client cannot represent.
std::string FromClient(const EnvH* env, std::string s) {
  // Works byte by byte, so a character of two UTF-8 bytes becomes two question marks. Other
  // charsets pass through unchanged. Statement texts, bind values and login names go through here.
  if (env && env->charset == OCI_CHARSET_US7ASCII)
    for (char& c : s)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return s;
}

struct Charset {
  const char* name;
  ub2 id;
};
// The charsets an environment can be created with; OCIEnvNlsCreate refuses an id that is not in
// this table. No entry may have id 0, since CharsetId returns 0 for an unknown name.
const Charset kCharsets[] = {{"US7ASCII", 1}, {"WE8ISO8859P1", 31}, {"WE8MSWIN1252", 178},
                             {"UTF8", 871},   {"AL32UTF8", 873},    {"AL16UTF16", 1000}};

// An exact, case-sensitive match; "utf8" is not found and gives 0.
ub2 CharsetId(std::string_view name) {
  for (const Charset& c : kCharsets)
    if (name == c.name) return c.id;
  return 0;
}
const char* CharsetName(ub2 id) {
  for (const Charset& c : kCharsets)
    if (id == c.id) return c.name;
  return nullptr;
}

// ---- state access ----

void AppendLeak(json& doc, const std::string& user, const std::string& what,
                const std::string& sql) {
  // Replaces a missing or differently typed "leaks" by an empty array, so that the push below
  // works. The caller saves the state.
  if (!doc.contains("leaks") || !doc["leaks"].is_array()) doc["leaks"] = json::array();
  json e = {{"pid", static_cast<long>(getpid())}, {"user", user}, {"what", what}};
  // Sessions pass an empty text and get no "sql" key; leaked statements carry theirs.
  if (!sql.empty()) e["sql"] = sql;
  doc["leaks"].push_back(e);
}

// `latency_ms` of `peeked` (read without the state file's lock, so that a call waits out its
// latency while other calls do their work); a file that could not be read that way is read
// under the lock.
long LatencyMs(const std::string& path, const json& peeked) {
  // A peek that failed and a peek without the key both end up null here, and both lead to the
  // locked read below.
  json v = peeked.is_object() ? peeked.value("latency_ms", json()) : json();
  if (v.is_null()) {
    std::string err;
    auto sf = StateFile::Open(path, false, false, &err);
    if (!sf) return 0;
    v = sf->data()["latency_ms"];
  }
  // A fraction of a millisecond is dropped (12.9 waits 12), and a value that is not a number
  // counts as no latency.
  return v.is_number() ? static_cast<long>(v.get<double>()) : 0;
}

// The client release the stand-in plays: "client_version" of the state file ("12.1.0.2.0"),
// 19.3 by default.
void ReadClientVersion(int out[5]) {
  const int fallback[5] = {19, 3, 0, 0, 0};
  // The default is in place before anything can fail, so each early return below leaves 19.3.
  std::copy(fallback, fallback + 5, out);
  const char* path = std::getenv("ORACLE_STANDIN_STATE");
  if (!path || !*path) return;
  std::string err;
  auto sf = StateFile::Open(path, false, false, &err);
  if (!sf) return;
  const json& v = sf->data().value("client_version", json());
  if (!v.is_string()) return;
  int parts[5] = {0, 0, 0, 0, 0};
  int n = std::sscanf(v.get<std::string>().c_str(), "%d.%d.%d.%d.%d", &parts[0], &parts[1],
                      &parts[2], &parts[3], &parts[4]);
  // At least the major and minor number must parse. "23.4" gives 23.4.0.0.0, "12.1.0.2.0" gives
  // all five parts, and "12" alone keeps the default.
  if (n >= 2) std::copy(parts, parts + 5, out);
}

// OCI_ATTR_CALL_TIMEOUT exists from client 18.1 on.
bool HasCallTimeout(const EnvH* env) {
  // 18.0 has no call timeout, 18.1 and all of 19 have it. Without an environment the answer is no.
  return env && (env->client[0] > 18 || (env->client[0] == 18 && env->client[1] >= 1));
}

// Whether the network is dead for this call: "hang" in the state file (every call) or a fault
// with "hang" whose match the statement contains.
// Whether `peeked` (the state's "hang" and "faults", read without the state file's lock, as the
// latency is: a dead network holds up no other session's work) says the network is dead for
// this call.
bool Hanging(const json& peeked, std::string_view sql) {
  if (!peeked.is_object()) return false;
  // Compared with JSON true itself, so that 1 or "true" in the state file does not hang a call.
  if (peeked.value("hang", json()) == json(true)) return true;
  // Calls other than an execute pass no statement text; for them only the global "hang" counts,
  // because a fault is found by its match in the statement.
  if (sql.empty()) return false;
  const json* f = standin::FaultOf(peeked, sql, "hang");
  return f && (*f)["hang"] == json(true);
}

json PeekDelayKeys(const std::string& path) {
  // One peek supplies Delay, Hanging, LatencyMs and CallTimedOut. A further key that one of them
  // is to read from the peeked state must be added to this list, or it will look absent there.
  return StateFile::PeekKeys(
      path, {"hang", "faults", "latency_ms", "call_timeout_error", "call_timeout_cleanup"});
}

// The link of `srv` is gone for good: the database ends its sessions (uncommitted work is lost)
// and every later call on it fails with ORA-03114.
void DropLink(StateFile& sf, ServerH* srv, SessionH* reporting)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // Marked on the server handle, so later calls fail in OpenLive before they open the state file.
  // The handle stays attached until the client detaches it.
  srv->dead = true;
  // A server can carry several sessions. Each logged-in one is rolled back and logged out of the
  // state, while its handle keeps `begun`; the dead server is what stops its later calls. Nothing
  // is destroyed here, so the registry can be walked directly.
  for (auto& [p, h] : g_live) {
    if (h->type != OCI_HTYPE_SESSION) continue;
    auto* other = static_cast<SessionH*>(h);
    if (other->begun && other->server == srv) {
      standin::Rollback(sf.data(), other->s, other->txn);
      standin::Logout(sf.data(), other->s);
      other->gone_reported = other != reporting;
    }
  }
  std::string ignored;
  // Saved here, through the state file the caller already holds open. A failed save is ignored,
  // because the link is lost to the client in either case.
  sf.Save(&ignored);
}

// An expired call timeout as the client reports it: ORA-03156, or ORA-03136 with
// "call_timeout_error" 3136. OCI then cleans the connection up; unless "call_timeout_cleanup"
// is "succeeds" the clean-up fails and the link is gone with its sessions.
OraError CallTimedOut(ServerH* srv, const std::string& path, const json& peeked)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // A peek that gave no object is read as an empty one, so the defaults apply: ORA-03156 and a
  // lost link.
  const json keys = peeked.is_object() ? peeked : json::object();
  const bool usable = keys.value("call_timeout_cleanup", json()) == json("succeeds");
  // The caller waited with g_mu released, so the server may have been freed by now. The registry
  // is asked about the address first, and `srv->attached` is read only after it has confirmed the
  // handle.
  if (!usable && As<ServerH>(srv, OCI_HTYPE_SERVER) == srv && srv->attached) {
    std::string why;
    // Uncommitted work is rolled back when the state file can be opened; when it cannot, only the
    // client's side of the link is marked dead.
    if (auto sf = StateFile::Open(path, true, false, &why); sf && sf->exists())
      DropLink(*sf, srv, nullptr);
    else
      srv->dead = true;
  }
  if (keys.value("call_timeout_error", json()) == json(3136))
    return Ora(3136, "inbound connection timed out");
  return Ora(3156, "OCI call timed out");
}

// Waits, with the handle lock released, while the network is dead (a "hang": OCIBreak cannot
// end it, the call timeout of `svc` can, with ORA-03156, and then the link is gone) and then
// `latency_ms` (OCIBreak ends it with ORA-01013, the call timeout with ORA-03156). `sql` is the
// statement of an execute.
OraError Delay(locks::UniqueLock& lk, ServerH* srv, const SvcH* svc, std::string_view sql = {})
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  using Clock = std::chrono::steady_clock;
  // Without a service context (an attach, or a version call on a server handle) there is no call
  // timeout, and a hang then lasts until the state file ends it.
  const ub4 timeout_ms = svc ? svc->call_timeout_ms : 0;
  // Taken once at the start, so that a hang and the latency after it share one budget. With a
  // timeout of 500 ms, a hang of 300 ms and a latency of 400 ms, the call ends at 500 ms and not
  // at 700 ms.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The path and the link are copied because the waits below release g_mu, and another thread may
  // free the server handle meanwhile. After this point `srv` is followed only by CallTimedOut,
  // which checks it again. Callers must look up their own handles once more when Delay returns.
  const std::string path = srv->path;
  std::shared_ptr<Link> link = srv->link;
  json peeked = PeekDelayKeys(path);  // one read of the state for the whole call
  if (Hanging(peeked, sql)) {
    link->calls++;
    g_waiting++;
    bool timed_out = false;
    // The hang ends when the state file says so, and a change of that file does not signal g_cv.
    // The loop therefore reads it again at least every 20 ms. The last reading stays in `peeked`
    // and supplies the latency below.
    while (Hanging(peeked = PeekDelayKeys(path), sql)) {
      Clock::time_point now = Clock::now();
      if (timeout_ms > 0 && now >= deadline) {
        timed_out = true;
        break;
      }
      Clock::time_point until = now + std::chrono::milliseconds(20);
      // The last wait is shortened so that it does not run past the deadline: with 5 ms left it
      // waits 5 ms instead of 20.
      if (timeout_ms > 0) until = std::min(until, deadline);
      g_cv.wait_until(lk, until);  // a break sent now never reaches the database
    }
    link->calls--;
    g_waiting--;
    // A break that arrived during the hang is dropped once no call waits on the link any more, so
    // it does not cancel the latency wait that follows.
    if (link->calls == 0) link->broken = false;
    if (timed_out) return CallTimedOut(srv, path, peeked);
  }
  long ms = LatencyMs(path, peeked);
  if (ms <= 0) return {};
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  // The deadline matters only when it falls before the end of the latency. With a latency of 200
  // ms, a timeout of 100 ms waits 100 ms and fails, while one of 300 ms has no effect.
  bool timed = timeout_ms > 0 && deadline < until;
  if (timed) until = deadline;
  link->calls++;
  g_waiting++;
  // The predicate keeps wake-ups meant for other links, and spurious ones, from ending the wait
  // early. It returns when this link is broken or the time is up.
  g_cv.wait_until(lk, until, [&] { return link->broken; });
  link->calls--;
  g_waiting--;
  // A break is looked at before the timeout, so when both apply the client gets ORA-01013 and the
  // link survives.
  if (link->broken) {
    // While other calls still wait on this link the mark must stay, or they would sleep through
    // the break that was meant for them too.
    if (link->calls == 0) link->broken = false;
    return Ora(1013, "user requested cancel of current operation");
  }
  if (timed) return CallTimedOut(srv, path, peeked);
  return {};
}

// Whether the database accepts connections for the identifier (see README.md, `connect`).
bool Listed(const json& doc, const standin::ConnectId& id) {
  // `by_host` is false: "connect" must hold the whole identifier or its address and service, and a
  // bare host name there does not open the listener.
  return standin::NamedIn(doc.value("connect", json()), id, false);
}

// Waits `ms` with the handle lock released, as a connect does while the network answers
// slowly or not at all; nothing cuts it short.
void WaitOut(locks::UniqueLock& lk, long ms) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  using Clock = std::chrono::steady_clock;
  // An absolute end time with a loop around the wait: a notify sent for a break on some link wakes
  // this wait as well, and it must then go on sleeping.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  // Counted for standin_waiting_calls but not in a Link, so OCIBreak sees no call to interrupt
  // here.
  g_waiting++;
  while (Clock::now() < until) g_cv.wait_until(lk, until);
  g_waiting--;
}

// The connect phase of an attach to `id`: `connect_latency_ms`, bounded by the identifier's
// connect timeout, and an identifier on the `unreachable` list, which waits out that timeout.
// Both end with ORA-12170 when the timeout is what ended the wait.
OraError Connect(locks::UniqueLock& lk, const std::string& path, const standin::ConnectId& id)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  json peeked = StateFile::PeekKeys(path, {"connect_latency_ms", "unreachable"});
  // When the lock-free read gives nothing usable, the file is opened in the ordinary way. If that
  // fails too, no connect delay applies, and OCIServerAttach reports the missing listener itself.
  if (!peeked.is_object()) {
    std::string why;
    auto sf = StateFile::Open(path, false, false, &why);
    if (!sf) return {};
    peeked = sf->data();
  }
  const json& lat = peeked.value("connect_latency_ms", json());
  // A negative latency counts as 0 and a value that is not a number as no latency.
  const long latency = lat.is_number() ? std::max(0L, static_cast<long>(lat.get<double>())) : 0;
  const long bound = standin::ConnectWaitMs(id);
  const bool unreachable = standin::NamedIn(peeked.value("unreachable", json()), id, true);
  // The latency must be below the bound; an equal one already times out. With a connect timeout of
  // 2000 ms, a latency of 500 ms connects after 500 ms, while one of 5000 ms fails after 2000 ms.
  // An unreachable address waits the full bound whatever the latency is.
  if (!unreachable && latency < bound) {
    if (latency > 0) WaitOut(lk, latency);
    return {};
  }
  WaitOut(lk, bound);
  return Ora(12170, "TNS:Connect timeout occurred");
}

// Resets only the handle; the state file is not touched, so a caller that can still reach the
// database does the rollback or commit and the logout first. User, password and tags stay, and the
// same handle can log in again.
void EndSessionLocally(SessionH* ses) {
  ses->begun = false;
  ses->gone_reported = false;
  ses->txn = standin::Transaction{};
}

// ORA-03113 as a dedicated server reports it, with the lines naming the server process (the
// stand-in has none: its number is made up) and the session.
OraError EndOfFile(const SessionH* ses) {
  // Session 7 is reported with process 20007. For a handle that is not logged in, or for none, the
  // text stays one line.
  std::string text = "end-of-file on communication channel";
  if (ses && ses->begun) {
    text += "\nProcess ID: " + std::to_string(20000 + ses->s.sid) +
            "\nSession ID: " + std::to_string(ses->s.sid) +
            " Serial number: " + std::to_string(ses->s.serial);
  }
  return Ora(3113, text);
}

// The tags piggybacked on a round trip (OCI_ATTR_MODULE, _ACTION, _CLIENT_INFO, cut to the
// database's 48, 32 and 64 bytes) and the call timeout in force, written into the session's row.
// Returns true when the row changed.
bool SyncSessionRow(json& doc, SessionH* ses) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  json& rows = doc["sessions"];
  if (!rows.is_array()) return false;
  for (json& r : rows) {
    // The row must match both sid and serial, because a sid alone can belong to a later session.
    if (!r.is_object() || r.value("sid", json()) != json(ses->s.sid) ||
        r.value("serial", json()) != json(ses->s.serial))
      continue;
    // Kept to find out whether anything really changed; OpenLive then writes the file only when it
    // has to.
    json before = r;
    // An empty tag removes its key instead of storing an empty text, so clearing a tag on the
    // handle clears it in the row as well. The limit counts bytes.
    auto put = [&](const char* key, const std::string& v, size_t limit) {
      if (v.empty())
        r.erase(key);
      else
        r[key] = v.substr(0, limit);
    };
    put("module", ses->module, 48);
    put("action", ses->action, 32);
    put("client_info", ses->client_info, 64);
    // Sent once after each set. Writing it on every round trip would overwrite an identifier that
    // the server side has changed since.
    if (ses->client_identifier_unsent) {
      put("client_identifier", ses->client_identifier, 64);
      ses->client_identifier_unsent = false;
    }
    // The service context is the one used at login, looked up again because it may have been
    // freed. Clients without the attribute write no such key.
    if (const SvcH* svc = As<SvcH>(ses->svc, OCI_HTYPE_SVCCTX); svc && HasCallTimeout(svc->env))
      r["call_timeout_ms"] = svc->call_timeout_ms;
    return r != before;
  }
  return false;
}

// Records one call that reached the database in the side log (see state.h): its name and the
// session's user and sid, null before a login.
void LogCall(StateFile& sf, const char* call, const SessionH* ses) {
  const bool in = ses && ses->begun;
  sf.AppendToLog({{"call", call},
                  {"user", in ? json(ses->s.user) : json()},
                  {"sid", in ? json(ses->s.sid) : json()}});
}

// Opens the state for a call that reaches the database over `srv` (and `ses`, when given),
// checking that both still live, and records the call as `call` in the side log (none for a
// null `call`: the statement's own entry records an execution). A vanished link or killed
// session is reported once with its own error (ORA-03113, ORA-00028), afterwards with ORA-03114
// or ORA-01012.
std::unique_ptr<StateFile> OpenLive(ServerH* srv, SessionH* ses, const char* call, OraError* err)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // The order of the checks decides which error the client sees: the link first, then the state
  // file, the listener, and last the session. No file is opened for a server that is detached or
  // already known to be dead.
  if (!srv->attached) {
    *err = NotConnected();
    return nullptr;
  }
  if (srv->dead) {
    *err = NotConnected();
    return nullptr;
  }
  // Opened for a change, since the steps below may prune sessions, log a call or sync the
  // session's row.
  std::string why;
  auto sf = StateFile::Open(srv->path, true, false, &why);
  if (!sf || !sf->exists()) {
    *err = Ora(3113, "end-of-file on communication channel");
    return nullptr;
  }
  // Logged before the listener and the session are checked, so a call that fails on one of them
  // appears in the side log too.
  if (call) LogCall(*sf, call, ses);
  json& doc = sf->data();
  // Sessions reported dead by the engine are removed before this call looks at its own, and the
  // removal is saved with the other changes.
  bool changed = standin::PruneDeadSessions(doc);
  if (!Listed(doc, srv->connect_id)) {
    // The database went away: its sessions on this link end with it, uncommitted work is lost.
    DropLink(*sf, srv, ses);
    *err = EndOfFile(ses);
    return nullptr;
  }
  // A login and a version call pass no session and need only a living link.
  if (ses) {
    if (!ses->begun) {
      *err = NotLoggedOn();
      return nullptr;
    }
    // The row is gone or was killed. The rollback comes first because the session's open work must
    // be undone before its row disappears.
    if (!standin::SessionAlive(doc, ses->s)) {
      standin::Rollback(doc, ses->s, ses->txn);
      // A KILLED row lingers only until its session has been told: it goes now.
      if (standin::Logout(doc, ses->s)) changed = true;
      // This path returns without reaching the save further down, so the rollback and logout are
      // written here.
      if (changed) sf->Save(&why);
      if (ses->gone_reported) {
        *err = NotLoggedOn();
      } else {
        // Set before the error is returned, so the next call takes the other branch and gets
        // ORA-01012.
        ses->gone_reported = true;
        *err = Ora(28, "your session has been killed");
      }
      return nullptr;
    }
    if (ses->gone_reported) {
      *err = NotLoggedOn();
      return nullptr;
    }
  }
  if (ses && SyncSessionRow(doc, ses)) changed = true;
  // Written only when something changed. On success the file is returned still open; edits the
  // caller makes after this need a Save of their own.
  if (changed && !sf->Save(&why)) {
    *err = Ora(3113, "end-of-file on communication channel");
    return nullptr;
  }
  return sf;
}

// The live session of a service context, or null with `*err` set.
SessionH* SessionOf(SvcH* svc, OraError* err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // Checks the client's side only and makes no round trip: the server handle lives and is
  // attached, and the session lives, is logged in and belongs to that server. Whether the database
  // still knows the session is for OpenLive to find out.
  ServerH* srv = As<ServerH>(svc->server, OCI_HTYPE_SERVER);
  if (!srv || !srv->attached) {
    *err = NotConnected();
    return nullptr;
  }
  SessionH* ses = As<SessionH>(svc->session, OCI_HTYPE_SESSION);
  if (!ses || !ses->begun || ses->server != srv) {
    *err = NotLoggedOn();
    return nullptr;
  }
  return ses;
}

// Binds, defines and column descriptors point back at their statement and must not outlive it.
// They are gathered first and destroyed afterwards, because Destroy erases from the map being
// walked.
void FreeStmtChildren(StmtH* st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  std::vector<Handle*> kids;
  for (auto& [p, h] : g_live) {
    if ((h->type == OCI_HTYPE_BIND && static_cast<BindH*>(h)->stmt == st) ||
        (h->type == OCI_HTYPE_DEFINE && static_cast<DefineH*>(h)->stmt == st) ||
        (h->type == OCI_DTYPE_PARAM && static_cast<ParamH*>(h)->stmt == st))
      kids.push_back(h);
  }
  for (Handle* h : kids) Destroy(h);
}

// The one way to remove a statement. Destroying only the handle would leave registered children
// with a pointer to a freed statement.
void FreeStmt(StmtH* st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  FreeStmtChildren(st);
  Destroy(st);
}

// Ends a session that its owner never ended (handle freed, server detached, environment
// freed): uncommitted work is rolled back and the omission is recorded under "leaks".
void AbandonSession(SessionH* ses, const char* what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // A session that is not logged in is left alone, so callers can pass each session they find. The
  // registry is not changed here, which allows the call from inside a loop over g_live.
  if (!ses->begun) return;
  ServerH* srv = As<ServerH>(ses->server, OCI_HTYPE_SERVER);
  // On a dead or detached link there is nothing to undo in the state file, and only the handle is
  // reset.
  if (srv && srv->attached && !srv->dead) {
    std::string err;
    auto sf = StateFile::Open(srv->path, true, false, &err);
    if (sf && sf->exists()) {
      standin::Rollback(sf->data(), ses->s, ses->txn);
      standin::Logout(sf->data(), ses->s);
      AppendLeak(sf->data(), ses->s.user, what, "");
      sf->Save(&err);
    }
  }
  EndSessionLocally(ses);
}

// Records statements of `svc` (or of every service context of `env`) never released.
void RecordStatementLeaks(const std::string& path, SvcH* svc, EnvH* env, const std::string& user)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // Callers give either `svc` or `env` and null for the other. The texts are collected first, so
  // the state file is opened only when there is something to record.
  std::vector<std::string> sqls;
  for (auto& [p, h] : g_live) {
    if (h->type != OCI_HTYPE_STMT) continue;
    auto* st = static_cast<StmtH*>(h);
    // Statements allocated with OCIHandleAlloc have no release call to forget and are not counted.
    if (!st->from_prepare2) continue;
    if ((svc && st->svc == svc) || (env && st->env == env)) sqls.push_back(st->sql);
  }
  if (sqls.empty() || path.empty()) return;
  std::string err;
  auto sf = StateFile::Open(path, true, false, &err);
  if (!sf || !sf->exists()) return;
  for (const std::string& s : sqls)
    AppendLeak(sf->data(), user, "statement not released with OCIStmtRelease", s);
  sf->Save(&err);
}

// Wraps the body of an exported function, since no exception may cross the C interface. A standard
// exception becomes ORA-00600 with its message in `rec`; without a record, or for any other
// exception, the client gets just OCI_ERROR.
template <class F>
sword Guard(ErrorRecord* rec, F&& f) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  try {
    return f();
  } catch (const std::exception& e) {
    if (rec)
      return Fail(rec, Ora(600, std::string("internal error code, arguments: [standin], [") +
                                    e.what() + "]"));
    return OCI_ERROR;
  } catch (...) {
    return OCI_ERROR;
  }
}

// ---- value conversion for binds and defines ----

bool SupportedDty(ub2 dty) {
  // The types a bind accepts, and the base of what a define accepts. A type added here also needs
  // its case in ReadBind and WriteDefine, and its spare bytes in TextRoom.
  return dty == SQLT_CHR || dty == SQLT_STR || dty == SQLT_AFC || dty == SQLT_AVC ||
         dty == SQLT_VCS || dty == SQLT_INT || dty == SQLT_UIN;
}
// The widths for which both integer switches, in ReadBind and WriteDefine, have a case.
bool IntSize(sb4 n) { return n == 1 || n == 2 || n == 4 || n == 8; }

OraError ReadBind(const BindH* b, const EnvH* env, standin::Value* out) {
  // The indicator is looked at before the buffer: with a NULL indicator the other pointers are not
  // followed.
  if (b->indp && *b->indp == OCI_IND_NULL) {
    *out = standin::Value::Null();
    return {};
  }
  // A buffer of size 0 is NULL, in keeping with Oracle, where an empty text and NULL are the same.
  if (!b->valuep || b->value_sz == 0) {
    *out = standin::Value::Null();
    return {};
  }
  const auto* p = static_cast<const unsigned char*>(b->valuep);
  switch (b->dty) {
    case SQLT_CHR:
    case SQLT_AFC:
    case SQLT_AVC: {
      // Without a length pointer the whole buffer is the value. A length larger than the buffer is
      // cut down to it, so the read stays inside the caller's memory.
      size_t n = b->alenp ? *b->alenp : static_cast<size_t>(b->value_sz);
      if (n > static_cast<size_t>(b->value_sz)) n = static_cast<size_t>(b->value_sz);
      std::string s(reinterpret_cast<const char*>(p), n);
      // This type may end early at a zero byte. When there is none, `find` gives npos and the text
      // stays whole.
      if (b->dty == SQLT_AVC) s = s.substr(0, s.find('\0'));
      *out = standin::Value::Text(FromClient(env, s));
      return {};
    }
    case SQLT_STR: {
      // The terminator must lie within the buffer. With a size of 4, "abc" and its zero byte are
      // accepted, while four letters without one give ORA-01480. Only after this check can the
      // text be read as a C string.
      const void* nul = std::memchr(p, 0, static_cast<size_t>(b->value_sz));
      if (!nul) return Ora(1480, "trailing null missing from STR bind value");
      *out = standin::Value::Text(FromClient(env, std::string(reinterpret_cast<const char*>(p))));
      return {};
    }
    case SQLT_VCS: {
      // The buffer starts with a 2-byte length. It is copied out with memcpy because the caller's
      // buffer need not be aligned, and a buffer of 10 bytes can hold a text of at most 8.
      if (b->value_sz < 2) return Ora(1460, "unimplemented or unreasonable conversion requested");
      ub2 n;
      std::memcpy(&n, p, 2);
      if (n > b->value_sz - 2)
        return Ora(1460, "unimplemented or unreasonable conversion requested");
      *out = standin::Value::Text(
          FromClient(env, std::string(reinterpret_cast<const char*>(p + 2), n)));
      return {};
    }
    case SQLT_INT:
    case SQLT_UIN: {
      // The same bytes give different values depending on this flag: a single byte 0xFF is -1 for
      // SQLT_INT and 255 for SQLT_UIN.
      bool sign = b->dty == SQLT_INT;
      std::int64_t v = 0;
      switch (b->value_sz) {
        case 1:
          v = sign ? static_cast<sb1>(*p) : static_cast<ub1>(*p);
          break;
        case 2: {
          ub2 x;
          std::memcpy(&x, p, 2);
          v = sign ? static_cast<sb2>(x) : x;
          break;
        }
        case 4: {
          ub4 x;
          std::memcpy(&x, p, 4);
          v = sign ? static_cast<sb4>(x) : static_cast<std::int64_t>(x);
          break;
        }
        case 8: {
          ub8 x;
          std::memcpy(&x, p, 8);
          v = static_cast<std::int64_t>(x);
          break;
        }
        // Bind already refuses other widths for a buffer that is present; this keeps the switch
        // complete.
        default:
          return Ora(1460, "unimplemented or unreasonable conversion requested");
      }
      *out = standin::Value::Int(v);
      return {};
    }
    default:
      return Unimplemented();
  }
}

// Truncation is kept apart from errors because a fetch goes on after it and ends with a warning,
// while WriteBind turns it into an error.
enum class Put { kOk, kTruncated };

// Defines take more types than binds: numbers as floating point, dates, and the types delivered
// through a descriptor.
bool DefineDty(ub2 dty) {
  return SupportedDty(dty) || dty == SQLT_LNG || dty == SQLT_FLT || dty == SQLT_ODT ||
         dty == SQLT_DAT || dty == SQLT_CLOB || dty == SQLT_TIMESTAMP || dty == SQLT_TIMESTAMP_TZ ||
         dty == SQLT_TIMESTAMP_LTZ;
}

// The descriptor type a descriptor define takes (0: none).
ub4 DescriptorType(ub2 dty) {
  // The result serves two purposes: not 0 tells that the define's buffer holds a descriptor
  // pointer, and the value is the type that descriptor must have been allocated with.
  switch (dty) {
    case SQLT_CLOB:
      return OCI_DTYPE_LOB;
    case SQLT_TIMESTAMP:
      return OCI_DTYPE_TIMESTAMP;
    case SQLT_TIMESTAMP_TZ:
      return OCI_DTYPE_TIMESTAMP_TZ;
    case SQLT_TIMESTAMP_LTZ:
      return OCI_DTYPE_TIMESTAMP_LTZ;
  }
  return 0;
}

// Oracle's name of a value's type, for ORA-00932.
const char* TypeName(const standin::Value& v) {
  // Texts and everything else that is neither a number nor a point in time are named CHAR.
  return v.Numeric() ? "NUMBER" : v.kind == standin::Value::kDateTime ? "DATE" : "CHAR";
}
OraError Inconsistent(const char* expected, const standin::Value& v) {
  return Ora(932,
             std::string("inconsistent datatypes: expected ") + expected + " got " + TypeName(v));
}

// A value as the text a character define receives: numbers in Oracle's form, points in time
// in the default formats.
std::string AsText(const standin::Value& v) {
  // Integers and points in time need a conversion; the other kinds already carry their text in
  // `s`.
  if (v.kind == standin::Value::kInt) return std::to_string(v.i);
  if (v.kind == standin::Value::kDateTime) return standin::DisplayDateTime(v.s);
  return v.s;
}

// A number cut to an integer (OCI drops the fraction); false when it does not fit 64 bits.
bool TruncatedInt(const standin::Decimal& d, std::int64_t* out) {
  standin::Decimal whole = d;
  if (whole.exp < 0) {
    // The digits left of the decimal point. For 12.75 (digits 1275, exponent -2) 4 - 2 = 2 digits
    // are kept, giving 12. For 0.05 (digit 5, exponent -2) the count is -1, and no digit is left.
    long keep = static_cast<long>(whole.digits.size()) + whole.exp;
    whole.digits.resize(keep > 0 ? static_cast<size_t>(keep) : 0);
    whole.exp = 0;
  }
  // NumberValue is used as the range check: a result that is not of the integer kind does not fit,
  // and the caller reports ORA-01455.
  standin::Value v = standin::NumberValue(whole);
  if (v.kind != standin::Value::kInt) return false;
  *out = v.i;
  return true;
}

// The UTC wall time of a zoned point in time.
standin::DateTime ToUtc(standin::DateTime t) {
  using namespace std::chrono;
  // The offset is subtracted in minutes, and the sum may run below zero or past the end of a day;
  // the split below puts it right. 01:30 at +02:00 is 60 + 30 - 120 = -30 minutes, which is 23:30
  // of the day before.
  sys_seconds at = sys_days{year{t.year} / month{static_cast<unsigned>(t.month)} /
                            day{static_cast<unsigned>(t.day)}} +
                   hours{t.hour} + minutes{t.minute - t.zone_minutes} + seconds{t.second};
  // Rounds down and not towards zero, so the time of day stays between 0 and 24 hours for dates
  // before 1970 as well.
  auto days_part = floor<days>(at);
  year_month_day ymd{days_part};
  hh_mm_ss<seconds> hms{at - days_part};
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(hms.hours().count());
  t.minute = static_cast<int>(hms.minutes().count());
  t.second = static_cast<int>(hms.seconds().count());
  t.zone_minutes = 0;
  return t;
}

// A CLOB into its locator, or a point in time into a TIMESTAMP descriptor.
OraError WriteDescriptor(const DefineH* d, const standin::Column& col, const standin::Value& v)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // The define's buffer holds the client's descriptor pointer, not the descriptor. It is read at
  // each fetch, so the client may put another descriptor there between two rows.
  void* desc = *static_cast<void* const*>(d->valuep);
  // The pointer comes from client memory and is checked against the registry before use. The type
  // must match exactly: a plain TIMESTAMP descriptor does not serve a TIMESTAMP WITH TIME ZONE
  // define.
  auto it = g_live.find(desc);
  if (it == g_live.end() || it->second->type != DescriptorType(d->dty))
    return d->dty == SQLT_CLOB ? Ora(22275, "invalid LOB locator specified")
                               : Ora(1891, "Datetime/Interval internal error");
  if (d->dty == SQLT_CLOB) {
    // Decided by the column's type and not the value's, since a CLOB's value is a text like any
    // other.
    if (col.type != standin::ColumnType::kClob) return Inconsistent("CLOB", v);
    auto* lob = static_cast<LobH*>(it->second);
    lob->data = v.s;
    lob->filled = true;
    lob->csfrm = SQLCS_IMPLICIT;
    return {};
  }
  // A point in time travels through the engine as text and is parsed here. Text that is no date
  // gives ORA-00932.
  standin::DateTime t;
  if (v.kind != standin::Value::kDateTime || !standin::ParseDateTime(v.s, &t))
    return Inconsistent("TIMESTAMP", v);
  // A DATE fetched into a TIMESTAMP descriptor becomes a timestamp too.
  t.is_timestamp = true;
  if (d->dty == SQLT_TIMESTAMP) {
    t.has_zone = false;  // the wall time, its zone dropped
    t.zone_minutes = 0;
  } else if (d->dty == SQLT_TIMESTAMP_LTZ) {
    // A value with a zone is converted to UTC. One without a zone is taken as session time, which
    // is UTC already, and its fields stay the same.
    if (t.has_zone) t = ToUtc(t);  // in the session's time zone, which is UTC
    t.has_zone = true;
  } else if (!t.has_zone) {
    t.has_zone = true;  // a DATE or TIMESTAMP gets the session's time zone
  }
  auto* dt = static_cast<DateTimeH*>(it->second);
  dt->t = t;
  dt->filled = true;
  return {};
}

// A DATE into an OCIDate (SQLT_ODT) or the 7-byte internal form (SQLT_DAT).
OraError WriteDate(const DefineH* d, const standin::Value& v) {
  // Both forms carry whole seconds only; a fraction or a zone in the value is not passed on.
  standin::DateTime t;
  if (v.kind != standin::Value::kDateTime || !standin::ParseDateTime(v.s, &t))
    return Inconsistent("DATE", v);
  auto* out = static_cast<unsigned char*>(d->valuep);
  if (d->dty == SQLT_ODT) {
    // Filled in a local object and copied as a whole, because the client's buffer need not be
    // aligned for an OCIDate.
    OCIDate od{};
    od.OCIDateYYYY = static_cast<sb2>(t.year);
    od.OCIDateMM = static_cast<ub1>(t.month);
    od.OCIDateDD = static_cast<ub1>(t.day);
    od.OCIDateTime = {static_cast<ub1>(t.hour), static_cast<ub1>(t.minute),
                      static_cast<ub1>(t.second)};
    std::memcpy(out, &od, sizeof od);
    if (d->rlenp) *d->rlenp = sizeof od;
    return {};
  }
  // Century and year are stored plus 100, and hour, minute and second plus 1. 2024-03-09 14:05:00
  // becomes 120, 124, 3, 9, 15, 6, 1.
  const unsigned char bytes[7] = {static_cast<unsigned char>(t.year / 100 + 100),
                                  static_cast<unsigned char>(t.year % 100 + 100),
                                  static_cast<unsigned char>(t.month),
                                  static_cast<unsigned char>(t.day),
                                  static_cast<unsigned char>(t.hour + 1),
                                  static_cast<unsigned char>(t.minute + 1),
                                  static_cast<unsigned char>(t.second + 1)};
  std::memcpy(out, bytes, 7);
  if (d->rlenp) *d->rlenp = 7;
  return {};
}

// A value handed over piece by piece through the define's callback, as a text.
OraError WriteDynamic(const DefineH* d, const standin::Value& v) {
  // A dynamic define without its callback means that OCIDefineDynamic has not been called since
  // the last OCIDefineByPos. The callback runs with g_mu held, so it must not call functions of
  // this interface that take the lock.
  if (!d->callback) return Ora(24343, "user defined callback error");
  auto* defn = reinterpret_cast<OCIDefine*>(const_cast<DefineH*>(d));
  // NULL is given an empty text here, and the loop below tells the two apart by the value's kind.
  const std::string text = v.kind == standin::Value::kNull ? "" : AsText(v);
  size_t offset = 0;
  bool first = true;
  // Runs at least once, so that NULL and an empty text also reach the callback. A text of 10 bytes
  // with buffers of 4 is handed over as 4, 4 and 2 bytes.
  do {
    void* buf = nullptr;
    ub4* alen = nullptr;
    void* ind = nullptr;
    ub2* rcode = nullptr;
    ub1 piece = first ? OCI_FIRST_PIECE : OCI_NEXT_PIECE;
    if (d->callback(d->callback_ctx, defn, 0, &buf, &alen, &piece, &ind, &rcode) != OCI_CONTINUE)
      return Ora(24343, "user defined callback error");
    if (v.kind == standin::Value::kNull) {
      // NULL can be told to the client only through the indicator; without one the fetch fails, as
      // it does for an ordinary define.
      if (!ind) return Ora(1405, "fetched column value is NULL");
      *static_cast<sb2*>(ind) = OCI_IND_NULL;
      if (alen) *alen = 0;
      if (rcode) *rcode = 1405;
      return {};
    }
    // A buffer without room would make no progress, and the loop would not end.
    if (!buf || !alen || *alen == 0) return Ora(24343, "user defined callback error");
    // `*alen` comes in as the room of this piece's buffer and goes back as the bytes written to
    // it.
    size_t n = std::min<size_t>(*alen, text.size() - offset);
    std::memcpy(buf, text.data() + offset, n);
    *alen = static_cast<ub4>(n);
    if (ind) *static_cast<sb2*>(ind) = OCI_IND_NOTNULL;
    if (rcode) *rcode = 0;
    offset += n;
    first = false;
  } while (offset < text.size());
  return {};
}

// Writes one column value into a define. Errors are ORA errors for the whole fetch.
OraError WriteDefine(const DefineH* d, const standin::Column& col, const standin::Value& v,
                     Put* put) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  *put = Put::kOk;
  if (d->rcodep) *d->rcodep = 0;
  // Comes before anything that touches `valuep`, which a dynamic define may leave null.
  if (d->dynamic) return WriteDynamic(d, v);
  if (v.kind == standin::Value::kNull) {
    // Oracle's rule for NULL without an indicator variable: the fetch fails with ORA-01405. With
    // one, the buffer keeps its old content, and only the indicator, length and return code are
    // written.
    if (!d->indp) return Ora(1405, "fetched column value is NULL");
    *d->indp = OCI_IND_NULL;
    if (d->rlenp) *d->rlenp = 0;
    if (d->rcodep) *d->rcodep = 1405;
    return {};
  }
  if (d->indp) *d->indp = OCI_IND_NOTNULL;
  auto* out = static_cast<unsigned char*>(d->valuep);
  // Reached for values that are not NULL only, so a NULL leaves the client's descriptor as the
  // previous fetch left it.
  if (DescriptorType(d->dty)) return WriteDescriptor(d, col, v);
  if (d->dty == SQLT_ODT || d->dty == SQLT_DAT) return WriteDate(d, v);
  if (d->dty == SQLT_FLT) {
    if (v.kind == standin::Value::kDateTime) return Inconsistent("NUMBER", v);
    standin::Decimal dec;
    // Texts are accepted as well when they read as a number; otherwise the fetch ends with
    // ORA-01722.
    if (v.Numeric())
      dec = standin::ToDecimal(v);
    else if (!standin::ParseDecimal(v.s, &dec))
      return Ora(1722, "invalid number");
    double x = std::strtod(standin::CanonicalNumber(dec).c_str(), nullptr);
    // OCIDefineByPos lets only sizes 4 and 8 through for this type, so the other branch is the
    // 8-byte double.
    if (d->value_sz == 4) {
      float f = static_cast<float>(x);
      std::memcpy(out, &f, 4);
    } else {
      std::memcpy(out, &x, 8);
    }
    if (d->rlenp) *d->rlenp = static_cast<ub2>(d->value_sz);
    return {};
  }
  if (d->dty == SQLT_INT || d->dty == SQLT_UIN) {
    // Meaningful for an integer value only; for the other kinds TruncatedInt replaces it below.
    std::int64_t n = v.i;
    if (v.kind == standin::Value::kDateTime) return Inconsistent("NUMBER", v);
    if (v.kind != standin::Value::kInt) {
      standin::Decimal dec;
      if (v.kind == standin::Value::kText && !standin::ParseDecimal(v.s, &dec))
        return Ora(1722, "invalid number");
      if (v.kind == standin::Value::kDecimal) dec = standin::ToDecimal(v);
      // A fraction is dropped; a value beyond 64 bits does not convert.
      if (!TruncatedInt(dec, &n)) return Ora(1455, "converting column overflows integer datatype");
    }
    bool sign = d->dty == SQLT_INT;
    // The range is checked against the buffer's width and sign before anything is written. 300
    // into one unsigned byte gives ORA-01455, and so does -1 into an unsigned buffer of any width.
    bool fits = true;
    switch (d->value_sz) {
      case 1:
        fits = sign ? (n >= -128 && n <= 127) : (n >= 0 && n <= 255);
        break;
      case 2:
        fits = sign ? (n >= -32768 && n <= 32767) : (n >= 0 && n <= 65535);
        break;
      case 4:
        fits = sign ? (n >= INT32_MIN && n <= INT32_MAX)
                    : (n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX));
        break;
      case 8:
        fits = sign || n >= 0;
        break;
      default:
        return Ora(1460, "unimplemented or unreasonable conversion requested");
    }
    if (!fits) return Ora(1455, "converting column overflows integer datatype");
    // The value now fits, so cutting it to the unsigned type of that width keeps the right bit
    // pattern for negative numbers too. memcpy is used because the buffer need not be aligned. The
    // widths other than 1, 2, 4 and 8 have left through the switch above, so the default is 8
    // bytes.
    switch (d->value_sz) {
      case 1: {
        ub1 x = static_cast<ub1>(n);
        std::memcpy(out, &x, 1);
        break;
      }
      case 2: {
        ub2 x = static_cast<ub2>(n);
        std::memcpy(out, &x, 2);
        break;
      }
      case 4: {
        ub4 x = static_cast<ub4>(n);
        std::memcpy(out, &x, 4);
        break;
      }
      default: {
        ub8 x = static_cast<ub8>(n);
        std::memcpy(out, &x, 8);
        break;
      }
    }
    if (d->rlenp) *d->rlenp = static_cast<ub2>(d->value_sz);
    return {};
  }
  std::string s = AsText(v);
  size_t room = static_cast<size_t>(d->value_sz);
  // Bytes of the buffer that are not text: the zero terminator for SQLT_STR and SQLT_AVC, the
  // 2-byte length for SQLT_VCS. TextRoom must use the same numbers, or a block could assign a text
  // that WriteBind cannot store.
  size_t reserve = (d->dty == SQLT_STR || d->dty == SQLT_AVC) ? 1 : (d->dty == SQLT_VCS ? 2 : 0);
  if (room < reserve) return Ora(1406, "fetched column value was truncated");
  room -= reserve;
  size_t n = std::min(room, s.size());
  bool truncated = n < s.size();
  // A cut value must be made known. Without an indicator there is nowhere to say so, and the fetch
  // fails instead of handing over a shortened text as if it were whole.
  if (truncated && !d->indp) return Ora(1406, "fetched column value was truncated");
  if (d->dty == SQLT_VCS) {
    ub2 len = static_cast<ub2>(n);
    std::memcpy(out, &len, 2);
    std::memcpy(out + 2, s.data(), n);
  } else {
    std::memcpy(out, s.data(), n);
    if (reserve == 1) out[n] = 0;
    // Fixed-length character buffers are filled with blanks up to their size, so the length
    // reported below is the full room and not the text's.
    if (d->dty == SQLT_AFC && n < room) std::memset(out + n, ' ', room - n);
  }
  if (d->rlenp) *d->rlenp = static_cast<ub2>(d->dty == SQLT_AFC ? room : n);
  // For a cut value the indicator holds the original length, or -2 when that does not fit it.
  // "Hello, world" (12 bytes) into a SQLT_STR buffer of 6 leaves "Hello" with its terminator,
  // length 5, indicator 12 and return code 1406.
  if (truncated) {
    *d->indp = s.size() > 32767 ? sb2{-2} : static_cast<sb2>(s.size());
    if (d->rcodep) *d->rcodep = 1406;
    *put = Put::kTruncated;
  }
  return {};
}

// The bytes of text a bind's buffer holds (no limit for a number's buffer).
size_t TextRoom(const BindH* b) {
  // An integer buffer sets no limit on text; whether the number fits is checked when WriteBind
  // writes it.
  if (b->dty == SQLT_INT || b->dty == SQLT_UIN) return standin::BlockBinds::kNoLimit;
  const size_t reserve =
      (b->dty == SQLT_STR || b->dty == SQLT_AVC) ? 1 : (b->dty == SQLT_VCS ? 2 : 0);
  const size_t size = static_cast<size_t>(b->value_sz);
  // A SQLT_STR buffer of 10 bytes takes 9 bytes of text and a SQLT_VCS buffer of 10 takes 8. One
  // too small for its own overhead takes none, and the comparison keeps the unsigned subtraction
  // from wrapping.
  return size > reserve ? size - reserve : 0;
}

// A value a PL/SQL block assigned to a placeholder, written into the bound buffer as a fetch
// writes a column into a define (its length through alenp, NULL through the indicator). A text
// that does not fit is ORA-06502, as the block's own assignment would have been.
OraError WriteBind(const BindH* b, const standin::Value& v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // A define that lives on the stack for this one call and is not in the registry. It borrows the
  // bind's buffers so that conversion, padding and range checks are the same for blocks and
  // fetches.
  DefineH out;
  out.valuep = b->valuep;
  out.value_sz = b->value_sz;
  out.dty = b->dty;
  out.indp = b->indp;
  out.rlenp = b->alenp;
  Put put = Put::kOk;
  // An empty column description is enough, since the types a bind accepts do not lead to the
  // descriptor branch that looks at it.
  OraError e = WriteDefine(&out, standin::Column{}, v, &put);
  if (!e && put == Put::kTruncated)
    e = Ora(6502, "PL/SQL: numeric or value error: character string buffer too small");
  return e;
}

// Delivers the next row into the defines.
sword FetchRow(StmtH* st, ErrorH* err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // Reporting the end also closes the cursor: the next OCIStmtFetch2 gives ORA-01002 and not
  // OCI_NO_DATA again.
  if (st->next >= st->rows.size()) {
    st->done = true;
    st->rows_fetched = 0;
    return OCI_NO_DATA;
  }
  const auto& row = st->rows[st->next];
  bool truncated = false;
  for (auto& [pos, d] : st->defines) {
    // Positions count from 1. A define beyond the select list could not be refused when it was
    // made and is found here; columns without a define are simply skipped.
    if (pos == 0 || pos > row.size() || pos > st->columns.size())
      return Fail(err, 1007, "variable not in select list");
    Put put;
    // An error leaves `next` and the counters alone, so the row does not count as fetched,
    // although defines with lower positions have already been written.
    if (OraError e = WriteDefine(d, st->columns[pos - 1], row[pos - 1], &put)) return Fail(err, e);
    truncated = truncated || put == Put::kTruncated;
  }
  st->next++;
  st->row_count++;
  st->rows_fetched = 1;
  // The row was delivered and counted; the warning only sends the client to the indicators and
  // return codes of its defines to see which column was cut.
  if (truncated) {
    Fail(err, 24345, "A Truncation or null fetch error occurred");
    return OCI_SUCCESS_WITH_INFO;
  }
  return OCI_SUCCESS;
}

// How many rows a round trip brings besides the `asked` ones for the defines: the prefetch
// settings, the lower limit winning when both rows and memory are set (a limit of 0 is none;
// both 0: no prefetch); none for queries with LONG or LOB columns.
size_t PrefetchRows(const StmtH* st) {
  size_t row_bytes = 0;
  for (const standin::Column& c : st->columns) {
    // A single LONG or CLOB column turns prefetching off for the whole query, whatever the
    // settings are.
    if (c.type == standin::ColumnType::kLong || c.type == standin::ColumnType::kClob) return 0;
    // Columns of size 0 count as one byte, so the estimated row size does not drop to nothing.
    row_bytes += std::max<size_t>(1, c.size);
  }
  // With rows set to 50 and columns of 22 and 100 bytes, a memory limit of 1000 allows 1000 / 122
  // = 8 rows, so 8 are prefetched. With no memory limit it is 50, and with rows 0 the memory alone
  // gives 8.
  if (st->prefetch_memory == 0) return st->prefetch_rows;
  const size_t by_memory = st->prefetch_memory / std::max<size_t>(1, row_bytes);
  return st->prefetch_rows == 0 ? by_memory : std::min<size_t>(st->prefetch_rows, by_memory);
}

// A round trip that brings the next `asked` rows and the prefetched ones after them.
void ReceiveRows(StmtH* st, size_t asked) {
  // With 3 rows, a fetch of 1 and a prefetch of 1, the first trip brings 2 rows and the second the
  // last one.
  const size_t want = st->next + asked + PrefetchRows(st);
  st->cached_to = std::min(st->rows.size(), want);
  // The end is known only when fewer rows came than were wanted. A result of exactly 2 rows with 2
  // wanted does not reveal it, and the fetch after the second row takes another round trip to find
  // no data.
  st->end_known = st->rows.size() < want;
}

// Called at the start of an execute, before anything can fail in the database, so that a failed
// execute leaves no rows of the previous one to fetch. Binds, defines and prefetch settings are
// kept for the new run.
void ClearResults(StmtH* st) {
  st->cached_to = 0;
  st->end_known = false;
  st->executed = false;
  st->described = false;
  st->done = false;
  st->columns.clear();
  st->rows.clear();
  st->next = 0;
  st->row_count = 0;
  st->rows_fetched = 0;
  // Descriptors of an earlier execution stay valid until freed; they keep their copy.
}

// No copy is made for the client. The pointer stays good until the handle's text is changed or the
// handle is freed, and the length has to be used with it.
sword CopyText(const std::string& s, void* attributep, ub4* sizep) {
  // Text attributes are returned as a pointer into the handle plus their length.
  *static_cast<const OraText**>(attributep) = reinterpret_cast<const OraText*>(s.data());
  if (sizep) *sizep = static_cast<ub4>(s.size());
  return OCI_SUCCESS;
}

// Copies by bytes, because the client's variable comes in as an untyped pointer. Callers name `T`
// explicitly, so that exactly the documented width is written; a type deduced from the value could
// be wider than the client's variable.
template <class T>
void PutAttr(void* attributep, ub4* sizep, T v) {
  std::memcpy(attributep, &v, sizeof v);
  if (sizep) *sizep = sizeof v;
}

}  // namespace

// =============================================================================================
// Exported functions

extern "C" {

// Descriptors, binds and defines count as handles too, since they share the registry; type 0
// counts them all. A test can compare the number before and after to find what was not freed.
int standin_open_handles(unsigned type) {
  locks::MutexLock lk(g_mu);
  int n = 0;
  for (auto& [p, h] : g_live)
    if (type == 0 || h->type == type) ++n;
  return n;
}

// Number of calls now waiting out `latency_ms` (so that a test can break one without guessing).
int standin_waiting_calls(void) {
  locks::MutexLock lk(g_mu);
  return g_waiting;
}

}  // extern "C"

namespace oci {

// The mode and the memory callbacks are accepted and ignored; handles come from the ordinary heap.
// The output pointer is cleared before anything can fail, so a failed call leaves null behind.
sword OCIEnvNlsCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                      void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                      size_t xtramem_sz, void** usrmempp, ub2 charset, ub2 ncharset) {
  (void)mode;
  (void)ctxp;
  (void)malocfp;
  (void)ralocfp;
  (void)mfreefp;
  if (!envp) return OCI_INVALID_HANDLE;
  *envp = nullptr;
  locks::MutexLock lk(g_mu);
  return Guard(nullptr, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    // 0 takes the setting from NLS_LANG / NLS_NCHAR, as the client library does; without them
    // a client speaks US7ASCII.
    if (charset == 0) {
      charset = OCI_CHARSET_US7ASCII;
      if (const char* nls = std::getenv("NLS_LANG")) {
        // The charset is what follows the last dot: "AMERICAN_AMERICA.WE8MSWIN1252" gives 178.
        // Without a dot, or with a name that is not in the table, the client stays at US7ASCII.
        const char* dot = std::strrchr(nls, '.');
        if (dot && CharsetId(dot + 1)) charset = CharsetId(dot + 1);
      }
    }
    if (ncharset == 0) {
      ncharset = OCI_UTF16ID;
      if (const char* nc = std::getenv("NLS_NCHAR"))
        if (CharsetId(nc)) ncharset = CharsetId(nc);
    }
    // Checked before the handle is registered, so a refused charset leaves nothing to free.
    if (!CharsetName(charset) || !CharsetName(ncharset)) return OCI_ERROR;
    EnvH* env = Register<EnvH>(nullptr, OCI_HTYPE_ENV);
    // Lets code that starts from any handle reach its environment the same way, the environment
    // itself included.
    env->env = env;
    ReadClientVersion(env->client);
    env->charset = charset;
    env->ncharset = ncharset;
    if (xtramem_sz > 0) {
      env->user_mem.resize(xtramem_sz);
      if (usrmempp) *usrmempp = env->user_mem.data();
    }
    *envp = reinterpret_cast<OCIEnv*>(env);
    return OCI_SUCCESS;
  });
}

// Charsets 0 and 0 stand for "take them from the environment variables", which OCIEnvNlsCreate
// does.
sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                   void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                   size_t xtramem_sz, void** usrmempp) {
  return OCIEnvNlsCreate(envp, mode, ctxp, malocfp, ralocfp, mfreefp, xtramem_sz, usrmempp, 0, 0);
}

// The parent must be a living environment. Statements' binds, defines and column descriptors
// cannot be made here; they come from their own calls, which know the statement they belong to.
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                     void** usrmempp) {
  locks::MutexLock lk(g_mu);
  EnvH* env = As<EnvH>(parenth, OCI_HTYPE_ENV);
  if (!env || !hndlpp) return OCI_INVALID_HANDLE;
  // There is no error handle in this call, so an internal failure goes to the environment's
  // record.
  return Guard(&env->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    Handle* h = nullptr;
    switch (type) {
      case OCI_HTYPE_ERROR:
        h = Register<ErrorH>(env, type);
        break;
      case OCI_HTYPE_SVCCTX:
        h = Register<SvcH>(env, type);
        break;
      case OCI_HTYPE_STMT:
        h = Register<StmtH>(env, type);
        break;
      case OCI_HTYPE_SERVER:
        h = Register<ServerH>(env, type);
        break;
      case OCI_HTYPE_SESSION:
        h = Register<SessionH>(env, type);
        break;
      case OCI_HTYPE_TRANS:
        h = Register<TransH>(env, type);
        break;
      default:
        return OCI_INVALID_HANDLE;
    }
    if (xtramem_sz > 0) {
      h->user_mem.resize(xtramem_sz);
      if (usrmempp) *usrmempp = h->user_mem.data();
    }
    *hndlpp = h;
    return OCI_SUCCESS;
  });
}

// Freeing follows ownership: an environment takes everything along, a statement its children. A
// freed server or session that is still logged in is first logged out and recorded as a leak. A
// pointer that was already freed is not found and gives OCI_INVALID_HANDLE.
sword OCIHandleFree(void* hndlp, ub4 type) {
  locks::MutexLock lk(g_mu);
  auto it = g_live.find(hndlp);
  if (it == g_live.end() || it->second->type != type) return OCI_INVALID_HANDLE;
  return Guard(nullptr, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    Handle* h = it->second;
    switch (type) {
      case OCI_HTYPE_ENV: {
        auto* env = static_cast<EnvH*>(h);
        // Everything allocated from the environment goes with it; sessions still open and
        // statements never released are recorded as leaks first.
        std::vector<Handle*> kids;
        for (auto& [p, k] : g_live)
          if (k != h && k->env == env) kids.push_back(k);
        // Sessions come first, while their server handles still live: AbandonSession needs the
        // server to reach the state file and roll back.
        for (Handle* k : kids)
          if (k->type == OCI_HTYPE_SESSION)
            AbandonSession(static_cast<SessionH*>(k),
                           "session not ended before OCIHandleFree of its environment");
        std::string path;
        // The environment itself knows no state file, so the path is taken from one of its
        // servers. If none was ever attached, the path stays empty and no statement leak is
        // recorded.
        for (Handle* k : kids)
          if (k->type == OCI_HTYPE_SERVER && !static_cast<ServerH*>(k)->path.empty())
            path = static_cast<ServerH*>(k)->path;
        RecordStatementLeaks(path, nullptr, env, "");
        // FreeStmt also destroys binds, defines and column descriptors that are in `kids`
        // themselves. The list holds dangling pointers after this loop, which is why it is built
        // again below.
        for (Handle* k : kids)
          if (k->type == OCI_HTYPE_STMT) FreeStmt(static_cast<StmtH*>(k));
        kids.clear();
        for (auto& [p, k] : g_live)
          if (k != h && k->env == env) kids.push_back(k);
        for (Handle* k : kids) Destroy(k);
        // Last, because the handles freed above refer to it.
        Destroy(h);
        return OCI_SUCCESS;
      }
      case OCI_HTYPE_STMT: {
        auto* st = static_cast<StmtH*>(h);
        if (st->from_prepare2) return OCI_ERROR;  // must go back through OCIStmtRelease
        FreeStmt(st);
        return OCI_SUCCESS;
      }
      case OCI_HTYPE_SESSION:
        AbandonSession(static_cast<SessionH*>(h), "session handle freed before OCISessionEnd");
        Destroy(h);
        return OCI_SUCCESS;
      case OCI_HTYPE_SERVER: {
        auto* srv = static_cast<ServerH*>(h);
        // The registry is walked directly, since AbandonSession changes sessions but removes none.
        // The server is destroyed after the loop, because it must still be found while its
        // sessions are logged out.
        for (auto& [p, k] : g_live)
          if (k->type == OCI_HTYPE_SESSION && static_cast<SessionH*>(k)->server == srv)
            AbandonSession(static_cast<SessionH*>(k), "server handle freed before OCISessionEnd");
        Destroy(h);
        return OCI_SUCCESS;
      }
      case OCI_HTYPE_ERROR:
      case OCI_HTYPE_SVCCTX:
      case OCI_HTYPE_TRANS:
        Destroy(h);
        return OCI_SUCCESS;
      default:
        // Binds and defines belong to their statement and go with it.
        return OCI_INVALID_HANDLE;
    }
  });
}

// The counterpart of OCIHandleAlloc for what a fetch fills. A new descriptor is empty, and reading
// it before a fetch has written it gives an error.
sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz,
                         void** usrmempp) {
  locks::MutexLock lk(g_mu);
  if (!descpp) return OCI_INVALID_HANDLE;
  *descpp = nullptr;
  EnvH* env = As<EnvH>(parenth, OCI_HTYPE_ENV);
  if (!env) return OCI_INVALID_HANDLE;
  // LOB locators and TIMESTAMP descriptors; parameter descriptors come from OCIParamGet.
  Handle* h = nullptr;
  if (type == OCI_DTYPE_LOB)
    h = Register<LobH>(env, type);
  else if (type == OCI_DTYPE_TIMESTAMP || type == OCI_DTYPE_TIMESTAMP_TZ ||
           type == OCI_DTYPE_TIMESTAMP_LTZ)
    h = Register<DateTimeH>(env, type);
  else
    return OCI_INVALID_HANDLE;
  if (xtramem_sz > 0) {
    h->user_mem.resize(xtramem_sz);
    if (usrmempp) *usrmempp = h->user_mem.data();
  }
  *descpp = h;
  return OCI_SUCCESS;
}

sword OCIDescriptorFree(void* descp, ub4 type) {
  locks::MutexLock lk(g_mu);
  auto it = g_live.find(descp);
  if (it == g_live.end() || it->second->type != type) return OCI_INVALID_HANDLE;
  // Keeps handle types out: without it, a statement or session could be destroyed here without the
  // clean-up that OCIHandleFree does.
  if (type != OCI_DTYPE_PARAM && type != OCI_DTYPE_LOB && type != OCI_DTYPE_TIMESTAMP &&
      type != OCI_DTYPE_TIMESTAMP_TZ && type != OCI_DTYPE_TIMESTAMP_LTZ)
    return OCI_INVALID_HANDLE;
  Destroy(it->second);
  return OCI_SUCCESS;
}

// Stores a setting in a handle; nothing here makes a round trip. An attribute the handle's type
// does not know falls out of its switch to the common ORA-24315 at the end.
sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 OCIError* errhp) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  auto it = g_live.find(trgthndlp);
  if (!err || it == g_live.end() || it->second->type != trghndltyp) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    Handle* h = it->second;
    // Reads a 4-byte number from the client by memcpy, as the pointer need not be aligned.
    auto ub4val = [&](ub4* dst) -> sword {
      if (!attributep) return Fail(err, 24315, "illegal attribute type");
      std::memcpy(dst, attributep, sizeof(ub4));
      return OCI_SUCCESS;
    };
    // The text is taken by its length, not by a terminator. A null pointer with length 0 clears
    // the attribute; with a length it is an error.
    auto text = [&](std::string* dst) -> sword {
      if (!attributep && size > 0) return Fail(err, 24315, "illegal attribute type");
      *dst = attributep ? std::string(static_cast<const char*>(attributep), size) : "";
      return OCI_SUCCESS;
    };
    switch (trghndltyp) {
      case OCI_HTYPE_SVCCTX: {
        auto* svc = static_cast<SvcH*>(h);
        switch (attrtype) {
          case OCI_ATTR_SERVER: {
            // The attribute is the handle itself, so it is checked in the registry and must have
            // the right type before the context refers to it.
            ServerH* srv = As<ServerH>(attributep, OCI_HTYPE_SERVER);
            if (!srv) return OCI_INVALID_HANDLE;
            svc->server = srv;
            return OCI_SUCCESS;
          }
          case OCI_ATTR_SESSION: {
            SessionH* ses = As<SessionH>(attributep, OCI_HTYPE_SESSION);
            if (!ses) return OCI_INVALID_HANDLE;
            svc->session = ses;
            return OCI_SUCCESS;
          }
          case OCI_ATTR_TRANS: {
            TransH* tr = As<TransH>(attributep, OCI_HTYPE_TRANS);
            if (!tr) return OCI_INVALID_HANDLE;
            svc->trans = tr;
            return OCI_SUCCESS;
          }
          case OCI_ATTR_STMTCACHESIZE:
            return ub4val(&svc->stmt_cache_size);
          case OCI_ATTR_CALL_TIMEOUT:
            if (!HasCallTimeout(svc->env)) break;  // a client before 18.1 does not know it
            return ub4val(&svc->call_timeout_ms);
        }
        break;
      }
      case OCI_HTYPE_SESSION: {
        auto* ses = static_cast<SessionH*>(h);
        // What identified the login cannot change while the session is open. The tags below can,
        // and they reach the database with the next call.
        if (ses->begun && (attrtype == OCI_ATTR_USERNAME || attrtype == OCI_ATTR_PASSWORD ||
                           attrtype == OCI_ATTR_DRIVER_NAME))
          return Fail(err, 24313, "user already authenticated");
        switch (attrtype) {
          case OCI_ATTR_USERNAME:
            return text(&ses->user);
          case OCI_ATTR_PASSWORD:
            return text(&ses->password);
          case OCI_ATTR_DRIVER_NAME:
            return text(&ses->driver);
          case OCI_ATTR_MODULE:
            return text(&ses->module);
          case OCI_ATTR_ACTION:
            return text(&ses->action);
          case OCI_ATTR_CLIENT_INFO:
            return text(&ses->client_info);
          case kAttrClientIdentifier:
            ses->client_identifier_unsent = true;
            return text(&ses->client_identifier);
        }
        break;
      }
      case OCI_HTYPE_STMT: {
        auto* st = static_cast<StmtH*>(h);
        switch (attrtype) {
          case OCI_ATTR_PREFETCH_ROWS:
            return ub4val(&st->prefetch_rows);
          case OCI_ATTR_PREFETCH_MEMORY:
            return ub4val(&st->prefetch_memory);
        }
        break;
      }
    }
    return Fail(err, 24315, "illegal attribute type");
  });
}

// Answers from the handles alone. A failed check leaves the client's variable unwritten.
sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                 OCIError* errhp) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  auto it = g_live.find(trgthndlp);
  if (!err || it == g_live.end() || it->second->type != trghndltyp) return OCI_INVALID_HANDLE;
  if (!attributep) return Fail(err, 24315, "illegal attribute type");
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    Handle* h = it->second;
    switch (trghndltyp) {
      case OCI_HTYPE_ENV: {
        auto* env = static_cast<EnvH*>(h);
        if (attrtype == OCI_ATTR_CHARSET_ID)
          return PutAttr<ub2>(attributep, sizep, env->charset), OCI_SUCCESS;
        if (attrtype == OCI_ATTR_NCHARSET_ID)
          return PutAttr<ub2>(attributep, sizep, env->ncharset), OCI_SUCCESS;
        break;
      }
      case OCI_HTYPE_SERVER: {
        auto* srv = static_cast<ServerH*>(h);
        if (attrtype == OCI_ATTR_SERVER_STATUS) {
          // Tells what the client knows, without asking the database: a listener that has gone
          // away still reads as normal until some call has noticed it.
          PutAttr<ub4>(attributep, sizep,
                       srv->attached && !srv->dead ? OCI_SERVER_NORMAL : OCI_SERVER_NOT_CONNECTED);
          return OCI_SUCCESS;
        }
        break;
      }
      case OCI_HTYPE_SVCCTX: {
        auto* svc = static_cast<SvcH*>(h);
        switch (attrtype) {
          case OCI_ATTR_SERVER:
            *static_cast<void**>(attributep) = svc->server;
            return OCI_SUCCESS;
          case OCI_ATTR_SESSION:
            *static_cast<void**>(attributep) = svc->session;
            return OCI_SUCCESS;
          case OCI_ATTR_TRANS:
            *static_cast<void**>(attributep) = svc->trans;
            return OCI_SUCCESS;
          case OCI_ATTR_STMTCACHESIZE:
            PutAttr<ub4>(attributep, sizep, svc->stmt_cache_size);
            return OCI_SUCCESS;
          case OCI_ATTR_CALL_TIMEOUT:
            if (!HasCallTimeout(svc->env)) break;
            PutAttr<ub4>(attributep, sizep, svc->call_timeout_ms);
            return OCI_SUCCESS;
        }
        break;
      }
      case OCI_HTYPE_SESSION: {
        auto* ses = static_cast<SessionH*>(h);
        if (attrtype == OCI_ATTR_USERNAME) return CopyText(ses->user, attributep, sizep);
        break;
      }
      case OCI_HTYPE_STMT: {
        auto* st = static_cast<StmtH*>(h);
        switch (attrtype) {
          case OCI_ATTR_STMT_TYPE:
            // An unprepared statement has no type; an empty text is how it is recognised.
            if (st->sql.empty()) return Fail(err, 24337, "statement handle not prepared");
            PutAttr<ub2>(attributep, sizep, st->stmt_type);
            return OCI_SUCCESS;
          case OCI_ATTR_ROW_COUNT:
            PutAttr<ub4>(attributep, sizep, st->row_count);
            return OCI_SUCCESS;
          case OCI_ATTR_ROWS_FETCHED:
            PutAttr<ub4>(attributep, sizep, st->rows_fetched);
            return OCI_SUCCESS;
          case OCI_ATTR_PREFETCH_ROWS:
            PutAttr<ub4>(attributep, sizep, st->prefetch_rows);
            return OCI_SUCCESS;
          case OCI_ATTR_PREFETCH_MEMORY:
            PutAttr<ub4>(attributep, sizep, st->prefetch_memory);
            return OCI_SUCCESS;
          case OCI_ATTR_PARAM_COUNT:
            // The columns are known after an execute or a describe-only execute of a query;
            // ClearResults takes them away when the next execute starts.
            if (!st->described) return Fail(err, 24338, "statement handle not executed");
            PutAttr<ub4>(attributep, sizep, static_cast<ub4>(st->columns.size()));
            return OCI_SUCCESS;
        }
        break;
      }
      case OCI_DTYPE_PARAM: {
        auto* p = static_cast<ParamH*>(h);
        const standin::Column& col = p->col;
        // Character set form and character size make sense for text columns only; the two
        // attributes give 0 for the others.
        const bool text = !col.numeric && (col.type == standin::ColumnType::kDefault ||
                                           col.type == standin::ColumnType::kLong ||
                                           col.type == standin::ColumnType::kClob);
        const bool timestamp = col.type == standin::ColumnType::kTimestamp ||
                               col.type == standin::ColumnType::kTimestampTz;
        switch (attrtype) {
          case OCI_ATTR_DATA_TYPE:
            // Numbers and plain texts are mapped by hand. The remaining members of ColumnType have
            // the type code as their value, which the cast relies on.
            PutAttr<ub2>(attributep, sizep,
                         col.numeric                                 ? SQLT_NUM
                         : col.type == standin::ColumnType::kDefault ? SQLT_CHR
                                                                     : static_cast<ub2>(col.type));
            return OCI_SUCCESS;
          case OCI_ATTR_DATA_SIZE:
            PutAttr<ub2>(attributep, sizep, col.size);
            return OCI_SUCCESS;
          case OCI_ATTR_NAME:
            return CopyText(col.name, attributep, sizep);
          case OCI_ATTR_PRECISION:
            PutAttr<sb2>(attributep, sizep, static_cast<sb2>(col.numeric ? col.precision : 0));
            return OCI_SUCCESS;
          case OCI_ATTR_SCALE:
            // For a timestamp the scale is its fractional-second precision, so it is passed on
            // along with that of numbers.
            PutAttr<sb1>(attributep, sizep,
                         static_cast<sb1>(col.numeric || timestamp ? col.scale : 0));
            return OCI_SUCCESS;
          case OCI_ATTR_CHARSET_FORM:
            PutAttr<ub1>(attributep, sizep, text ? SQLCS_IMPLICIT : 0);
            return OCI_SUCCESS;
          case OCI_ATTR_IS_NULL:
            // Each column is described as nullable, whatever its table says.
            PutAttr<ub1>(attributep, sizep, 1);
            return OCI_SUCCESS;
          case OCI_ATTR_CHAR_SIZE:
            PutAttr<ub2>(attributep, sizep, text ? col.size : 0);
            return OCI_SUCCESS;
        }
        break;
      }
    }
    return Fail(err, 24315, "illegal attribute type");
  });
}

// Each call makes a new descriptor, also for a position asked for before. The client frees it with
// OCIDescriptorFree, or it goes with the statement.
sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  StmtH* st = As<StmtH>(hndlp, OCI_HTYPE_STMT);
  if (!err || !st || htype != OCI_HTYPE_STMT || !parmdpp) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!st->described) return Fail(err, 24338, "statement handle not executed");
    if (pos == 0 || pos > st->columns.size())
      return Fail(err, 24334, "no descriptor for this position");
    ParamH* p = Register<ParamH>(st->env, OCI_DTYPE_PARAM);
    p->stmt = st;
    p->col = st->columns[pos - 1];
    *parmdpp = p;
    return OCI_SUCCESS;
  });
}

// Reads the record that Fail or Warn left in an error handle or an environment. Reading does not
// clear it, so a second call gives the same text.
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type) {
  (void)sqlstate;
  locks::MutexLock lk(g_mu);
  ErrorRecord* rec = nullptr;
  if (type == OCI_HTYPE_ERROR) {
    if (ErrorH* e = As<ErrorH>(hndlp, OCI_HTYPE_ERROR)) rec = &e->last;
  } else if (type == OCI_HTYPE_ENV) {
    if (EnvH* e = As<EnvH>(hndlp, OCI_HTYPE_ENV)) rec = &e->last;
  }
  if (!rec) return OCI_INVALID_HANDLE;
  // There is just one record, so a client that loops over record numbers stops at 2.
  if (recordno != 1 || rec->text.empty()) return OCI_NO_DATA;
  if (!bufp || bufsiz == 0) return OCI_ERROR;
  if (errcodep) *errcodep = rec->code;
  // A long text is cut to leave room for the terminator: a buffer of 10 bytes gets 9 bytes of
  // text. The call still succeeds, and the full error code is given.
  size_t n = std::min<size_t>(rec->text.size(), bufsiz - 1);
  std::memcpy(bufp, rec->text.data(), n);
  bufp[n] = 0;
  return OCI_SUCCESS;
}

// The order is: check the arguments, wait out the general delays, play the connect phase, record
// the attempt, then decide. The handle becomes attached only at the very end, so a failed attach
// can be tried again on the same handle.
sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                      ub4 mode) {
  locks::UniqueLock lk(g_mu);
  ServerH* srv = As<ServerH>(srvhp, OCI_HTYPE_SERVER);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!srv || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (srv->attached) return Fail(err, 24309, "already connected to a server");
    // An empty identifier is allowed and goes on to the listener check; only a length without a
    // text, or a negative one, is refused.
    if (dblink_len < 0 || (dblink_len > 0 && !dblink))
      return Fail(err, 12154, "TNS:could not resolve the connect identifier specified");
    if (mode != OCI_DEFAULT) return Fail(err, Unimplemented());
    const char* path = std::getenv(kStateEnv);
    if (!path || !*path)
      return Fail(err, 12541, "TNS:no listener\n(the Oracle stand-in needs ORACLE_STANDIN_STATE)");
    std::string connstr(
        reinterpret_cast<const char*>(dblink ? dblink : reinterpret_cast<const OraText*>("")),
        static_cast<size_t>(dblink_len));
    // Set before the handle is attached because Delay reads the path from it.
    srv->path = path;
    // A copy for the steps after the waits, during which g_mu is free.
    const std::string state_path = path;
    standin::ConnectId id = standin::ParseConnectId(connstr);
    if (OraError e = Delay(lk, srv, nullptr)) return Fail(err, e);
    // The wait released g_mu, and another thread may have freed the handle. It is looked up again
    // after each wait before it is touched.
    if (As<ServerH>(srvhp, OCI_HTYPE_SERVER) != srv) return OCI_INVALID_HANDLE;
    // Kept and not returned at once, so that an attempt that timed out is still recorded below.
    OraError connected = Connect(lk, state_path, id);
    if (As<ServerH>(srvhp, OCI_HTYPE_SERVER) != srv) return OCI_INVALID_HANDLE;
    std::string why;
    // The state file is opened for a change only when it asks for attaches to be collected;
    // otherwise it is just read.
    const bool record = StateFile::PeekKey(state_path, "attaches").is_array();
    auto sf = StateFile::Open(state_path, record, false, &why);
    if (sf && sf->exists()) {
      sf->AppendToLog(
          {{"call", "OCIServerAttach"}, {"user", json()}, {"sid", json()}, {"connect", connstr}});
      // Looked at again, since the peek was made without the lock and the file may have changed
      // since.
      if (record && sf->data().value("attaches", json()).is_array()) {
        sf->data()["attaches"].push_back(connstr);
        sf->Save(&why);
      }
    }
    if (connected) return Fail(err, connected);
    // A missing state file and an identifier that is not listed look the same to the client:
    // nobody is listening.
    if (!sf || !sf->exists() || !Listed(sf->data(), id)) return Fail(err, 12541, "TNS:no listener");
    // All of the link's data is set together. `dead` is reset because the same handle may have
    // lost an earlier link.
    srv->attached = true;
    srv->dead = false;
    srv->connstr = connstr;
    srv->connect_id = std::move(id);
    return OCI_SUCCESS;
  });
}

// Purely local: no delay and no listener check, so a dead link can be detached as well, which
// makes the handle ready for a new attach. Sessions still open are rolled back and recorded as
// leaks.
sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode) {
  (void)mode;
  locks::UniqueLock lk(g_mu);
  ServerH* srv = As<ServerH>(srvhp, OCI_HTYPE_SERVER);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!srv || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!srv->attached) return Fail(err, NotConnected());
    for (auto& [p, k] : g_live)
      if (k->type == OCI_HTYPE_SESSION && static_cast<SessionH*>(k)->server == srv)
        AbandonSession(static_cast<SessionH*>(k), "session not ended before OCIServerDetach");
    srv->attached = false;
    srv->dead = false;
    return OCI_SUCCESS;
  });
}

// Logs a session in over the context's server. The handle counts as logged in only after the state
// was saved, so any failure before that leaves it ready for another try.
sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode) {
  locks::UniqueLock lk(g_mu);
  SvcH* svc = As<SvcH>(svchp, OCI_HTYPE_SVCCTX);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  SessionH* ses = As<SessionH>(usrhp, OCI_HTYPE_SESSION);
  if (!svc || !err || !ses) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    ServerH* srv = As<ServerH>(svc->server, OCI_HTYPE_SERVER);
    if (!srv || !srv->attached)
      return Fail(err, 24327, "need explicit attach before authenticating a user");
    if (ses->begun) return Fail(err, 24313, "user already authenticated");
    if (credt != OCI_CRED_RDBMS && credt != OCI_CRED_EXT)
      return Fail(err, 24300, "bad value for mode");
    // The statement cache flag may be combined with any login mode and is taken off before the
    // modes are compared.
    ub4 priv = mode & ~OCI_STMT_CACHE;
    standin::LoginMode lm = standin::LoginMode::kNormal;
    if (priv == OCI_SYSDBA)
      lm = standin::LoginMode::kSysdba;
    else if (priv == OCI_SYSOPER)
      lm = standin::LoginMode::kSysoper;
    else if (priv == OCI_SYSASM)
      lm = standin::LoginMode::kSysasm;
    else if (priv != OCI_DEFAULT)
      return Fail(err, 24300, "bad value for mode");
    if (OraError e = Delay(lk, srv, svc)) return Fail(err, e);
    // Three handles may have changed during the wait, and the context may also have been pointed
    // at another server; in that case the login must not go on with the old one.
    if (As<SvcH>(svchp, OCI_HTYPE_SVCCTX) != svc || As<SessionH>(usrhp, OCI_HTYPE_SESSION) != ses ||
        As<ServerH>(svc->server, OCI_HTYPE_SERVER) != srv)
      return OCI_INVALID_HANDLE;
    OraError oe;
    // No session is passed, because the handle is not logged in yet and would fail the session
    // checks.
    auto sf = OpenLive(srv, nullptr, "OCISessionBegin", &oe);
    if (!sf) return Fail(err, oe);
    // What the session's row holds from the start. The limits for the tags are the same as in
    // SyncSessionRow; if they differed, the first call after the login would change the row.
    json extra = {{"pid", static_cast<long>(getpid())},
                  {"charset", CharsetName(ses->env->charset)},
                  {"ncharset", CharsetName(ses->env->ncharset)}};
    if (!ses->driver.empty()) extra["driver"] = ses->driver;
    if (!ses->module.empty()) extra["module"] = ses->module.substr(0, 48);
    if (!ses->action.empty()) extra["action"] = ses->action.substr(0, 32);
    if (!ses->client_info.empty()) extra["client_info"] = ses->client_info.substr(0, 64);
    if (!ses->client_identifier.empty())
      extra["client_identifier"] = ses->client_identifier.substr(0, 64);
    // The identifier travels with the login, so it is not sent again with the next call.
    ses->client_identifier_unsent = false;
    if (credt == OCI_CRED_EXT) extra["auth"] = "external";
    extra["connect_string"] = srv->connstr;
    standin::Session s;
    if (OraError e =
            standin::Login(sf->data(), credt == OCI_CRED_EXT, FromClient(ses->env, ses->user),
                           FromClient(ses->env, ses->password), lm, extra, &s, srv->connstr))
      return Fail(err, e);
    std::string why;
    // Saved before the handle is changed: if the write fails, the client has no session, and the
    // handle agrees.
    if (!sf->Save(&why)) return Fail(err, 3113, "end-of-file on communication channel");
    ses->s = s;
    ses->begun = true;
    ses->gone_reported = false;
    ses->server = srv;
    ses->svc = svc;
    ses->txn = standin::Transaction{};
    // The login also puts the session into the context, so the client need not set
    // OCI_ATTR_SESSION for it to be used.
    svc->session = ses;
    // A password in its grace period logs in with a warning.
    const json& user = sf->data()["users"].value(s.user, json());
    // The session is open all the same; the client finds ORA-28002 in the error handle next to
    // OCI_SUCCESS_WITH_INFO.
    if (user.is_object() && user.value("grace_days", json()).is_number_integer())
      return Warn(err, Ora(28002, "the password will expire within " +
                                      std::to_string(user["grace_days"].get<long>()) + " days"));
    return OCI_SUCCESS;
  });
}

// Ends a session in the regular way, which commits, unlike AbandonSession, which rolls back.
sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode) {
  (void)mode;
  locks::UniqueLock lk(g_mu);
  SvcH* svc = As<SvcH>(svchp, OCI_HTYPE_SVCCTX);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err) return OCI_INVALID_HANDLE;
  // Without a session handle the one in the service context is meant.
  SessionH* ses = usrhp ? As<SessionH>(usrhp, OCI_HTYPE_SESSION)
                        : As<SessionH>(svc->session, OCI_HTYPE_SESSION);
  if (!ses) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!ses->begun) return Fail(err, NotLoggedOn());
    ServerH* srv = As<ServerH>(ses->server, OCI_HTYPE_SERVER);
    if (!srv) {
      EndSessionLocally(ses);
      return Fail(err, NotConnected());
    }
    // Done before OpenLive because it opens the state file itself. It looks at statements of the
    // context the session logged in with.
    RecordStatementLeaks(srv->path, ses->svc, nullptr, ses->s.user);
    // A break here leaves the session open, so the client can call again.
    if (OraError e = Delay(lk, srv, svc)) return Fail(err, e);
    if (!As<SessionH>(ses, OCI_HTYPE_SESSION) || !As<ServerH>(srv, OCI_HTYPE_SERVER))
      return OCI_INVALID_HANDLE;
    OraError oe;
    auto sf = OpenLive(srv, ses, "OCISessionEnd", &oe);
    if (!sf) {
      // The database no longer has the session or cannot be reached, so the handle is reset as
      // well, and the error tells why.
      EndSessionLocally(ses);
      return Fail(err, oe);
    }
    // Ending a session commits its open transaction.
    standin::Commit(sf->data(), ses->s, ses->txn);
    standin::Logout(sf->data(), ses->s);
    std::string why;
    sf->Save(&why);
    EndSessionLocally(ses);
    return OCI_SUCCESS;
  });
}

// Makes a statement without a round trip: the text is only classified, and errors in it show up at
// execute. The client must give the handle back through OCIStmtRelease.
sword OCIStmtPrepare2(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp, const OraText* stmt,
                      ub4 stmt_len, const OraText* key, ub4 key_len, ub4 language, ub4 mode) {
  (void)key_len;
  (void)mode;
  locks::MutexLock lk(g_mu);
  SvcH* svc = As<SvcH>(svchp, OCI_HTYPE_SVCCTX);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err || !stmthp) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    *stmthp = nullptr;
    OraError oe;
    SessionH* ses = SessionOf(svc, &oe);
    if (!ses) return Fail(err, oe);
    if (!stmt || stmt_len == 0) {
      // A key without a text asks for a cached statement. No statement is kept after its release,
      // so it is not found.
      if (key) return Fail(err, 24431, "Statement does not exist in the cache");
      return Fail(err, 24373, "invalid length specified for statement");
    }
    if (language != OCI_NTV_SYNTAX && language != 2 && language != 3)
      return Fail(err, 24300, "bad value for mode");
    StmtH* st = Register<StmtH>(svc->env, OCI_HTYPE_STMT);
    st->from_prepare2 = true;
    st->svc = svc;
    // Converted once here, so that classification, placeholders and the log all see the text as
    // the database would receive it.
    st->sql = FromClient(svc->env, std::string(reinterpret_cast<const char*>(stmt), stmt_len));
    st->cls = standin::Classify(st->sql, &st->stmt_type);
    *stmthp = reinterpret_cast<OCIStmt*>(st);
    return OCI_SUCCESS;
  });
}

// Destroys the statement along with its binds, defines and column descriptors; the client's
// pointers to those become invalid too.
sword OCIStmtRelease(OCIStmt* stmthp, OCIError* errhp, const OraText* key, ub4 key_len, ub4 mode) {
  (void)key;
  (void)key_len;
  (void)mode;
  locks::MutexLock lk(g_mu);
  StmtH* st = As<StmtH>(stmthp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!st || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!st->from_prepare2)
      return Fail(err, 24434, "OCIStmtRelease called before OCIStmtPrepare2.");
    FreeStmt(st);
    return OCI_SUCCESS;
  });
}

namespace {
// Shared by both bind calls: `pos` is 0 for a bind by name, and `name` is empty for one by
// position. Values are not looked at here; the addresses are stored for the execute.
sword Bind(StmtH* st, ErrorH* err, OCIBind** bindpp, ub4 pos, const std::string& name, void* valuep,
           sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub4 maxarr_len, ub4 mode)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (!bindpp) return OCI_INVALID_HANDLE;
  if (st->sql.empty()) return Fail(err, 24337, "statement handle not prepared");
  if (pos == 0 && name.empty()) return Fail(err, 1036, "illegal variable name/number");
  if (maxarr_len != 0 || mode != OCI_DEFAULT) return Fail(err, Unimplemented());
  if (!SupportedDty(dty)) return Fail(err, Unimplemented());
  if (value_sz < 0 || (value_sz > 0 && !valuep))
    return Fail(err, 1460, "unimplemented or unreasonable conversion requested");
  // A null buffer is let through with any size, as ReadBind takes it for NULL.
  if ((dty == SQLT_INT || dty == SQLT_UIN) && valuep && !IntSize(value_sz))
    return Fail(err, 1460, "unimplemented or unreasonable conversion requested");
  // The client passes its earlier bind pointer in. If it is a living bind of this statement, it is
  // reused and keeps its address; anything else is ignored, and the slot for this name or position
  // is used or filled.
  BindH* b = As<BindH>(*bindpp, OCI_HTYPE_BIND);
  if (!b || b->stmt != st) {
    BindH*& slot = name.empty() ? st->binds_by_pos[pos] : st->binds_by_name[name];
    if (!slot) {
      slot = Register<BindH>(st->env, OCI_HTYPE_BIND);
      slot->stmt = st;
    }
    b = slot;
  }
  b->pos = pos;
  b->name = name;
  b->valuep = valuep;
  b->value_sz = value_sz;
  b->dty = dty;
  b->indp = static_cast<sb2*>(indp);
  b->alenp = alenp;
  if (name.empty())
    st->binds_by_pos[pos] = b;
  else
    st->binds_by_name[name] = b;
  *bindpp = reinterpret_cast<OCIBind*>(b);
  return OCI_SUCCESS;
}
}  // namespace

sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, ub4 position, void* valuep,
                   sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len,
                   ub4* curelep, ub4 mode) {
  (void)rcodep;
  (void)curelep;
  locks::MutexLock lk(g_mu);
  StmtH* st = As<StmtH>(stmtp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!st || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    return Bind(st, err, bindpp, position, "", valuep, value_sz, dty, indp, alenp, maxarr_len,
                mode);
  });
}

// Differs from the bind by position only in working out the name.
sword OCIBindByName(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, const OraText* placeholder,
                    sb4 placeh_len, void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* alenp,
                    ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode) {
  (void)rcodep;
  (void)curelep;
  locks::MutexLock lk(g_mu);
  StmtH* st = As<StmtH>(stmtp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!st || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!placeholder || placeh_len <= 0) return Fail(err, 1036, "illegal variable name/number");
    std::string name(reinterpret_cast<const char*>(placeholder), static_cast<size_t>(placeh_len));
    // The client may write the placeholder with or without its colon.
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    // The name goes through the same parser as the statement text, so both have the same spelling
    // when OCIStmtExecute compares them. Anything that does not read as exactly one placeholder is
    // refused.
    std::vector<std::string> ph = standin::Placeholders(":" + name);
    if (ph.size() != 1) return Fail(err, 1036, "illegal variable name/number");
    return Bind(st, err, bindpp, 0, ph[0], valuep, value_sz, dty, indp, alenp, maxarr_len, mode);
  });
}

// Sizes are checked here, once, and WriteDefine relies on that when it writes a float, a date or a
// descriptor. Whether the column exists is found at fetch.
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep,
                     ub4 mode) {
  locks::MutexLock lk(g_mu);
  StmtH* st = As<StmtH>(stmtp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!st || !err || !defnpp) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (st->sql.empty()) return Fail(err, 24337, "statement handle not prepared");
    if (position == 0) return Fail(err, 1007, "variable not in select list");
    if ((mode != OCI_DEFAULT && mode != OCI_DYNAMIC_FETCH) || !DefineDty(dty))
      return Fail(err, Unimplemented());
    bool dynamic = mode == OCI_DYNAMIC_FETCH;
    // A dynamic define names no buffer: the callback hands them out (texts only).
    if (dynamic && dty != SQLT_CHR && dty != SQLT_LNG) return Fail(err, Unimplemented());
    const auto unreasonable = [&] {
      return Fail(err, 1460, "unimplemented or unreasonable conversion requested");
    };
    // A dynamic define needs no buffer but still a positive size.
    if (value_sz <= 0 || (!valuep && !dynamic)) return unreasonable();
    if ((dty == SQLT_INT || dty == SQLT_UIN) && !IntSize(value_sz)) return unreasonable();
    if (dty == SQLT_FLT && value_sz != 4 && value_sz != 8) return unreasonable();
    // Descriptor defines hold a pointer, so their size must be that of a pointer; the date forms
    // need room for the whole structure or all 7 bytes.
    if ((dty == SQLT_ODT && value_sz < static_cast<sb4>(sizeof(OCIDate))) ||
        (dty == SQLT_DAT && value_sz < 7) ||
        (DescriptorType(dty) && value_sz != static_cast<sb4>(sizeof(void*))))
      return unreasonable();
    // A second define for the same position changes the existing handle in place, so pointers the
    // client already holds stay valid.
    DefineH*& slot = st->defines[position];
    if (!slot) {
      slot = Register<DefineH>(st->env, OCI_HTYPE_DEFINE);
      slot->stmt = st;
    }
    DefineH* d = slot;
    d->pos = position;
    d->valuep = valuep;
    d->value_sz = value_sz;
    d->dty = dty;
    d->indp = static_cast<sb2*>(indp);
    d->rlenp = rlenp;
    d->rcodep = rcodep;
    d->dynamic = dynamic;
    // A redefined column forgets its callback; a dynamic one needs OCIDefineDynamic again before
    // the next fetch.
    d->callback = nullptr;
    d->callback_ctx = nullptr;
    *defnpp = reinterpret_cast<OCIDefine*>(d);
    return OCI_SUCCESS;
  });
}

// Goes with a define made in dynamic mode; for any other define, or without a function, it is
// ORA-24343.
sword OCIDefineDynamic(OCIDefine* defnp, OCIError* errhp, void* octxp, OCICallbackDefine ocbfp) {
  locks::MutexLock lk(g_mu);
  DefineH* d = As<DefineH>(defnp, OCI_HTYPE_DEFINE);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!d || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() -> sword {
    if (!d->dynamic || !ocbfp) return Fail(err, 24343, "user defined callback error");
    d->callback = ocbfp;
    d->callback_ctx = octxp;
    return OCI_SUCCESS;
  });
}

// Checks the request locally, waits, reads the binds, runs the statement in the engine, saves the
// state, and only then writes results into the client's buffers.
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmthp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode) {
  locks::UniqueLock lk(g_mu);
  SvcH* svc = As<SvcH>(svchp, OCI_HTYPE_SVCCTX);
  StmtH* st = As<StmtH>(stmthp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !st || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (st->sql.empty()) return Fail(err, 24337, "statement handle not prepared");
    // A statement belongs to the context it was prepared with.
    if (st->svc && st->svc != svc) return Fail(err, 24435, "Invalid Service Context specified.");
    OraError oe;
    SessionH* ses = SessionOf(svc, &oe);
    if (!ses) return Fail(err, oe);
    if (snap_in || snap_out || rowoff != 0) return Fail(err, Unimplemented());
    if (mode & ~(OCI_DESCRIBE_ONLY | OCI_COMMIT_ON_SUCCESS)) return Fail(err, Unimplemented());
    bool describe = (mode & OCI_DESCRIBE_ONLY) != 0;
    bool query = st->cls == standin::StmtClass::kQuery;
    if (!describe) {
      // For a query `iters` is the number of rows to fetch at once and may be 0; other statements
      // must run once. Array execution, above 1, is not offered.
      if (!query && iters == 0) return Fail(err, 24333, "zero iteration count");
      if (iters > 1) return Fail(err, Unimplemented());
      if (query && iters == 1 && st->defines.empty())
        return Fail(err, 24374, "define not done before fetch or execute and fetch");
    }
    ServerH* srv = ses->server;
    // Before the wait, so that a cancelled or timed-out execute does not leave rows of the earlier
    // run behind.
    ClearResults(st);
    const std::string sql = st->sql;  // the statement may be freed while the call waits
    if (OraError e = Delay(lk, srv, svc, sql)) return Fail(err, e);
    // Both the statement and the session are looked up again after the wait; the copy of the text
    // above was needed for the same reason.
    if (As<StmtH>(stmthp, OCI_HTYPE_STMT) != st || SessionOf(svc, &oe) != ses)
      return OCI_INVALID_HANDLE;
    auto sf = OpenLive(srv, ses, "OCIStmtExecute", &oe);
    if (!sf) return Fail(err, oe);
    json& doc = sf->data();
    std::string why;

    // Values are read from the bound buffers now, as the client library does.
    std::vector<std::string> ph = standin::Placeholders(st->sql);
    // A placeholder without a bind keeps an empty optional, which is different from a bound NULL;
    // the engine gets to see the difference.
    std::vector<std::optional<standin::Value>> values(ph.size());
    std::vector<BindH*> bound(ph.size(), nullptr);
    // Every placeholder of a block is bound IN OUT; a text's room is its buffer's.
    standin::BlockBinds block_binds;
    block_binds.room.assign(ph.size(), standin::BlockBinds::kNoLimit);
    OraError bind_err;
    // More binds than placeholders is an error of the client, found here because a bind does not
    // look at the statement's text.
    for (auto& [pos, b] : st->binds_by_pos)
      if (pos > ph.size()) bind_err = Ora(1036, "illegal variable name/number");
    for (auto& [name, b] : st->binds_by_name)
      if (std::find(ph.begin(), ph.end(), name) == ph.end())
        bind_err = Ora(1036, "illegal variable name/number");
    // For placeholder number i a bind by name is tried first, then one by position i + 1. The loop
    // stops at the first value that cannot be read.
    for (size_t i = 0; i < ph.size() && !bind_err; ++i) {
      BindH* b = nullptr;
      if (auto it = st->binds_by_name.find(ph[i]); it != st->binds_by_name.end())
        b = it->second;
      else if (auto jt = st->binds_by_pos.find(static_cast<ub4>(i + 1));
               jt != st->binds_by_pos.end())
        b = jt->second;
      if (!b) continue;
      standin::Value v;
      bind_err = ReadBind(b, st->env, &v);
      values[i] = v;
      bound[i] = b;
      block_binds.room[i] = TextRoom(b);
    }
    standin::Result res;
    OraError warning;
    bool committed = false;
    bool lost_reply = false;  // the statement ran; its reply never reaches the client
    // The log's length before the statement. Only when it has grown does the last entry belong to
    // this call and may be added to.
    const size_t logged = doc["log"].size();
    // A bad bind keeps the statement from running, but the attempt is logged with its error like a
    // failed statement.
    if (bind_err) {
      res.error = bind_err;
      doc["log"].push_back(
          {{"user", ses->s.user}, {"sql", st->sql}, {"error", bind_err.Formatted()}});
    } else {
      res = standin::Execute(doc, ses->s, ses->txn, st->sql, values, describe, &block_binds);
      // The commit is part of the same call, before the state is saved, so the statement's work
      // and its commit reach the file together.
      if (!res.error && (mode & OCI_COMMIT_ON_SUCCESS)) {
        standin::Commit(doc, ses->s, ses->txn);
        committed = true;
      }
      const json& f = res.fault;
      // A fault that ends the session or the link besides failing the statement.
      if (f.is_object() && f.contains("ends") && res.error) {
        if (f["ends"] == json("session")) {
          standin::Rollback(doc, ses->s, ses->txn);
          standin::Logout(doc, ses->s);
          // The fault's own error is the report of the loss, so the next call on this session gets
          // ORA-01012 and not ORA-00028.
          ses->gone_reported = true;
        } else if (f["ends"] == json("link")) {
          DropLink(*sf, srv, ses);
        }
      }
      // A statement that succeeds with a warning, such as a PL/SQL unit compiled with errors.
      if (f.is_object() && f.contains("warning") && !res.error && !describe) {
        warning = Configured(f["warning"]);
        doc["log"].back()["warning"] = warning.Formatted();
      }
      // A describe does not run the statement, so there is no work whose reply could be lost.
      lost_reply = f.is_object() && f.value("lost_reply", json()) == json(true) && !describe;
      if (lost_reply && doc["log"].size() > logged) doc["log"].back()["reply"] = "lost";
    }
    // The statement's entry names who sent it, as an audit record does.
    if (doc["log"].size() > logged) {
      if (!ses->module.empty()) doc["log"].back()["module"] = ses->module.substr(0, 48);
      if (!ses->action.empty()) doc["log"].back()["action"] = ses->action.substr(0, 32);
    }
    // One save covers the statement's changes, its commit and its log entry. The client gets
    // results only after it has succeeded.
    if (!sf->Save(&why)) return Fail(err, 3113, "end-of-file on communication channel");
    // The statement ran, but the client learns only ORA-03113. DropLink then rolls back what is
    // uncommitted; work committed with OCI_COMMIT_ON_SUCCESS stays, so the client cannot tell from
    // the error which of the two happened.
    if (lost_reply) {
      const OraError eof = EndOfFile(ses);
      DropLink(*sf, srv, ses);
      return Fail(err, eof);
    }
    if (res.error) return Fail(err, res.error);
    // What the block assigned to its placeholders reaches the client's buffers.
    for (size_t i = 0; i < block_binds.assigned.size() && i < bound.size(); ++i) {
      // Placeholders the block did not assign keep the client's buffer as it was, and assigned
      // ones without a bind have nowhere to go.
      if (!block_binds.assigned[i] || !bound[i]) continue;
      if (OraError e = WriteBind(bound[i], *block_binds.assigned[i])) return Fail(err, e);
    }
    st->row_count = static_cast<ub4>(res.row_count);
    sword rc = OCI_SUCCESS;
    if (res.query) {
      st->described = true;
      st->columns = res.columns;
      // A describe stops here: the columns can be read, but `executed` stays false, and a fetch is
      // refused.
      if (describe) return OCI_SUCCESS;
      st->executed = true;
      st->rows = std::move(res.rows);
      // The engine's count is replaced by 0, because for a query the count follows the rows
      // delivered.
      st->row_count = 0;
      ReceiveRows(st, iters);  // the execute's reply brings the first rows
      if (iters == 1) rc = FetchRow(st, err);
      // Committing released the rows' locks, and the cursor of a SELECT FOR UPDATE with them.
      if (res.for_update && committed) st->done = true;
    }
    // A warning does not replace another result: if the first fetch truncated a value or found no
    // row, that code is what the client gets.
    if (warning && rc == OCI_SUCCESS) return Warn(err, warning);
    return rc;
  });
}

// Delivers one row for each call. All rows were computed at execute, so what is played here is
// when a round trip happens, with its delay and its chance to fail.
sword OCIStmtFetch2(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 fetch_offset,
                    ub4 mode) {
  (void)fetch_offset;
  (void)mode;
  locks::UniqueLock lk(g_mu);
  StmtH* st = As<StmtH>(stmthp, OCI_HTYPE_STMT);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!st || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (st->sql.empty()) return Fail(err, 24337, "statement handle not prepared");
    if (!st->executed) {
      if (st->cls != standin::StmtClass::kQuery) return Fail(err, 1002, "fetch out of sequence");
      return Fail(err, 24338, "statement handle not executed");
    }
    if (orientation != OCI_FETCH_NEXT && orientation != OCI_DEFAULT)
      return Fail(err, 24391, "invalid fetch operation");
    if (nrows == 0) {  // cancels the cursor
      st->done = true;
      return OCI_SUCCESS;
    }
    if (nrows > 1) return Fail(err, Unimplemented());
    // The end was already reported, or the cursor was closed.
    if (st->done) return Fail(err, 1002, "fetch out of sequence");
    if (st->defines.empty())
      return Fail(err, 24374, "define not done before fetch or execute and fetch");
    // Rows the client holds, or the end it has been told of, need no round trip.
    if (st->next < st->cached_to || st->end_known) return FetchRow(st, err);
    SvcH* svc = As<SvcH>(st->svc, OCI_HTYPE_SVCCTX);
    OraError oe;
    SessionH* ses = svc ? SessionOf(svc, &oe) : nullptr;
    // Rows held by the client can be read without a session, so the session is looked for only at
    // this point, where the database is needed.
    if (!ses) return Fail(err, svc ? oe : NotLoggedOn());
    if (OraError e = Delay(lk, ses->server, svc)) return Fail(err, e);
    if (As<StmtH>(stmthp, OCI_HTYPE_STMT) != st || SessionOf(svc, &oe) != ses)
      return OCI_INVALID_HANDLE;
    auto sf = OpenLive(ses->server, ses, "OCIStmtFetch2", &oe);
    if (!sf) return Fail(err, oe);
    // The link and the session have been checked; the rest is local, so the state file is let go
    // before the row is written.
    sf.reset();
    ReceiveRows(st, nrows);
    return FetchRow(st, err);
  });
}

namespace {
// Common start of the calls that act on a service context's session over the network.
template <class F>
sword SessionCall(const char* call, OCISvcCtx* svchp, OCIError* errhp, F&& body) {
  // Checks the handles and the session, waits, checks again, opens the state, then runs `body`
  // with g_mu held and the file open. A body that changes the state has to save it; one that only
  // looks at it need not.
  locks::UniqueLock lk(g_mu);
  SvcH* svc = As<SvcH>(svchp, OCI_HTYPE_SVCCTX);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    OraError oe;
    SessionH* ses = SessionOf(svc, &oe);
    if (!ses) return Fail(err, oe);
    if (OraError e = Delay(lk, ses->server, svc)) return Fail(err, e);
    // Also catches a context that was given another session during the wait.
    if (SessionOf(svc, &oe) != ses) return OCI_INVALID_HANDLE;
    auto sf = OpenLive(ses->server, ses, call, &oe);
    if (!sf) return Fail(err, oe);
    return body(err, ses, *sf);
  });
}
}  // namespace

// Starts a transaction on the client side only: the flags are kept in the session, and the state
// file is not changed by the body.
sword OCITransStart(OCISvcCtx* svchp, OCIError* errhp, uword timeout, ub4 flags) {
  (void)timeout;
  {
    // Flags are checked before the round trip, so a wrong request costs no delay. The block ends
    // the lock before SessionCall takes it again. Invalid handles are passed over here and refused
    // there.
    locks::MutexLock lk(g_mu);
    ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
    if (err && As<SvcH>(svchp, OCI_HTYPE_SVCCTX)) {
      if ((flags & OCI_TRANS_READONLY) && (flags & OCI_TRANS_SERIALIZABLE))
        return Fail(err, 24760, "invalid isolation level flags");
      ub4 known = OCI_TRANS_NEW | OCI_TRANS_READONLY | OCI_TRANS_READWRITE | OCI_TRANS_SERIALIZABLE;
      // A new transaction must be asked for; resuming one, or any flag not listed, is not offered.
      if (!(flags & OCI_TRANS_NEW) || (flags & ~known)) return Fail(err, Unimplemented());
    }
  }
  return SessionCall(
      "OCITransStart", svchp, errhp, [&](ErrorH* err, SessionH* ses, StateFile&) -> sword {
        // A transaction that was started explicitly or already has work in it cannot be started
        // again.
        if (ses->txn.started || ses->txn.Pending())
          return Fail(err, 1453, "SET TRANSACTION must be first statement of transaction");
        ses->txn.started = true;
        ses->txn.read_only = (flags & OCI_TRANS_READONLY) != 0;
        return OCI_SUCCESS;
      });
}

namespace {

// Ends the session's transaction with `end` (standin::Commit or standin::Rollback) and writes
// the state through.
template <typename End>
sword EndTransaction(const char* call, OCISvcCtx* svchp, OCIError* errhp, End end) {
  // The result of the save is not passed on. A new kind of ending only needs a function that takes
  // the document, the session and the transaction.
  return SessionCall(call, svchp, errhp, [&](ErrorH*, SessionH* ses, StateFile& sf) -> sword {
    end(sf.data(), ses->s, ses->txn);
    std::string why;
    sf.Save(&why);
    return OCI_SUCCESS;
  });
}

}  // namespace

sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 /*flags*/) {
  // The lambda hands on the document, the session and the transaction as references, so the commit
  // acts on the session's own transaction and not on a copy.
  return EndTransaction("OCITransCommit", svchp, errhp, [](auto&... a) { standin::Commit(a...); });
}

sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 /*flags*/) {
  return EndTransaction("OCITransRollback", svchp, errhp,
                        [](auto&... a) { standin::Rollback(a...); });
}

// The body is empty because the round trip made by SessionCall is the whole test: a dead link or a
// killed session shows up there.
sword OCIPing(OCISvcCtx* svchp, OCIError* errhp, ub4 mode) {
  (void)mode;
  return SessionCall("OCIPing", svchp, errhp,
                     [](ErrorH*, SessionH*, StateFile&) -> sword { return OCI_SUCCESS; });
}

// ---- LOBs and TIMESTAMP descriptors

namespace {

// A CLOB's characters as OCI counts them: UCS-2 code units, so that a character beyond the
// basic plane counts two. Returns the UTF-8 length of each character and its count.
std::vector<std::pair<size_t, int>> Characters(const std::string& s) {
  // The length comes from the first byte of each character. "a", "€" and an emoji give (1,1),
  // (3,1) and (4,2): 8 bytes, counted as 4.
  std::vector<std::pair<size_t, int>> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut off at the end of the text is taken as long as it is, so nothing is read
    // past the end.
    n = std::min(n, s.size() - i);
    out.emplace_back(n, n == 4 ? 2 : 1);
    i += n;
  }
  return out;
}

// The three TIMESTAMP types share one class, so As with a single type number will not do.
DateTimeH* DateTimeOf(const void* p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  auto it = g_live.find(p);
  if (it == g_live.end()) return nullptr;
  ub4 t = it->second->type;
  if (t != OCI_DTYPE_TIMESTAMP && t != OCI_DTYPE_TIMESTAMP_TZ && t != OCI_DTYPE_TIMESTAMP_LTZ)
    return nullptr;
  return static_cast<DateTimeH*>(it->second);
}

// The common start of the OCIDateTimeGet* calls (no round trip): the environment or session
// handle, the error handle and a filled descriptor.
template <class F>
sword DateTimeCall(void* hndl, OCIError* errhp, const OCIDateTime* datetime, F&& body) {
  // Reads only what a fetch stored, so there is no wait and no state file. The output pointers are
  // left to the body.
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!err || (!As<EnvH>(hndl, OCI_HTYPE_ENV) && !As<SessionH>(hndl, OCI_HTYPE_SESSION)))
    return OCI_INVALID_HANDLE;
  DateTimeH* dt = DateTimeOf(datetime);
  if (!dt) return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() -> sword {
    if (!dt->filled) return Fail(err, 1891, "Datetime/Interval internal error");
    return body(err, *dt);
  });
}

}  // namespace

// The text is already on the client, yet the call goes through SessionCall, so that it costs a
// round trip and fails on a lost session as a LOB call does.
sword OCILobGetLength2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* lenp) {
  return SessionCall("OCILobGetLength2", svchp, errhp,
                     [&](ErrorH* err, SessionH*, StateFile&)
                         ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
                           LobH* lob = As<LobH>(locp, OCI_DTYPE_LOB);
                           if (!lob) return OCI_INVALID_HANDLE;
                           if (!lob->filled)
                             return Fail(err, 22275, "invalid LOB locator specified");
                           if (!lenp)
                             return Fail(err, 24801, "illegal parameter value in OCI lob function");
                           // Adds up code units and not bytes, the same count that OCILobRead2
                           // uses for its offset and amounts.
                           ub8 n = 0;
                           for (const auto& ch : Characters(lob->data))
                             n += static_cast<ub8>(ch.second);
                           *lenp = n;
                           return OCI_SUCCESS;
                         });
}

// Reads one piece into the caller's buffer and adds no terminator. On return the two amounts tell
// the bytes and the characters copied; a client reads on by adding the characters to its offset.
sword OCILobRead2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* byte_amtp,
                  ub8* char_amtp, ub8 offset, void* bufp, ub8 bufl, ub1 piece, void* ctxp,
                  OCICallbackLobRead2 cbfp, ub2 csid, ub1 csfrm) {
  (void)ctxp;
  (void)csid;
  (void)csfrm;
  return SessionCall("OCILobRead2", svchp, errhp,
                     [&](ErrorH* err, SessionH*, StateFile&)
                         ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
                           LobH* lob = As<LobH>(locp, OCI_DTYPE_LOB);
                           if (!lob) return OCI_INVALID_HANDLE;
                           if (!lob->filled)
                             return Fail(err, 22275, "invalid LOB locator specified");
                           if (piece != OCI_ONE_PIECE || cbfp)
                             return Fail(err, Unimplemented());  // no streaming
                           if (!byte_amtp || !char_amtp || !bufp || offset == 0)
                             return Fail(err, 24801, "illegal parameter value in OCI lob function");
                           // Whole characters from `offset` (1-based, in characters), as many as
                           // asked for (in characters, else in bytes, else all) and as fit in the
                           // buffer.
                           const ub8 want_chars = *char_amtp;
                           // The byte amount counts only when no character amount is given. With
                           // both 0 the buffer's size is the one limit.
                           const ub8 want_bytes = want_chars == 0 ? *byte_amtp : 0;
                           ub8 at = 0, bytes = 0, chars = 0;
                           size_t pos = 0;
                           auto* out = static_cast<char*>(bufp);
                           for (const auto& [len, units] : Characters(lob->data)) {
                             // `at` counts the units passed over. For "abcdef" from offset 3 the
                             // letters "a" and "b" are skipped, and with 2 characters wanted "cd"
                             // is copied.
                             if (at + 1 < offset) {
                               at += static_cast<ub8>(units);
                               pos += len;
                               continue;
                             }
                             // A character that would pass a limit is left out whole, so a
                             // multi-byte character is not split between two reads.
                             if ((want_chars && chars + static_cast<ub8>(units) > want_chars) ||
                                 (want_bytes && bytes + len > want_bytes) || bytes + len > bufl)
                               break;
                             std::memcpy(out + bytes, lob->data.data() + pos, len);
                             pos += len;
                             bytes += len;
                             chars += static_cast<ub8>(units);
                           }
                           *byte_amtp = bytes;
                           *char_amtp = chars;
                           // No data means that nothing was copied because the offset lies behind
                           // the text or the text is empty. A buffer too small for the next
                           // character gives success with 0 bytes.
                           return bytes == 0 && pos >= lob->data.size() ? OCI_NO_DATA : OCI_SUCCESS;
                         });
}

sword OCILobIsTemporary(OCIEnv* envhp, OCIError* errhp, OCILobLocator* locp, int* is_temporary) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!err || !As<EnvH>(envhp, OCI_HTYPE_ENV) || !As<LobH>(locp, OCI_DTYPE_LOB) || !is_temporary)
    return OCI_INVALID_HANDLE;
  *is_temporary = 0;  // the stand-in's LOBs are all columns of tables
  return OCI_SUCCESS;
}

sword OCILobFreeTemporary(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  if (!err || !As<SvcH>(svchp, OCI_HTYPE_SVCCTX) || !As<LobH>(locp, OCI_DTYPE_LOB))
    return OCI_INVALID_HANDLE;
  // Follows from OCILobIsTemporary, which answers no for each locator: there is nothing that could
  // be freed this way.
  return Fail(err, 22275, "invalid LOB locator specified");  // it is no temporary LOB
}

// A null pointer for a part means that the client does not want it; the same holds for the time
// and the zone below.
sword OCIDateTimeGetDate(void* hndl, OCIError* err, const OCIDateTime* datetime, sb2* year,
                         ub1* month, ub1* day) {
  return DateTimeCall(hndl, err, datetime, [&](ErrorH*, const DateTimeH& dt) -> sword {
    if (year) *year = static_cast<sb2>(dt.t.year);
    if (month) *month = static_cast<ub1>(dt.t.month);
    if (day) *day = static_cast<ub1>(dt.t.day);
    return OCI_SUCCESS;
  });
}

sword OCIDateTimeGetTime(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hour, ub1* min,
                         ub1* sec, ub4* fsec) {
  return DateTimeCall(hndl, err, datetime, [&](ErrorH*, const DateTimeH& dt) -> sword {
    if (hour) *hour = static_cast<ub1>(dt.t.hour);
    if (min) *min = static_cast<ub1>(dt.t.minute);
    if (sec) *sec = static_cast<ub1>(dt.t.second);
    // The fraction is given in nanoseconds, whatever precision the column has.
    if (fsec) *fsec = static_cast<ub4>(dt.t.nanos);
    return OCI_SUCCESS;
  });
}

sword OCIDateTimeGetTimeZoneOffset(void* hndl, OCIError* err, const OCIDateTime* datetime,
                                   sb1* hour, sb1* min) {
  return DateTimeCall(hndl, err, datetime, [&](ErrorH* e, const DateTimeH& dt) -> sword {
    // A plain TIMESTAMP lost its zone when it was fetched and has no offset to give.
    if (!dt.t.has_zone) return Fail(e, 1878, "specified field not found in datetime or interval");
    // Both parts carry the sign, since the division rounds towards zero: -330 minutes gives -5 and
    // -30, and 330 gives 5 and 30.
    if (hour) *hour = static_cast<sb1>(dt.t.zone_minutes / 60);
    if (min) *min = static_cast<sb1>(dt.t.zone_minutes % 60);
    return OCI_SUCCESS;
  });
}

namespace {
// Break, reset and version calls take either a server or a service context; for the latter its
// present server is meant, if that still lives.
ServerH* ServerOfHandle(void* hndlp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (ServerH* s = As<ServerH>(hndlp, OCI_HTYPE_SERVER)) return s;
  if (SvcH* svc = As<SvcH>(hndlp, OCI_HTYPE_SVCCTX))
    return As<ServerH>(svc->server, OCI_HTYPE_SERVER);
  return nullptr;
}
}  // namespace

// Meant to be called from another thread: it can take g_mu because a waiting call has released it.
// It returns at once, and the waiting call itself reports ORA-01013.
sword OCIBreak(void* hndlp, OCIError* errhp) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  bool known = As<ServerH>(hndlp, OCI_HTYPE_SERVER) || As<SvcH>(hndlp, OCI_HTYPE_SVCCTX);
  if (!err || !known) return OCI_INVALID_HANDLE;
  ServerH* srv = ServerOfHandle(hndlp);
  if (!srv || !srv->attached) return Fail(err, NotConnected());
  // A break with no call in progress has nothing to interrupt.
  if (srv->link->calls > 0) {
    srv->link->broken = true;
    // The waits share one condition variable, so all are woken, and those on other links go back
    // to sleep.
    g_cv.notify_all();
  }
  return OCI_SUCCESS;
}

sword OCIReset(void* hndlp, OCIError* errhp) {
  locks::MutexLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  bool known = As<ServerH>(hndlp, OCI_HTYPE_SERVER) || As<SvcH>(hndlp, OCI_HTYPE_SVCCTX);
  if (!err || !known) return OCI_INVALID_HANDLE;
  ServerH* srv = ServerOfHandle(hndlp);
  // Clears a left-over break only when no call is waiting; clearing it earlier would take the
  // break away from a call that has not woken up yet.
  if (srv && srv->link->calls == 0) srv->link->broken = false;
  return OCI_SUCCESS;
}

namespace {
// OCIServerVersion, and with `packed` OCIServerRelease(2): the banner and the packed release.
sword ServerVersionCall(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                        ub4* packed) {
  // A round trip without a session: an attached server is enough, so it also works before a login.
  locks::UniqueLock lk(g_mu);
  ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
  auto it = g_live.find(hndlp);
  if (!err || it == g_live.end() || it->second->type != hndltype ||
      (hndltype != OCI_HTYPE_SERVER && hndltype != OCI_HTYPE_SVCCTX))
    return OCI_INVALID_HANDLE;
  return Guard(&err->last, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) -> sword {
    if (!bufp || bufsz == 0)
      return Fail(err, 1460, "unimplemented or unreasonable conversion requested");
    ServerH* srv = ServerOfHandle(hndlp);
    if (!srv || !srv->attached) return Fail(err, NotConnected());
    // Called on a service context, its call timeout applies; on a server handle the lookup gives
    // null and there is none.
    if (OraError e = Delay(lk, srv, As<SvcH>(hndlp, OCI_HTYPE_SVCCTX))) return Fail(err, e);
    if (ServerOfHandle(hndlp) != srv) return OCI_INVALID_HANDLE;
    OraError oe;
    auto sf = OpenLive(srv, nullptr, "OCIServerVersion", &oe);
    if (!sf) return Fail(err, oe);
    const standin::Release release = standin::ServerRelease(sf->data());
    const std::string banner = standin::ReleaseBanner(release);
    // A short buffer gets the beginning of the banner and its terminator, and the call still
    // succeeds.
    size_t n = std::min<size_t>(banner.size(), bufsz - 1);
    std::memcpy(bufp, banner.data(), n);
    bufp[n] = 0;
    if (packed) *packed = standin::PackedRelease(release);
    return OCI_SUCCESS;
  });
}
}  // namespace

sword OCIServerVersion(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype) {
  return ServerVersionCall(hndlp, errhp, bufp, bufsz, hndltype, nullptr);
}

extern "C" {
// Declared here with C linkage, which the definitions below then keep, so that both functions are
// exported under their plain names.
sword OCIServerRelease2(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                        ub4* version, ub4 mode);
sword OCIServerRelease(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                       ub4* version);
}

// One round trip, like OCIServerVersion, that also gives the packed release number.
sword OCIServerRelease2(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                        ub4* version, ub4 mode) {
  // The mode is refused before any round trip. SessionCall or ServerVersionCall would take the
  // lock themselves, so it is held just for this branch.
  if (mode != OCI_DEFAULT) {
    locks::MutexLock lk(g_mu);
    ErrorH* err = As<ErrorH>(errhp, OCI_HTYPE_ERROR);
    return err ? Fail(err, Unimplemented()) : OCI_INVALID_HANDLE;
  }
  // Takes the packed number when the client does not want it.
  ub4 ignored = 0;
  return ServerVersionCall(hndlp, errhp, bufp, bufsz, hndltype, version ? version : &ignored);
}

sword OCIServerRelease(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                       ub4* version) {
  return OCIServerRelease2(hndlp, errhp, bufp, bufsz, hndltype, version, OCI_DEFAULT);
}

// Needs no environment: it reads the state file on each call, and 19.3 is the answer when that is
// not possible. Null pointers are skipped.
void OCIClientVersion(sword* major_version, sword* minor_version, sword* update_num,
                      sword* patch_num, sword* port_update_num) {
  int v[5];
  ReadClientVersion(v);
  sword* out[5] = {major_version, minor_version, update_num, patch_num, port_update_num};
  for (int i = 0; i < 5; ++i)
    if (out[i]) *out[i] = v[i];
}

// Gives 0 for an unknown name and also for an invalid handle, as the return type leaves no room
// for an error code.
ub2 OCINlsCharSetNameToId(void* hndl, const OraText* name) {
  locks::MutexLock lk(g_mu);
  if (!name || (!As<EnvH>(hndl, OCI_HTYPE_ENV) && !As<SessionH>(hndl, OCI_HTYPE_SESSION))) return 0;
  return CharsetId(reinterpret_cast<const char*>(name));
}

sword OCINlsCharSetIdToName(void* hndl, OraText* buf, size_t buflen, ub2 id) {
  locks::MutexLock lk(g_mu);
  if (!As<EnvH>(hndl, OCI_HTYPE_ENV) && !As<SessionH>(hndl, OCI_HTYPE_SESSION))
    return OCI_INVALID_HANDLE;
  const char* n = CharsetName(id);
  // The buffer must hold the name and its terminator, so "UTF8" needs 5 bytes. A name is not cut;
  // the call fails instead.
  if (!n || !buf || buflen <= std::strlen(n)) return OCI_ERROR;
  std::memcpy(buf, n, std::strlen(n) + 1);
  return OCI_SUCCESS;
}

// Does nothing to the registry: handles that are still open stay open and go on being counted by
// standin_open_handles.
sword OCITerminate(ub4 mode) {
  (void)mode;
  return OCI_SUCCESS;
}

}  // namespace oci
