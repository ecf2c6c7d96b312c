// Drives the stand-in through the OCI functions resolved with dlopen/dlsym, as the driver does,
// and checks the state file it leaves.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "oci/oci_api.h"
#include "tests/standin/testing/client_api.h"

namespace {

using namespace oci;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;

using standin::testing::Api;
using standin::testing::Oci;

// One connection made the way the driver makes it.
class Conn {
 public:
  // The environment comes first because the four other handles are allocated from it. It is
  // created with OCI_THREADED, which the tests with a second thread rely on: one thread sits in a
  // call on svc_ while another allocates a fresh error handle from the same env_.
  Conn() {
    const Api& a = Oci();
    a.EnvNlsCreate(&env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 873, 873);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&err_), OCI_HTYPE_ERROR, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&srv_), OCI_HTYPE_SERVER, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&svc_), OCI_HTYPE_SVCCTX, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&ses_), OCI_HTYPE_SESSION, 0, nullptr);
  }
  // Close runs first because ending the session and detaching the server still need their handles.
  // Freeing an environment also frees the handles allocated under it, so err_, srv_, svc_ and ses_
  // have no frees of their own. Statement holders must therefore be gone before their connection
  // is, which declaring them after the Conn ensures.
  ~Conn() {
    Close();
    Oci().HandleFree(env_, OCI_HTYPE_ENV);
  }

  // "" on success, else the error text.
  std::string Open(const std::string& user, const std::string& pw,
                   const std::string& connect = "db", ub4 mode = OCI_DEFAULT, bool ext = false) {
    // Runs attach, credentials and session begin in the order OCI wants, and stops at the first
    // call that does not return OCI_SUCCESS. A login that succeeds with a warning also comes back
    // as text: with a password in its grace period the result is the ORA-28002 message although
    // the session exists.
    const Api& a = Oci();
    // A refused login leaves the server attached, so another Open on the same object goes straight
    // to the credentials. In that case the connect argument is not looked at again.
    if (!attached_) {
      if (a.ServerAttach(srv_, err_, reinterpret_cast<const OraText*>(connect.data()),
                         static_cast<sb4>(connect.size()), OCI_DEFAULT) != OCI_SUCCESS)
        return Error();
      attached_ = true;
      // The service context has to know its server before SessionBegin, which otherwise fails with
      // ORA-24327, as CallContractIsEnforced shows. The size is 0 because the attribute is a
      // handle and not a buffer.
      a.AttrSet(svc_, OCI_HTYPE_SVCCTX, srv_, 0, OCI_ATTR_SERVER, err_);
    }
    // For external credentials user and password are not set at all, and OCI_CRED_EXT below tells
    // SessionBegin not to expect them. The user and pw arguments are then ignored.
    if (!ext) {
      // AttrSet takes a pointer that is not const, hence the cast, and an explicit byte count, so
      // the text needs no terminator. An empty password is passed as a length of 0 and is expected
      // to give ORA-01005.
      a.AttrSet(ses_, OCI_HTYPE_SESSION, const_cast<char*>(user.data()),
                static_cast<ub4>(user.size()), OCI_ATTR_USERNAME, err_);
      a.AttrSet(ses_, OCI_HTYPE_SESSION, const_cast<char*>(pw.data()), static_cast<ub4>(pw.size()),
                OCI_ATTR_PASSWORD, err_);
    }
    // Later calls get just the service context, so the session handle must hang on it for them to
    // find their session.
    a.AttrSet(svc_, OCI_HTYPE_SVCCTX, ses_, 0, OCI_ATTR_SESSION, err_);
    if (a.SessionBegin(svc_, err_, ses_, ext ? OCI_CRED_EXT : OCI_CRED_RDBMS, mode) != OCI_SUCCESS)
      return Error();
    // Set after a plain success alone; it is what makes Close send a SessionEnd.
    begun_ = true;
    return "";
  }

  // Undoes Open in reverse: the session ends while its server is still attached, then the link
  // goes. Each flag is cleared once its step is done, so a second call does nothing, and a test
  // may call Close itself before the destructor does. The handles survive, which lets a test
  // release a statement after its session has ended.
  void Close() {
    const Api& a = Oci();
    if (begun_) a.SessionEnd(svc_, err_, ses_, OCI_DEFAULT);
    begun_ = false;
    if (attached_) a.ServerDetach(srv_, err_, OCI_DEFAULT);
    attached_ = false;
  }

  // Reads the first diagnostic record of err_. Oracle's text ends in a newline, and a stack of
  // several messages arrives as one text, so expected strings hold their line breaks and the final
  // one. The result tells about the last failing call that was given err_, so read it before
  // another call uses that handle.
  std::string Error() {
    char buf[3072] = {};
    sb4 code = 0;
    if (Oci().ErrorGet(err_, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                       OCI_HTYPE_ERROR) != OCI_SUCCESS)
      return "(no error)";
    return buf;
  }
  // The argument is evaluated first, so err_ already holds that call's diagnostics when Error
  // reads it. This works just for calls that were handed this connection's err_.
  // OCI_SUCCESS_WITH_INFO and OCI_NO_DATA are not OCI_SUCCESS either and lead to Error as well.
  std::string Check(sword rc) { return rc == OCI_SUCCESS ? "" : Error(); }

  // Prepares, binds texts by position, executes with the given iteration count, releases.
  std::string Exec(const std::string& sql, const std::vector<std::string>& binds = {},
                   ub4 iters = 1) {
    // Runs one statement from prepare to release and returns "" or the error text. With iters at 1
    // it suits DDL, DML and PL/SQL; a query without defines needs 0, since executing it once would
    // ask for a row with nowhere to put it. Passing 0 for a non-query is how the tests provoke
    // ORA-24333.
    const Api& a = Oci();
    OCIStmt* st = nullptr;
    sword rc =
        a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                       static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (rc != OCI_SUCCESS) return Error();
    // OCI positions start at 1, so binds[0] goes to :1. SQLT_CHR takes the length as given,
    // without a terminator. OCI keeps the address and reads the value at execute time; the
    // caller's vector outlives this method, so the buffers are still there then.
    for (size_t i = 0; i < binds.size(); ++i) {
      OCIBind* b = nullptr;
      a.BindByPos(st, &b, err_, static_cast<ub4>(i + 1), const_cast<char*>(binds[i].data()),
                  static_cast<sb4>(binds[i].size()), SQLT_CHR, nullptr, nullptr, nullptr, 0,
                  nullptr, OCI_DEFAULT);
    }
    // The text is fetched before the release below, because StmtRelease is given the same error
    // handle and could replace what is in it.
    std::string out = Check(a.StmtExecute(svc_, st, err_, iters, 0, nullptr, nullptr, OCI_DEFAULT));
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return out;
  }

  // The field names fit a lookup in v$session, but Query3 fills them by position with whatever two
  // integers and one text the SELECT yields. Some tests read the status column through name, and
  // one reads inst_id through serial.
  struct Row {
    std::int64_t sid = 0, serial = 0;
    std::string name;
    bool name_null = false;
  };
  // SELECT of (integer, integer, nullable text) with one bound text, or none.
  std::vector<Row> Query3(const std::string& sql, const char* bind, std::string* error) {
    // Executes with 0 iterations, which opens the cursor without fetching, so the defines can
    // follow the execute. The error pointer must not be null: it is written on each path, ""
    // meaning that the rows are complete. After a failed fetch the rows read so far are returned
    // beside the error.
    const Api& a = Oci();
    std::vector<Row> rows;
    OCIStmt* st = nullptr;
    *error = Check(a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                                  static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX,
                                  OCI_DEFAULT));
    if (!error->empty()) return rows;
    OCIBind* b = nullptr;
    // A null bind leaves :1 unbound, which is right for SQL without a placeholder and gives
    // ORA-01008 for SQL with one. SQLT_STR wants a terminated string and a size that counts the
    // terminator, so "v_alice" with its 7 characters is passed as 8 bytes.
    if (bind)
      a.BindByPos(st, &b, err_, 1, const_cast<char*>(bind), static_cast<sb4>(std::strlen(bind) + 1),
                  SQLT_STR, nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
    *error = Check(a.StmtExecute(svc_, st, err_, 0, 0, nullptr, nullptr, OCI_DEFAULT));
    if (error->empty()) {
      std::int64_t sid = 0, serial = 0;
      char name[129 * 4];
      // i1 and i2 are not read afterwards, but a column fetched as NULL without an indicator fails
      // with ORA-01405, so each define gets one. i3 decides name_null, and l3 gives the length of
      // the text without its terminator.
      sb2 i1 = 0, i2 = 0, i3 = 0;
      ub2 l3 = 0;
      OCIDefine *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
      a.DefineByPos(st, &d1, err_, 1, &sid, sizeof sid, SQLT_INT, &i1, nullptr, nullptr,
                    OCI_DEFAULT);
      a.DefineByPos(st, &d2, err_, 2, &serial, sizeof serial, SQLT_INT, &i2, nullptr, nullptr,
                    OCI_DEFAULT);
      a.DefineByPos(st, &d3, err_, 3, name, sizeof name, SQLT_STR, &i3, &l3, nullptr, OCI_DEFAULT);
      sword rc;
      // Fetches one row at a time into the same variables, so each row is copied out before the
      // next fetch overwrites them.
      while ((rc = a.StmtFetch2(st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)) == OCI_SUCCESS)
        rows.push_back(
            {sid, serial, i3 == OCI_IND_NULL ? "" : std::string(name, l3), i3 == OCI_IND_NULL});
      // OCI_NO_DATA is the normal end of a result set. Whatever else stopped the loop, a
      // truncation warning included, is reported as an error.
      if (rc != OCI_NO_DATA) *error = Error();
    }
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return rows;
  }

  // A prepared statement, released when the holder goes.
  struct Stmt {
    // st stays null until a prepare has filled it, and then the destructor has nothing to release.
    // err is borrowed from the connection, so the holder has to go out of scope before its Conn
    // does.
    OCIStmt* st = nullptr;
    OCIError* err = nullptr;
    ~Stmt() {
      if (st) Oci().StmtRelease(st, err, nullptr, 0, OCI_DEFAULT);
    }
  };
  // Takes an empty holder: a statement already in it would be overwritten without being released.
  // The error handle is stored first so that the destructor can pass it to StmtRelease. No result
  // is returned, and the caller executes the statement next.
  void Prepare(const std::string& sql, Stmt* s) {
    s->err = err_;
    Oci().StmtPrepare2(svc_, &s->st, err_, reinterpret_cast<const OraText*>(sql.data()),
                       static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
  }

  // Every row of a query, each column defined as SQLT_STR ("<null>" for NULL), or the error.
  std::vector<std::vector<std::string>> Texts(const std::string& sql, std::string* error,
                                              ub4 mode = OCI_DEFAULT) {
    // Works for a select list of unknown shape: execute with 0 iterations, ask the statement how
    // many columns it has, define each as text, then fetch to the end. The mode goes to the
    // execute, which is how CommitOnSuccessEndsAForUpdateCursor commits before the first fetch. As
    // in Query3, error must not be null.
    const Api& a = Oci();
    std::vector<std::vector<std::string>> rows;
    Stmt s;
    Prepare(sql, &s);
    *error = Check(a.StmtExecute(svc_, s.st, err_, 0, 0, nullptr, nullptr, mode));
    if (!error->empty()) return rows;
    ub4 n = 0;
    a.AttrGet(s.st, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_PARAM_COUNT, err_);
    // Both vectors get their final size here, because OCI keeps the addresses handed to
    // DefineByPos and writes to them on each fetch; growing a vector afterwards would move its
    // elements. A buffer of 256 bytes holds a text of up to 255 and its terminator.
    std::vector<std::array<char, 256>> bufs(n);
    std::vector<sb2> inds(n);
    for (ub4 i = 0; i < n; ++i) {
      OCIDefine* d = nullptr;
      a.DefineByPos(s.st, &d, err_, i + 1, bufs[i].data(), 256, SQLT_STR, &inds[i], nullptr,
                    nullptr, OCI_DEFAULT);
    }
    sword rc;
    // Each fetch refills bufs and inds in place, and the strings are copied into a new row. A NULL
    // is recognised by its indicator, not by an empty buffer.
    while ((rc = a.StmtFetch2(s.st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)) == OCI_SUCCESS) {
      rows.emplace_back();
      for (ub4 i = 0; i < n; ++i)
        rows.back().push_back(inds[i] == OCI_IND_NULL ? "<null>" : std::string(bufs[i].data()));
    }
    if (rc != OCI_NO_DATA) *error = Error();
    return rows;
  }

  // The widths are part of the contract: AttrGet writes through a bare pointer with no size given,
  // and for a select list OCI delivers precision as sb2 and scale as sb1. A wider or narrower
  // field would be filled wrongly.
  struct Described {
    ub2 type = 0, size = 0;
    sb2 precision = 0;
    sb1 scale = 0;
  };
  // The select list of a query as OCI describes it.
  std::vector<Described> Describe(const std::string& sql) {
    // OCI_DESCRIBE_ONLY makes the select list available without producing rows. On failure the
    // result is empty and the message stays in err_, so callers check the size before they index.
    const Api& a = Oci();
    Stmt s;
    Prepare(sql, &s);
    std::vector<Described> out;
    if (a.StmtExecute(svc_, s.st, err_, 0, 0, nullptr, nullptr, OCI_DESCRIBE_ONLY) != OCI_SUCCESS)
      return out;
    ub4 n = 0;
    a.AttrGet(s.st, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_PARAM_COUNT, err_);
    // Parameter positions run from 1 to n. ParamGet hands out a new descriptor for each column,
    // and it is freed inside the loop once its attributes have been copied.
    for (ub4 i = 1; i <= n; ++i) {
      void* p = nullptr;
      a.ParamGet(s.st, OCI_HTYPE_STMT, err_, &p, i);
      Described d;
      a.AttrGet(p, OCI_DTYPE_PARAM, &d.type, nullptr, OCI_ATTR_DATA_TYPE, err_);
      a.AttrGet(p, OCI_DTYPE_PARAM, &d.size, nullptr, OCI_ATTR_DATA_SIZE, err_);
      a.AttrGet(p, OCI_DTYPE_PARAM, &d.precision, nullptr, OCI_ATTR_PRECISION, err_);
      a.AttrGet(p, OCI_DTYPE_PARAM, &d.scale, nullptr, OCI_ATTR_SCALE, err_);
      a.DescriptorFree(p, OCI_DTYPE_PARAM);
      out.push_back(d);
    }
    return out;
  }

  // The members are open to the tests, which pass these handles straight to OCI functions that
  // have no wrapper here. env_ is the parent of the four below it.
  OCIEnv* env_ = nullptr;
  OCIError* err_ = nullptr;
  OCIServer* srv_ = nullptr;
  OCISvcCtx* svc_ = nullptr;
  OCISession* ses_ = nullptr;
  // attached_ and begun_ record how far Open got, so that Close undoes exactly that much.
  bool attached_ = false;
  bool begun_ = false;
};

// UPPER lets the tests bind a name as it was typed: "v_alice" finds the row of V_ALICE. The three
// columns match what Query3 defines, two integers and a text that may be NULL.
const char kSessionLookup[] =
    "SELECT sid, serial#, username FROM v$session WHERE username = UPPER(:1)";

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Oci().lib, nullptr) << dlerror();
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkstemp replaces the six X in path_
    // itself, so path_ names the created file from here on.
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin_test_XXXXXX";
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    // Just the unique name is wanted from mkstemp. Write puts a new file in its place by renaming,
    // so the descriptor would refer to the old one.
    close(fd);
    // Three accounts that differ in their rights: ROOT may do everything through DBA, PLAIN may
    // just log in, NOLOGIN may not even do that. The accepted connect identifier "db" is the
    // default of Conn::Open. Tests that count users start from these three.
    Write({{"users",
            {{"ROOT", {{"password", "Root_pw1"}, {"privileges", {"DBA", "CREATE SESSION"}}}},
             {"PLAIN", {{"password", "Plain_pw1"}, {"privileges", {"CREATE SESSION"}}}},
             {"NOLOGIN", {{"password", "x"}, {"privileges", json::array()}}}}},
           {"sessions", json::array()},
           {"log", json::array()},
           {"faults", json::array()},
           {"latency_ms", 0},
           {"connect", {"db"}}});
    // Set once the document is complete, so the first OCI call of a test finds a valid file. The 1
    // overwrites a value inherited from outside.
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }
  // Members run after the test body, so connections local to the test are already closed when the
  // file goes.
  void TearDown() override {
    unsetenv("ORACLE_STANDIN_STATE");
    unlink(path_.c_str());
  }
  json Read() {
    std::ifstream in(path_);
    return json::parse(in);
  }
  // Replaces the file whole (renamed into place), so that a call reading it meanwhile sees the
  // old or the new document.
  void Write(const json& j) {
    // The temporary file lies in the same directory as its target, because rename replaces a file
    // in one step just within one file system. The unnamed stream is destroyed at the end of its
    // statement, which flushes and closes it before the rename.
    std::string tmp = path_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << j.dump(2);
    std::rename(tmp.c_str(), path_.c_str());
  }
  // Reads, edits and replaces the whole document without a lock. Whatever another writer stores
  // between the read and the rename would be lost, so it is called while connections are idle or
  // sit waiting. The file behind path_ is a new one afterwards, which matters to code that holds
  // it open.
  void Update(const std::function<void(json&)>& f) {
    json j = Read();
    f(j);
    Write(j);
  }
  std::string path_;
};

// Each case logs in with its own connection and compares the error text and the session row left
// in the file. The table covers the order of decisions too: listener, password, account rights,
// then the rights needed for SYSDBA.
TEST_F(StandinTest, LoginsAreCheckedAgainstUsers) {
  Update([](json& j) {
    // The key is stored in lower case, so the name is reached just when quoted. Unquoted, lower
    // becomes LOWER, which is no user here, and the login ends in ORA-01017.
    j["users"]["lower"] = {{"password", "Quoted1"}, {"privileges", {"CONNECT"}}};
    // Names the account that a login with external credentials runs as; erased further down, the
    // same login is refused.
    j["external_user"] = "PLAIN";
  });
  struct Case {
    const char* name;
    std::string user, pw, connect;
    ub4 mode;
    bool ext;
    std::string error;  // "" = accepted
    std::string as;     // stored user name of the session
  };
  const std::vector<Case> cases = {
      {"root", "root", "Root_pw1", "db", OCI_DEFAULT, false, "", "ROOT"},
      {"wrong password case", "root", "root_pw1", "db", OCI_DEFAULT, false,
       "ORA-01017: invalid username/password; logon denied\n", ""},
      {"no such user", "nobody", "x", "db", OCI_DEFAULT, false,
       "ORA-01017: invalid username/password; logon denied\n", ""},
      {"empty password", "root", "", "db", OCI_DEFAULT, false,
       "ORA-01005: null password given; logon denied\n", ""},
      {"no create session", "nologin", "x", "db", OCI_DEFAULT, false,
       "ORA-01045: user NOLOGIN lacks CREATE SESSION privilege; logon denied\n", ""},
      {"unknown connect identifier", "root", "Root_pw1", "elsewhere", OCI_DEFAULT, false,
       "ORA-12541: TNS:no listener\n", ""},
      {"quoted name keeps its case", "\"lower\"", "Quoted1", "db", OCI_DEFAULT, false, "", "lower"},
      {"unquoted name is upper-cased", "lower", "Quoted1", "db", OCI_DEFAULT, false,
       "ORA-01017: invalid username/password; logon denied\n", ""},
      {"sysdba with DBA", "root", "Root_pw1", "db", OCI_SYSDBA, false, "", "ROOT"},
      {"sysdba without DBA", "plain", "Plain_pw1", "db", OCI_SYSDBA, false,
       "ORA-01031: insufficient privileges\n", ""},
      {"external credentials", "", "", "db", OCI_DEFAULT, true, "", "PLAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The connection lives in an inner block, so its destructor has ended the session before the
      // checks after the block look for an empty session list.
      Conn conn;
      EXPECT_EQ(conn.Open(c.user, c.pw, c.connect, c.mode, c.ext), c.error);
      json rows = Read()["sessions"];
      if (c.error.empty()) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["username"], c.as);
        EXPECT_EQ(rows[0]["charset"], "AL32UTF8");
      } else {
        EXPECT_TRUE(rows.empty());
      }
    }
    EXPECT_TRUE(Read()["sessions"].empty());  // ended with the connection
    EXPECT_TRUE(Read()["log"].empty());       // logins are not statements
  }
  Update([](json& j) { j.erase("external_user"); });
  Conn conn;
  EXPECT_EQ(conn.Open("", "", "db", OCI_DEFAULT, true),
            "ORA-01017: invalid username/password; logon denied\n");
}

// Unquoted names are stored in upper case and quoted ones as written, while passwords keep their
// case in both forms. The statements run in a fixed order because the log is compared by index at
// the end.
TEST_F(StandinTest, UserLifecycleFollowsOracleCaseRules) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("CREATE USER v_alice IDENTIFIED BY \"A1a_Secret\""), "");
  EXPECT_EQ(root.Exec("CREATE USER \"bob\" IDENTIFIED BY Mixed_Case9"), "");
  EXPECT_EQ(root.Exec("GRANT CONNECT TO v_alice"), "");
  EXPECT_EQ(root.Exec("GRANT CREATE SESSION TO \"bob\""), "");
  json users = Read()["users"];
  EXPECT_EQ(users["V_ALICE"]["password"], "A1a_Secret");
  EXPECT_EQ(users["V_ALICE"]["privileges"], json({"CONNECT"}));
  EXPECT_EQ(users["bob"]["password"], "Mixed_Case9");
  EXPECT_EQ(users["bob"]["privileges"], json({"CREATE SESSION"}));

  EXPECT_EQ(root.Exec("CREATE USER V_ALICE IDENTIFIED BY x"),
            "ORA-01920: user name 'V_ALICE' conflicts with another user or role name\n");
  // CONNECT is the name of a role, and users and roles share one set of names, so the conflict
  // arises although no such user exists.
  EXPECT_EQ(root.Exec("CREATE USER connect IDENTIFIED BY x"),
            "ORA-01920: user name 'CONNECT' conflicts with another user or role name\n");
  // The existing user is "bob" in lower case. Unquoted, the statement looks for BOB and finds
  // nothing.
  EXPECT_EQ(root.Exec("DROP USER bob"), "ORA-01918: user 'BOB' does not exist\n");
  // v_alice holds CREATE SESSION just by way of the CONNECT role. What can be revoked is what was
  // granted by name, so this fails while REVOKE CONNECT further down succeeds.
  EXPECT_EQ(root.Exec("REVOKE CREATE SESSION FROM v_alice"),
            "ORA-01952: system privileges not granted to 'V_ALICE'\n");
  EXPECT_EQ(root.Exec("GRANT NOSUCHROLE TO v_alice"),
            "ORA-01919: role 'NOSUCHROLE' does not exist\n");

  {
    Conn alice;
    EXPECT_EQ(alice.Open("v_alice", "A1a_Secret"), "");
    EXPECT_EQ(root.Exec("DROP USER v_alice"),
              "ORA-01940: cannot drop a user that is currently connected\n");
    std::string err;
    auto rows = root.Query3(kSessionLookup, "v_alice", &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "V_ALICE");
    EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + std::to_string(rows[0].sid) + "," +
                        std::to_string(rows[0].serial) + "' IMMEDIATE"),
              "");
    // The first call after the kill is told about it with ORA-00028, and that ends the session for
    // the client too; the next call finds nobody logged on. It also removes the killed row, which
    // is why DROP USER works afterwards.
    EXPECT_EQ(alice.Check(Oci().Ping(alice.svc_, alice.err_, OCI_DEFAULT)),
              "ORA-00028: your session has been killed\n");
    EXPECT_EQ(alice.Check(Oci().Ping(alice.svc_, alice.err_, OCI_DEFAULT)),
              "ORA-01012: not logged on\n");
  }
  EXPECT_EQ(root.Exec("REVOKE CONNECT FROM v_alice"), "");
  EXPECT_EQ(root.Exec("DROP USER v_alice"), "");
  EXPECT_EQ(root.Exec("ALTER USER \"bob\" IDENTIFIED BY \"New_pw2\""), "");
  json doc = Read();
  EXPECT_FALSE(doc["users"].contains("V_ALICE"));
  EXPECT_EQ(doc["users"]["bob"]["password"], "New_pw2");
  ASSERT_EQ(doc["sessions"].size(), 1u);
  EXPECT_EQ(doc["sessions"][0]["username"], "ROOT");
  // Every statement in order, the failed ones with their error, the query included.
  std::vector<std::string> sqls;
  for (const json& e : doc["log"]) {
    EXPECT_EQ(e["user"], "ROOT");
    sqls.push_back(e["sql"]);
  }
  // Ten statements come before the lookup, the failed ones included, then the lookup itself at
  // index 10, then kill, revoke, drop and alter: 10 + 1 + 4 = 15. The login and alice's two pings
  // are not statements and leave no entry.
  ASSERT_EQ(sqls.size(), 15u);
  EXPECT_EQ(sqls[10], kSessionLookup);
  EXPECT_TRUE(doc["log"][0]["error"].is_null());
  // The log stores the message without the final newline that ErrorGet adds to it.
  EXPECT_EQ(doc["log"][4]["error"],
            "ORA-01920: user name 'V_ALICE' conflicts with another user or role name");
}

TEST_F(StandinTest, KillSessionErrors) {
  Update([](json& j) { j["kill_linger_ms"] = 0; });  // killed rows go at once
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  // root is the sole connection so far, so row 0 is its own. Sid and serial are read from the
  // file, as the session does not learn them through Conn.
  json me = Read()["sessions"][0];
  std::string own = "ALTER SYSTEM KILL SESSION '" + std::to_string(me["sid"].get<int>()) + "," +
                    std::to_string(me["serial"].get<int>()) + "' IMMEDIATE";
  EXPECT_EQ(root.Exec(own), "ORA-00027: cannot kill current session\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '999,1' IMMEDIATE"),
            "ORA-00030: User session ID does not exist.\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION 'x' IMMEDIATE"),
            "ORA-00026: missing or invalid session ID\n");
  // Rows seeded by a test (no owner process) can be looked up and killed too.
  Update([](json& j) {
    // A seeded row needs just sid, serial and username. The second has a null username, as a
    // session without a user would, and reaches Query3 as a NULL text.
    j["sessions"].push_back({{"sid", 50}, {"serial", 7}, {"username", "PLAIN"}});
    j["sessions"].push_back({{"sid", 60}, {"serial", 8}, {"username", nullptr}});
  });
  std::string err;
  auto rows = root.Query3("SELECT sid, serial#, username FROM v$session", nullptr, &err);
  ASSERT_EQ(err, "");
  // Rows come in file order: root's own first, then sid 50, then sid 60. After the kill of 50 two
  // remain at once, because the linger time is 0.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].name_null);
  EXPECT_EQ(rows[1].sid, 50);
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '50,7' IMMEDIATE"), "");
  EXPECT_EQ(Read()["sessions"].size(), 2u);
}

// A killed session stays in the views as KILLED until its client has been told or its linger
// time has passed; meanwhile its user cannot be dropped.
TEST_F(StandinTest, KilledSessionsLingerUntilToldOrExpired) {
  Update([](json& j) {
    // Ten minutes, far longer than the test runs, so a killed row can leave just by the two ways
    // under test: the victim being told, or the back-dating below.
    j["kill_linger_ms"] = 600000;
    j["users"]["V_ALICE"] = {{"password", "A1a_pw"}, {"privileges", {"CREATE SESSION"}}};
  });
  Conn root, alice;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(alice.Open("v_alice", "A1a_pw"), "");
  // The status takes the place of the user name as third column, so it is found in Row::name.
  const char* status = "SELECT sid, serial#, status FROM v$session WHERE username = UPPER(:1)";
  std::string err;
  auto rows = root.Query3(status, "v_alice", &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "INACTIVE");  // idle between calls
  const std::string kill = "ALTER SYSTEM KILL SESSION '" + std::to_string(rows[0].sid) + "," +
                           std::to_string(rows[0].serial) + "' IMMEDIATE";
  EXPECT_EQ(root.Exec(kill), "");
  rows = root.Query3(status, "v_alice", &err);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "KILLED");
  // The same session named again while its row lingers is already marked, and the killer hears
  // that instead of a success.
  EXPECT_EQ(root.Exec(kill), "ORA-00031: session marked for kill\n");
  EXPECT_EQ(root.Exec("DROP USER v_alice"),
            "ORA-01940: cannot drop a user that is currently connected\n");
  // The victim's next call tells it; the row goes with that.
  EXPECT_EQ(alice.Check(Oci().Ping(alice.svc_, alice.err_, OCI_DEFAULT)),
            "ORA-00028: your session has been killed\n");
  EXPECT_TRUE(root.Query3(status, "v_alice", &err).empty());

  // A victim that never calls again: its row goes once the linger time has passed (here: the
  // kill is back-dated).
  Conn again;
  ASSERT_EQ(again.Open("v_alice", "A1a_pw"), "");
  rows = root.Query3(status, "v_alice", &err);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + std::to_string(rows[0].sid) + "," +
                      std::to_string(rows[0].serial) + "'"),
            "");
  // Checked before the back-dating, so that the success after it can be due to nothing but the
  // elapsed linger time.
  EXPECT_EQ(root.Exec("DROP USER v_alice"),
            "ORA-01940: cannot drop a user that is currently connected\n");
  // The kill time is moved back by 600000 ms, the full linger setting, so the row's age is at
  // least that when the next statement looks. root's row has no killed_at_ms and is passed over.
  Update([](json& j) {
    for (json& r : j["sessions"])
      if (r.contains("killed_at_ms")) r["killed_at_ms"] = r["killed_at_ms"].get<int64_t>() - 600000;
  });
  EXPECT_EQ(root.Exec("DROP USER v_alice"), "");
}

TEST_F(StandinTest, KillOutcomesOfSeededSessions) {
  // Each case merges extra keys into one seeded row and fixes two outcomes: what the killer is
  // told, and how many rows the view shows afterwards. Told an error does not mean nothing
  // happened: the uninterruptible session reports ORA-00031 and still turns KILLED.
  struct Case {
    const char* name;
    json row;  // added to the seeded session {sid 70, serial 9, PLAIN}
    int linger_ms;
    std::string kill;  // the error of the first kill
    size_t rows_after;
  };
  const Case cases[] = {
      {"plain kill, no linger", json::object(), 0, "", 0},
      {"plain kill, lingering", json::object(), 600000, "", 1},
      {"uninterruptible",
       {{"uninterruptible", true}},
       600000,
       "ORA-00031: session marked for kill\n",
       1},
      {"logged off between lookup and kill",
       {{"logoff_after_lookup", true}},
       0,
       "ORA-00030: User session ID does not exist.\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole session list is replaced before root logs in. In the other order the replacement
    // would wipe root's own row.
    Update([&](json& j) {
      j["kill_linger_ms"] = c.linger_ms;
      json row = {{"sid", 70}, {"serial", 9}, {"username", "PLAIN"}};
      row.update(c.row);
      j["sessions"] = json::array({row});
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    std::string err;
    // The lookup has to come before the kill: with logoff_after_lookup the row is still returned
    // here and is gone afterwards, which makes the kill end in ORA-00030.
    EXPECT_EQ(root.Query3(kSessionLookup, "plain", &err).size(), 1u);
    EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '70,9' IMMEDIATE"), c.kill);
    auto rows = root.Query3("SELECT sid, serial#, status FROM v$session WHERE username = 'PLAIN'",
                            nullptr, &err);
    ASSERT_EQ(rows.size(), c.rows_after);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].name, "KILLED");
    }
  }
}

// Milliseconds since the epoch, the form in which the state file keeps points in time such as
// killed_at_ms. It reads the system clock because a steady clock has no fixed origin that another
// reader of the file could compare with.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// DISCONNECT SESSION on seeded rows: IMMEDIATE takes any row at once, POST_TRANSACTION waits for
// an open transaction, and no instance may be named.
TEST_F(StandinTest, DisconnectSessionOutcomes) {
  struct Case {
    const char* name;
    json row;  // added to the seeded session {sid 70, serial 9, PLAIN}
    std::string sql;
    std::string error;
    const char* status_after;  // null: the row is gone
  };
  // The first row was killed just now and would linger for ten minutes, so its absence afterwards
  // is the work of IMMEDIATE. The POST_TRANSACTION cases show that this word decides even with
  // IMMEDIATE after it: the session with an open transaction is left INACTIVE.
  const Case cases[] = {
      {"immediate takes a lingering killed row",
       {{"status", "KILLED"}, {"killed_at_ms", NowMs()}},
       "ALTER SYSTEM DISCONNECT SESSION '70,9' IMMEDIATE",
       "",
       nullptr},
      {"immediate takes an uninterruptible row",
       {{"uninterruptible", true}},
       "ALTER SYSTEM DISCONNECT SESSION '70,9' IMMEDIATE",
       "",
       nullptr},
      {"post_transaction waits for the transaction",
       {{"in_transaction", true}},
       "ALTER SYSTEM DISCONNECT SESSION '70,9' POST_TRANSACTION IMMEDIATE",
       "",
       "INACTIVE"},
      {"post_transaction without a transaction kills", json::object(),
       "ALTER SYSTEM DISCONNECT SESSION '70,9' POST_TRANSACTION", "", "KILLED"},
      {"no instance part", json::object(), "ALTER SYSTEM DISCONNECT SESSION '70,9,@1' IMMEDIATE",
       "ORA-00026: missing or invalid session ID\n", "INACTIVE"},
      {"only the own instance",
       {{"inst_id", 2}},
       "ALTER SYSTEM DISCONNECT SESSION '70,9' IMMEDIATE",
       "ORA-00030: User session ID does not exist.\n",
       "INACTIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update([&](json& j) {
      j["kill_linger_ms"] = 600000;
      json row = {{"sid", 70}, {"serial", 9}, {"username", "PLAIN"}};
      row.update(c.row);
      j["sessions"] = json::array({row});
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    EXPECT_EQ(root.Exec(c.sql), c.error);
    std::string err;
    // gv$session is read because one case puts the row on instance 2, where v$session of this
    // session would hide it.
    auto rows = root.Texts("SELECT status FROM gv$session WHERE username = 'PLAIN'", &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), c.status_after ? 1u : 0u);
    if (c.status_after) {
      EXPECT_EQ(rows[0][0], c.status_after);
    }
  }
  // The waiting disconnect acts once the transaction has ended.
  Update([](json& j) {
    j["sessions"] = json::array(
        {{{"sid", 70}, {"serial", 9}, {"username", "PLAIN"}, {"in_transaction", true}}});
  });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("ALTER SYSTEM DISCONNECT SESSION '70,9' POST_TRANSACTION"), "");
  // Row 0 is the seeded session, as root logged in after it was written. Clearing the flag stands
  // for the end of the transaction, and the lookup that follows sees the session KILLED; the
  // linger setting of the loop above still holds and keeps the row visible.
  Update([](json& j) { j["sessions"][0]["in_transaction"] = false; });
  std::string err;
  EXPECT_EQ(root.Texts("SELECT status FROM v$session WHERE username = 'PLAIN'", &err),
            std::vector<std::vector<std::string>>{{"KILLED"}});
}

// A real victim with a transaction open: POST_TRANSACTION lets it finish its work and tells it
// with its first call after the commit.
TEST_F(StandinTest, DisconnectAfterTransactionEndsTheVictimAfterItsCommit) {
  // With no linger the victim's row cannot stay for its own sake, so the test depends on the open
  // transaction alone to keep the session alive.
  Update([](json& j) { j["kill_linger_ms"] = 0; });
  const Api& a = Oci();
  Conn root, victim;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(victim.Open("root", "Root_pw1"), "");
  ASSERT_EQ(root.Exec("CREATE TABLE t (id NUMBER)"), "");
  ASSERT_EQ(victim.Exec("INSERT INTO t VALUES (1)"), "");
  // root logged in first, so row 1 is the victim. Both use the same account, which makes the
  // position the way to tell them apart.
  json row = Read()["sessions"][1];
  const std::string id =
      std::to_string(row["sid"].get<int>()) + "," + std::to_string(row["serial"].get<int>());
  EXPECT_EQ(root.Exec("ALTER SYSTEM DISCONNECT SESSION '" + id + "' POST_TRANSACTION"), "");
  // The disconnect has been accepted, yet the session goes on until its transaction ends: this
  // insert and the commit both succeed. The ping is the first call outside the transaction and
  // gets the ORA-00028. Both rows are in the table afterwards, and root's session alone is left.
  EXPECT_EQ(victim.Exec("INSERT INTO t VALUES (2)"), "");
  EXPECT_EQ(victim.Check(a.TransCommit(victim.svc_, victim.err_, OCI_DEFAULT)), "");
  EXPECT_EQ(victim.Check(a.Ping(victim.svc_, victim.err_, OCI_DEFAULT)),
            "ORA-00028: your session has been killed\n");
  EXPECT_EQ(Read()["tables"]["T"]["rows"].size(), 2u);
  EXPECT_EQ(Read()["sessions"].size(), 1u);
}

// STATUS: the reader sees itself ACTIVE, idle sessions INACTIVE, sessions in a call ACTIVE.
TEST_F(StandinTest, SessionStatusFollowsCalls) {
  Update([](json& j) {
    // Rows without a client show ACTIVE through a flag: active for an ordinary call,
    // uninterruptible for work that cannot be stopped. They are written before the logins and so
    // head the result, which comes in file order.
    j["sessions"].push_back({{"sid", 50}, {"serial", 1}, {"username", "BUSY"}, {"active", true}});
    j["sessions"].push_back(
        {{"sid", 51}, {"serial", 1}, {"username", "STUCK"}, {"uninterruptible", true}});
  });
  Conn root, plain;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  std::string err;
  EXPECT_EQ(
      root.Texts("SELECT username, status FROM v$session", &err),
      (std::vector<std::vector<std::string>>{
          {"BUSY", "ACTIVE"}, {"STUCK", "ACTIVE"}, {"ROOT", "ACTIVE"}, {"PLAIN", "INACTIVE"}}));
  EXPECT_EQ(err, "");
}

// Without a linger setting a killed row stays a little while, then the database cleans it up.
TEST_F(StandinTest, KilledRowsLingerBrieflyByDefault) {
  Conn root, plain;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  json row = Read()["sessions"][1];
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + std::to_string(row["sid"].get<int>()) + "," +
                      std::to_string(row["serial"].get<int>()) + "' IMMEDIATE"),
            "");
  const char* lookup = "SELECT status FROM v$session WHERE username = 'PLAIN'";
  std::string err;
  EXPECT_EQ(root.Texts(lookup, &err), std::vector<std::vector<std::string>>{{"KILLED"}});
  // The default linger time is not fixed by the test, which polls every 20 ms until the row has
  // gone. The deadline of 60 seconds turns a row that stays into a failed check instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!root.Texts(lookup, &err).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(root.Texts(lookup, &err).empty());
  // plain made no call after the kill, so the clean-up alone has freed the user to be dropped.
  EXPECT_EQ(root.Exec("DROP USER plain"), "");
}

// A session in uninterruptible work stays KILLED until its call ends, even with no linger; the
// killer is told ORA-00031 about it and its own session goes on.
TEST_F(StandinTest, UninterruptibleSessionsStayKilledUntilTheirCallEnds) {
  // Two ways in which the call of an uninterruptible session can end: the flag is taken back, or
  // an end time is given that lies one millisecond in the past while the flag stays set.
  const struct {
    const char* name;
    json call_ends;  // merged into the row to end the uninterruptible call
  } cases[] = {
      {"flag cleared", {{"uninterruptible", false}}},
      {"end time passed", {{"uninterruptible_until_ms", NowMs() - 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update([](json& j) {
      j["kill_linger_ms"] = 0;
      j["sessions"] = json::array(
          {{{"sid", 70}, {"serial", 9}, {"username", "PLAIN"}, {"uninterruptible", true}}});
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    const std::string kill = "ALTER SYSTEM KILL SESSION '70,9' IMMEDIATE";
    EXPECT_EQ(root.Exec(kill), "ORA-00031: session marked for kill\n");
    // ORA-00031 is an answer to the statement and not a sign that the killer's own session was
    // harmed.
    EXPECT_EQ(root.Check(Oci().Ping(root.svc_, root.err_, OCI_DEFAULT)), "");
    const char* lookup = "SELECT status FROM v$session WHERE username = 'PLAIN'";
    std::string err;
    EXPECT_EQ(root.Texts(lookup, &err), std::vector<std::vector<std::string>>{{"KILLED"}});
    EXPECT_EQ(root.Exec(kill), "ORA-00031: session marked for kill\n");
    EXPECT_EQ(root.Texts(lookup, &err), std::vector<std::vector<std::string>>{{"KILLED"}});
    // Row 0 is still the seeded one. Once its call has ended the linger time of 0 applies, and the
    // next lookup no longer finds the row.
    Update([&](json& j) { j["sessions"][0].update(c.call_ends); });
    EXPECT_TRUE(root.Texts(lookup, &err).empty());
  }
}

// Sessions on two instances: v$session shows the reader's own, gv$session all; a kill without
// an instance reaches only the killer's instance.
TEST_F(StandinTest, SessionsOnSeveralInstances) {
  // The setting says which instance a login lands on. remote logs in under 2 and root under 1, and
  // both sessions keep the instance they started with.
  Update([](json& j) { j["instance"] = 2; });
  Conn remote;
  ASSERT_EQ(remote.Open("plain", "Plain_pw1"), "");
  Update([](json& j) { j["instance"] = 1; });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  json sessions = Read()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["inst_id"], 2);
  EXPECT_EQ(sessions[1]["inst_id"], 1);
  // Sids are numbered per instance.
  EXPECT_EQ(sessions[0]["sid"], sessions[1]["sid"]);
  const std::string id = std::to_string(sessions[0]["sid"].get<int>()) + "," +
                         std::to_string(sessions[0]["serial"].get<int>());

  std::string err;
  EXPECT_TRUE(root.Query3(kSessionLookup, "plain", &err).empty());
  EXPECT_EQ(err, "");
  auto rows = root.Query3("SELECT sid, inst_id, username FROM gv$session WHERE username = 'PLAIN'",
                          nullptr, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, 2);  // the inst_id column
  // Both sessions have the same sid, on different instances. The serial differs from root's own,
  // or the statement would name the killer's session and end in ORA-00027. So the plain form and
  // the one with @1 find nothing on instance 1, while @2 reaches the victim.
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + "' IMMEDIATE"),
            "ORA-00030: User session ID does not exist.\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@1' IMMEDIATE"),
            "ORA-00030: User session ID does not exist.\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@2' IMMEDIATE"), "");
  EXPECT_EQ(remote.Check(Oci().Ping(remote.svc_, remote.err_, OCI_DEFAULT)),
            "ORA-00028: your session has been killed\n");
  // No instance 0 exists, so the identifier counts as malformed and not as a session that cannot
  // be found.
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@0' IMMEDIATE"),
            "ORA-00026: missing or invalid session ID\n");
}

TEST_F(StandinTest, AccountLockAndRevocationErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("ALTER USER plain ACCOUNT LOCK"), "");
  {
    Conn plain;
    // The right password learns that the account is locked, and the wrong one below gets the usual
    // ORA-01017. The password is thus checked before the lock, and a caller without it is not told
    // about the lock.
    EXPECT_EQ(plain.Open("plain", "Plain_pw1"), "ORA-28000: the account is locked\n");
    Conn wrong;
    EXPECT_EQ(wrong.Open("plain", "nope"), "ORA-01017: invalid username/password; logon denied\n");
  }
  EXPECT_EQ(root.Exec("ALTER USER plain ACCOUNT UNLOCK"), "");
  {
    Conn plain;
    EXPECT_EQ(plain.Open("plain", "Plain_pw1"), "");
  }
  struct Case {
    const char* sql;
    std::string error;
  };
  // PLAIN holds CREATE SESSION alone. Revoking something not held gives a different error for a
  // role than for a system privilege, and an unknown grantee is reported before either of them.
  const Case cases[] = {
      {"REVOKE CONNECT FROM plain", "ORA-01951: ROLE 'CONNECT' not granted to 'PLAIN'\n"},
      {"REVOKE CREATE TABLE FROM plain", "ORA-01952: system privileges not granted to 'PLAIN'\n"},
      {"REVOKE CONNECT FROM gone", "ORA-01917: user or role 'GONE' does not exist\n"},
      {"ALTER USER gone ACCOUNT LOCK", "ORA-01918: user 'GONE' does not exist\n"},
      {"DROP USER gone", "ORA-01918: user 'GONE' does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(root.Exec(c.sql), c.error);
  }
  // A user that owns a table.
  ASSERT_EQ(root.Exec("CREATE TABLE t (id NUMBER)"), "");
  // root created the table, so its owner is rewritten in the file to give PLAIN an object.
  Update([](json& j) { j["tables"]["T"]["owner"] = "PLAIN"; });
  // Without CASCADE the drop is refused and the user stays. With it, the user and its table go
  // together.
  EXPECT_EQ(root.Exec("DROP USER plain"), "ORA-01922: CASCADE must be specified to drop 'PLAIN'\n");
  EXPECT_TRUE(Read()["users"].contains("PLAIN"));
  EXPECT_EQ(root.Exec("DROP USER plain CASCADE"), "");
  json doc = Read();
  EXPECT_FALSE(doc["users"].contains("PLAIN"));
  EXPECT_FALSE(doc["tables"].contains("T"));
}

TEST_F(StandinTest, PrivilegesAreRequired) {
  Update([](json& j) { j["users"]["OTHER"] = {{"password", "o"}, {"privileges", {"CONNECT"}}}; });
  Conn plain;
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  const std::string denied = "ORA-01031: insufficient privileges\n";
  struct Case {
    std::string sql, error;
  };
  // PLAIN has no right to manage others, so the first four are refused alike. A role has its own
  // error, as granting it takes the ADMIN option. Changing one's own password needs no privilege,
  // and the last case shows it taking effect.
  const std::vector<Case> cases = {
      {"CREATE USER x IDENTIFIED BY y", denied},
      {"DROP USER other", denied},
      {"ALTER USER other IDENTIFIED BY z", denied},
      {"ALTER SYSTEM KILL SESSION '1,1' IMMEDIATE", denied},
      {"GRANT DBA TO plain", "ORA-01932: ADMIN option not granted for role 'DBA'\n"},
      {"ALTER USER plain IDENTIFIED BY \"Own_new1\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(plain.Exec(c.sql), c.error);
  }
  std::string err;
  // The missing right to read v$session is reported as if the view did not exist.
  plain.Query3(kSessionLookup, "plain", &err);
  EXPECT_EQ(err, "ORA-00942: table or view does not exist\n");  // a view it may not see
  EXPECT_EQ(Read()["users"]["PLAIN"]["password"], "Own_new1");
  EXPECT_FALSE(Read()["users"].contains("X"));
}

// The 12c strong verify function's counts: creations and changes that fail them are refused
// and change nothing; an account without ALTER USER changing its own password must REPLACE the
// current one.
TEST_F(StandinTest, PasswordVerifyFunction) {
  Update([](json& j) {
    // Minimum length and the least number of characters of each class. The accepted "AB12cd#$e"
    // has 9 characters: A and B, c, d and e, 1 and 2, # and $. It meets the length and three of
    // the four class counts exactly.
    j["password_verify"] = {{"min_length", 9},
                            {"min_upper", 2},
                            {"min_lower", 2},
                            {"min_digits", 2},
                            {"min_special", 2}};
    // CREATE USER without ALTER USER: the account may create others, yet counts as one without the
    // privilege when it changes its own password, and so has to give REPLACE.
    j["users"]["ROTATOR"] = {{"password", "Old_pw1"},
                             {"privileges", {"CREATE SESSION", "CREATE USER"}}};
  });
  // ORA-28003 with the verify function's own error under it.
  auto failed = [](const std::string& function_error) {
    return "ORA-28003: password verification for the specified password failed\n" + function_error +
           "\n";
  };
  const std::string too_short = failed("ORA-20001: Password length less than 9");
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    std::string password, error;
  };
  // Each refused password breaks the rule named in its error, so the table also fixes which rule
  // is reported. "Ab12cd#$e" is the accepted password with one upper-case letter fewer, and
  // "AB12cd#$" is one character short with all classes satisfied.
  const std::vector<Case> creations = {
      // one upper-case letter, one digit, one special: today's shape
      {"A1a_bcdefghijklmnop",
       failed("ORA-20002: Password must contain at least 2 uppercase character(s)")},
      {"AB12cd#$", too_short},  // 8 characters
      {"Ab12cd#$e", failed("ORA-20002: Password must contain at least 2 uppercase character(s)")},
      {"AB12cD#$E", failed("ORA-20003: Password must contain at least 2 lowercase character(s)")},
      {"ABa2cd#$e", failed("ORA-20004: Password must contain at least 2 digit(s)")},
      {"AB12cd#xe", failed("ORA-20005: Password must contain at least 2 special character(s)")},
      {"AB12cd#$e", ""},
      {"AB12cd !e", ""},  // any other byte is special, a blank too
  };
  // Users are named after their index, u0 to u7. The first password accepted has index 6, so U6 is
  // the account that the ALTER USER check below works on.
  for (size_t i = 0; i < creations.size(); ++i) {
    SCOPED_TRACE(creations[i].password);
    const std::string name = "u" + std::to_string(i);
    EXPECT_EQ(root.Exec("CREATE USER " + name + " IDENTIFIED BY \"" + creations[i].password + "\""),
              creations[i].error);
    EXPECT_EQ(Read()["users"].contains("U" + std::to_string(i)), creations[i].error.empty());
  }
  // ALTER USER with the privilege: verified, no REPLACE needed, also for one's own password.
  EXPECT_EQ(root.Exec("ALTER USER u6 IDENTIFIED BY \"weak\""), too_short);
  EXPECT_EQ(Read()["users"]["U6"]["password"], "AB12cd#$e");
  EXPECT_EQ(root.Exec("ALTER USER root IDENTIFIED BY \"RO12ot#$x\""), "");

  Conn rotator;
  ASSERT_EQ(rotator.Open("rotator", "Old_pw1"), "");
  // The password field holds the whole statement here. The cases go through the checks in order:
  // REPLACE missing, the old password wrong (old_pw1 differs in case), the old one right but the
  // new one too weak, and finally both right.
  const std::vector<Case> own = {
      {"ALTER USER rotator IDENTIFIED BY \"NE12wp#$x\"", "ORA-28221: REPLACE not specified\n"},
      {"ALTER USER rotator IDENTIFIED BY \"NE12wp#$x\" REPLACE \"old_pw1\"",
       "ORA-28008: invalid old password\n"},
      {"ALTER USER rotator IDENTIFIED BY \"weak\" REPLACE Old_pw1", too_short},
      {"ALTER USER rotator IDENTIFIED BY \"NE12wp#$x\" REPLACE Old_pw1", ""},
  };
  for (const Case& c : own) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(rotator.Exec(c.password), c.error);
  }
  json users = Read()["users"];
  EXPECT_EQ(users["ROTATOR"]["password"], "NE12wp#$x");
  EXPECT_EQ(users["ROOT"]["password"], "RO12ot#$x");

  // Without a verify function REPLACE is optional, and still checked when given.
  Update([](json& j) { j.erase("password_verify"); });
  EXPECT_EQ(rotator.Exec("ALTER USER rotator IDENTIFIED BY plain1 REPLACE wrong"),
            "ORA-28008: invalid old password\n");
  EXPECT_EQ(rotator.Exec("ALTER USER rotator IDENTIFIED BY plain1"), "");
  EXPECT_EQ(Read()["users"]["ROTATOR"]["password"], "plain1");
}

// The profile's reuse limits: both unlimited, any password comes back at once; one of them set,
// an old password never comes back; both set, once REUSE_TIME has passed and REUSE_MAX changes
// have been made since it was replaced. The current password counts as used.
TEST_F(StandinTest, PasswordReuseLimits) {
  // One attempted change. The password history is aged first, then the change is tried; a refused
  // step changes nothing and does not count as a change towards the maximum.
  struct Step {
    std::string password;
    double age_days;  // the history is made this much older first
    bool refused;
  };
  struct Case {
    const char* what;
    json limits;  // "password_reuse", null for none
    bool keeps_history;
    std::vector<Step> steps;
  };
  // In "both", A0 was replaced by A1 and that by A2, two changes, but no day has passed, so A0 is
  // refused. Two days later A1 has the time but just one change since it was replaced, while A0
  // has both and is accepted. A limit left out behaves as UNLIMITED: with time alone A0 is refused
  // after 30 days.
  const std::vector<Case> cases = {
      {"no limits", nullptr, false, {{"A1", 0, false}, {"A0", 0, false}, {"A0", 0, false}}},
      {"both UNLIMITED",
       {{"time_days", "UNLIMITED"}, {"max", "UNLIMITED"}},
       false,
       {{"A1", 0, false}, {"A0", 0, false}}},
      {"max only",
       {{"max", 3}, {"time_days", "UNLIMITED"}},
       true,
       {{"A1", 0, false},
        {"A2", 0, false},
        {"A3", 0, false},
        {"A0", 0, true},
        {"A0", 400, true},
        {"A3", 0, true},
        {"A4", 0, false}}},
      {"time only", {{"time_days", 1}}, true, {{"A1", 0, false}, {"A0", 30, true}}},
      {"both",
       {{"time_days", 1}, {"max", 2}},
       true,
       {{"A1", 0, false},
        {"A2", 0, false},
        {"A0", 0, true},   // two changes made, the day not passed
        {"A1", 2, true},   // the day passed, one change made
        {"A0", 0, false},  // both
        {"A0", 5, true},   // the current password
        {"A2", 5, true},
        {"A1", 0, false}}},
      {"both, too few changes",
       {{"time_days", 0.5}, {"max", 3}},
       true,
       {{"A1", 0, false}, {"A0", 9, true}}},
  };
  const std::string reused = "ORA-28007: the password cannot be reused\n";
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update([&](json& j) {
      // The account is written anew with A0 and without a history, so nothing carries over from
      // the case before.
      j["users"]["ROTATOR"] = {{"password", "A0"}, {"privileges", {"CREATE SESSION"}}};
      if (c.limits.is_null())
        j.erase("password_reuse");
      else
        j["password_reuse"] = c.limits;
    });
    // Follows the password that should be in force: a refused step must leave the previous one in
    // place, which the check after each step confirms.
    std::string in_force = "A0";
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.password);
      Update([&](json& j) {
        json& user = j["users"]["ROTATOR"];
        // No history exists before the first change, or when no limit is set, and then there is
        // nothing to age.
        if (!user.contains("password_history")) return;
        // One day is 86,400,000 ms, so an age of 2 moves each entry back by 172,800,000 ms. The
        // ages add up from step to step, because the moved times are written to the file.
        for (json& h : user["password_history"])
          h["replaced_at_ms"] = h["replaced_at_ms"].get<std::int64_t>() -
                                static_cast<std::int64_t>(step.age_days * 86'400'000.0);
      });
      EXPECT_EQ(root.Exec("ALTER USER rotator IDENTIFIED BY " + step.password),
                step.refused ? reused : "");
      if (!step.refused) in_force = step.password;
      EXPECT_EQ(Read()["users"]["ROTATOR"]["password"], in_force);
    }
    // The history is kept only while a limit is set.
    EXPECT_EQ(Read()["users"]["ROTATOR"].contains("password_history"), c.keeps_history);
  }
}

// Names: 30 bytes, or 128 with long identifiers; passwords are not names.
TEST_F(StandinTest, IdentifierLimits) {
  Update([](json& j) { j["version"] = "23.4.0.24.05"; });  // passwords of 40 bytes are valid
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string too_long = "ORA-00972: identifier is too long\n";
  // Lengths on both sides of the two limits, 30 against 31 and 128 against 129. Each uses its own
  // letter, so the stored names can be told apart.
  const std::string n30(30, 'a'), n31(31, 'b'), n128(128, 'c'), n129(129, 'd');
  const std::string pw40 = "P" + std::string(39, 'w');
  EXPECT_EQ(root.Exec("CREATE USER " + n30 + " IDENTIFIED BY " + pw40), "");
  EXPECT_EQ(root.Exec("CREATE USER " + n31 + " IDENTIFIED BY x"), too_long);
  EXPECT_EQ(root.Exec("CREATE USER \"" + n31 + "\" IDENTIFIED BY x"), too_long);
  EXPECT_EQ(root.Exec("GRANT CONNECT TO " + n31), too_long);
  // Two passwords of 40 bytes, the new one and the one after REPLACE, pass where a name of 31
  // bytes does not, because the release set above has its own limit for passwords.
  EXPECT_EQ(root.Exec("ALTER USER " + n30 + " IDENTIFIED BY " + pw40 + " REPLACE " + pw40), "");
  EXPECT_EQ(root.Exec("CREATE USER " + n128 + " IDENTIFIED BY x"), too_long);

  // The setting is read again by running sessions: the statement refused two lines earlier for its
  // 128 bytes is now accepted on the same connection.
  Update([](json& j) { j["long_identifiers"] = true; });
  EXPECT_EQ(root.Exec("CREATE USER " + n128 + " IDENTIFIED BY x"), "");
  EXPECT_EQ(root.Exec("GRANT CONNECT TO " + n128), "");
  EXPECT_EQ(root.Exec("CREATE USER " + n129 + " IDENTIFIED BY x"), too_long);
  json doc = Read();
  EXPECT_TRUE(doc["users"].contains(std::string(128, 'C')));
  EXPECT_EQ(doc["users"][std::string(30, 'A')]["password"], pw40);
  EXPECT_FALSE(doc["users"].contains(std::string(31, 'B')));
  EXPECT_EQ(doc["log"][1]["error"], "ORA-00972: identifier is too long");
}

// Reserved words are user names only when quoted; V$RESERVED_WORDS says which words they are.
TEST_F(StandinTest, ReservedWordsAreNoUnquotedUserNames) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string missing = "ORA-01935: missing user or role name\n";
  // The words are tried unquoted, in mixed case and quoted. USER, SESSION, UID and TABLE are
  // refused as bare names, PASSWORD is not, and quotes make any of them usable, in ALTER and DROP
  // as well as in CREATE.
  const struct {
    std::string sql, error;
  } cases[] = {
      {"CREATE USER user IDENTIFIED BY p", missing},
      {"CREATE USER Session IDENTIFIED BY p", missing},
      {"CREATE USER uid IDENTIFIED BY p", missing},
      {"CREATE USER \"USER\" IDENTIFIED BY p", ""},
      {"CREATE USER password IDENTIFIED BY p", ""},  // a keyword, not reserved
      {"ALTER USER user ACCOUNT LOCK", missing},
      {"ALTER USER \"USER\" ACCOUNT LOCK", ""},
      {"DROP USER table", missing},
      {"DROP USER \"USER\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(root.Exec(c.sql), c.error) << c.sql;
  std::string err;
  // Texts defines each column as a string, so the length comes back as "4" and not as a number.
  EXPECT_EQ(
      root.Texts("SELECT reserved, length FROM v$reserved_words WHERE keyword = 'USER'", &err),
      (std::vector<std::vector<std::string>>{{"Y", "4"}}));
  EXPECT_EQ(root.Texts("SELECT reserved FROM v$reserved_words WHERE keyword = 'PASSWORD'", &err),
            (std::vector<std::vector<std::string>>{{"N"}}));
  Conn plain;
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  plain.Texts("SELECT keyword FROM v$reserved_words", &err);
  EXPECT_EQ(err, "ORA-00942: table or view does not exist\n");  // a view it may not read
}

// Errors stacked as Oracle stacks them: the verify function's own error under ORA-28003 (alone
// for a function that returns FALSE without raising one), and the block's line under an error
// raised inside PL/SQL.
TEST_F(StandinTest, ErrorsOfSeveralLines) {
  Update([](json& j) {
    j["password_verify"] = {{"min_length", 9}, {"min_upper", 2}};
    j["faults"].push_back({{"match", "EXECUTE IMMEDIATE 'DROP"},
                           {"error", "ORA-01031: insufficient privileges"},
                           {"raised_in_block", true}});
  });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string failed = "ORA-28003: password verification for the specified password failed\n";
  // "Ab1" has 3 characters and fails on length. "Abcdefghij" has 10 and gets past that, but holds
  // one upper-case letter where two are required.
  EXPECT_EQ(root.Exec("CREATE USER v1 IDENTIFIED BY \"Ab1\""),
            failed + "ORA-20001: Password length less than 9\n");
  EXPECT_EQ(root.Exec("CREATE USER v1 IDENTIFIED BY \"Abcdefghij\""),
            failed + "ORA-20002: Password must contain at least 2 uppercase character(s)\n");
  // The function still refuses the password but no longer raises an error of its own, so ORA-28003
  // stands alone.
  Update([](json& j) { j["password_verify"]["function_errors"] = false; });
  EXPECT_EQ(root.Exec("CREATE USER v1 IDENTIFIED BY \"Ab1\""), failed);
  EXPECT_EQ(root.Exec("BEGIN\n  NULL;\n  EXECUTE IMMEDIATE 'DROP USER x';\nEND;"),
            "ORA-01031: insufficient privileges\nORA-06512: at line 3\n");
}

TEST_F(StandinTest, StatementErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    std::string sql;
    std::vector<std::string> binds;
    std::string error;
  };
  // A closing semicolon and a ? placeholder belong to client tools and not to the SQL that OCI
  // takes, so both are invalid characters. In a PL/SQL block semicolons are part of the text, and
  // the last case shows that the body of a block is accepted without being understood.
  const std::vector<Case> cases = {
      {"CREATE USER x IDENTIFIED BY y;", {}, "ORA-00911: invalid character\n"},
      {"SELECT sid FROM v$session WHERE username = ?", {}, "ORA-00911: invalid character\n"},
      {"TRUNCATE TABLE t", {}, "ORA-00900: invalid SQL statement\n"},
      {"frobnicate", {}, "ORA-00900: invalid SQL statement\n"},
      {"SELECT * FROM nosuch", {}, "ORA-00942: table or view does not exist\n"},
      {"CREATE USER :1 IDENTIFIED BY y",
       {"X"},
       "ORA-01027: bind variables not allowed for data definition operations\n"},
      {"BEGIN anything; at all; END;", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Searching from position 0 tests for the prefix SELECT. Queries run with 0 iterations, since
    // Exec has no defines for them and the error under test should not be hidden by the one for
    // missing defines.
    EXPECT_EQ(root.Exec(c.sql, c.binds, c.sql.rfind("SELECT", 0) == 0 ? 0 : 1), c.error);
  }
  std::string err;
  root.Query3(kSessionLookup, nullptr, &err);
  EXPECT_EQ(err, "ORA-01008: not all variables bound\n");
  json log = Read()["log"];
  // The seven cases and the lookup with the unbound variable make eight entries, so index 6 is the
  // PL/SQL block.
  ASSERT_EQ(log.size(), cases.size() + 1);
  EXPECT_EQ(log[6]["sql"], "BEGIN anything; at all; END;");
  EXPECT_TRUE(log[6]["error"].is_null());
}

TEST_F(StandinTest, FaultsFailMatchingStatements) {
  Update([](json& j) {
    j["faults"].push_back(
        {{"match", "GRANT CONNECT"}, {"error", "ORA-01031: insufficient privileges"}});
  });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("CREATE USER u1 IDENTIFIED BY p"), "");
  EXPECT_EQ(root.Exec("GRANT CONNECT TO u1"), "ORA-01031: insufficient privileges\n");
  // Reads the same record once more for its number, which Conn::Error drops: ORA-01031 comes back
  // as 1031.
  sb4 code = 0;
  char buf[64];
  Oci().ErrorGet(root.err_, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                 OCI_HTYPE_ERROR);
  EXPECT_EQ(code, 1031);
  json doc = Read();
  // The fault takes the place of the statement, so the grant left no trace on the user although
  // the log records the attempt.
  EXPECT_TRUE(doc["users"]["U1"]["privileges"].empty());
  EXPECT_EQ(doc["log"][1]["error"], "ORA-01031: insufficient privileges");
}

// A reply lost after the statement ran: the change stays (DDL commits itself) while the caller
// sees only the broken link; uncommitted work goes with the session.
TEST_F(StandinTest, LostReplyLeavesTheStatementsEffect) {
  Update([](json& j) {
    j["faults"].push_back({{"match", "CREATE USER lost"}, {"lost_reply", true}});
    j["faults"].push_back({{"match", "INSERT INTO t"}, {"lost_reply", true}});
  });
  const Api& a = Oci();
  Conn c, bystander;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(bystander.Open("plain", "Plain_pw1"), "");
  // Read while the session is alive, because its row will be gone when the message is compared. c
  // was opened first and so is row 0.
  json me = Read()["sessions"][0];
  // The server's process id is made up as 20000 plus the sid, so sid 1 gives 20001. A lost link
  // names process and session in its first error; later calls on it just report ORA-03114.
  const std::string eof = "ORA-03113: end-of-file on communication channel\nProcess ID: " +
                          std::to_string(20000 + me["sid"].get<int>()) +
                          "\nSession ID: " + std::to_string(me["sid"].get<int>()) +
                          " Serial number: " + std::to_string(me["serial"].get<int>()) + "\n";
  EXPECT_EQ(c.Exec("CREATE USER lost IDENTIFIED BY p"), eof);
  EXPECT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "ORA-03114: not connected to ORACLE\n");
  json doc = Read();
  EXPECT_TRUE(doc["users"].contains("LOST"));
  ASSERT_EQ(doc["log"].size(), 1u);
  // For the database the statement succeeded, so the entry has no error and notes the lost reply
  // separately.
  EXPECT_EQ(doc["log"][0]["error"], nullptr);
  EXPECT_EQ(doc["log"][0]["reply"], "lost");
  ASSERT_EQ(doc["sessions"].size(), 1u);  // only the other link's session is left
  EXPECT_EQ(doc["sessions"][0]["username"], "PLAIN");
  EXPECT_EQ(bystander.Check(a.Ping(bystander.svc_, bystander.err_, OCI_DEFAULT)), "");

  Conn d;
  ASSERT_EQ(d.Open("root", "Root_pw1"), "");
  ASSERT_EQ(d.Exec("CREATE TABLE t (id NUMBER)"), "");
  // An insert does not commit itself. Its effect is gone with the session, unlike the user created
  // above, and the table stays empty.
  EXPECT_THAT(d.Exec("INSERT INTO t VALUES (1)"),
              HasSubstr("ORA-03113: end-of-file on communication channel\n"));
  EXPECT_TRUE(Read()["tables"]["T"]["rows"].empty());  // never committed
}

// "user" and "nth" narrow a fault to one session's statements and to one of their matches.
TEST_F(StandinTest, FaultsMayBeNarrowedToAUserOrAMatch) {
  Update([](json& j) {
    // With ALTER USER granted, PLAIN could lock the account, so its refusal below comes from the
    // fault and not from a missing privilege. root runs the same text unharmed.
    j["users"]["PLAIN"]["privileges"].push_back("ALTER USER");
    j["faults"].push_back({{"match", "ACCOUNT LOCK"},
                           {"user", "PLAIN"},
                           {"error", "ORA-01031: insufficient privileges"}});
    j["faults"].push_back(
        {{"match", "IDENTIFIED BY"}, {"nth", 2}, {"error", "ORA-28003: third time lucky"}});
  });
  Conn root, plain;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  EXPECT_EQ(root.Exec("ALTER USER nologin ACCOUNT LOCK"), "");
  EXPECT_EQ(plain.Exec("ALTER USER nologin ACCOUNT LOCK"), "ORA-01031: insufficient privileges\n");
  // nth is 2, so the first and third matching statements run normally and the second fails. All
  // three are counted in seen.
  const char* results[] = {"", "ORA-28003: third time lucky\n", ""};
  for (const char* want : results) EXPECT_EQ(root.Exec("ALTER USER nologin IDENTIFIED BY p"), want);
  EXPECT_EQ(Read()["faults"][1]["seen"], 3);
}

TEST_F(StandinTest, CallContractIsEnforced) {
  const Api& a = Oci();
  Conn c;
  // A session before its server is attached, and handles of the wrong type.
  EXPECT_EQ(a.SessionBegin(c.svc_, c.err_, c.ses_, OCI_CRED_RDBMS, OCI_DEFAULT), OCI_ERROR);
  EXPECT_THAT(c.Error(), HasSubstr("ORA-24327"));
  EXPECT_EQ(a.SessionBegin(c.svc_, nullptr, c.ses_, OCI_CRED_RDBMS, OCI_DEFAULT),
            OCI_INVALID_HANDLE);
  EXPECT_EQ(a.SessionBegin(reinterpret_cast<OCISvcCtx*>(c.srv_), c.err_, c.ses_, OCI_CRED_RDBMS,
                           OCI_DEFAULT),
            OCI_INVALID_HANDLE);
  EXPECT_EQ(a.Ping(c.svc_, c.err_, OCI_DEFAULT), OCI_ERROR);
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");

  // A non-query executed zero times never reaches the database.
  EXPECT_EQ(c.Exec("CREATE USER z IDENTIFIED BY p", {}, 0), "ORA-24333: zero iteration count\n");
  EXPECT_TRUE(Read()["log"].empty());

  // Prepare2 statements must go back through OCIStmtRelease; allocated ones cannot.
  const std::string sql = "SELECT sid FROM v$session";
  OCIStmt* st = nullptr;
  ASSERT_EQ(a.StmtPrepare2(c.svc_, &st, c.err_, reinterpret_cast<const OraText*>(sql.data()),
                           static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT),
            OCI_SUCCESS);
  EXPECT_EQ(a.OpenHandles(OCI_HTYPE_STMT), 1);
  // A refused HandleFree must leave the statement open, which the unchanged count of 1 shows. It
  // drops to 0 just after StmtRelease further down.
  EXPECT_EQ(a.HandleFree(st, OCI_HTYPE_STMT), OCI_ERROR);
  EXPECT_EQ(a.OpenHandles(OCI_HTYPE_STMT), 1);
  // There is no open result set before an execute, so fetching is an error of its own, ORA-24338,
  // and not an end of data.
  EXPECT_EQ(a.StmtFetch2(st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_ERROR);
  EXPECT_THAT(c.Error(), HasSubstr("ORA-24338"));
  // A query executed once needs its defines first.
  EXPECT_EQ(a.StmtExecute(c.svc_, st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  EXPECT_THAT(c.Error(), HasSubstr("ORA-24374"));
  // With 0 iterations the execute needs no defines. It opens the cursor and makes the column count
  // and the descriptors available.
  ASSERT_EQ(a.StmtExecute(c.svc_, st, c.err_, 0, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
  ub4 ncols = 0;
  ASSERT_EQ(a.AttrGet(st, OCI_HTYPE_STMT, &ncols, nullptr, OCI_ATTR_PARAM_COUNT, c.err_),
            OCI_SUCCESS);
  EXPECT_EQ(ncols, 1u);
  void* param = nullptr;
  ASSERT_EQ(a.ParamGet(st, OCI_HTYPE_STMT, c.err_, &param, 1), OCI_SUCCESS);
  ub2 dtype = 0;
  OraText* name = nullptr;
  ub4 nlen = 0;
  a.AttrGet(param, OCI_DTYPE_PARAM, &dtype, nullptr, OCI_ATTR_DATA_TYPE, c.err_);
  a.AttrGet(param, OCI_DTYPE_PARAM, &name, &nlen, OCI_ATTR_NAME, c.err_);
  EXPECT_EQ(dtype, SQLT_NUM);
  // The name attribute is a pointer with a length and is not promised to be terminated, so the
  // string is built from both.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), nlen), "SID");
  EXPECT_EQ(a.DescriptorFree(param, OCI_DTYPE_PARAM), OCI_SUCCESS);
  // The query has one column, so position 2 does not exist.
  EXPECT_EQ(a.ParamGet(st, OCI_HTYPE_STMT, c.err_, &param, 2), OCI_ERROR);
  ASSERT_EQ(a.StmtRelease(st, c.err_, nullptr, 0, OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(a.OpenHandles(OCI_HTYPE_STMT), 0);

  OCIStmt* plain = nullptr;
  ASSERT_EQ(a.HandleAlloc(c.env_, reinterpret_cast<void**>(&plain), OCI_HTYPE_STMT, 0, nullptr),
            OCI_SUCCESS);
  EXPECT_EQ(a.StmtRelease(plain, c.err_, nullptr, 0, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(c.Error(), "ORA-24434: OCIStmtRelease called before OCIStmtPrepare2.\n");
  EXPECT_EQ(a.HandleFree(plain, OCI_HTYPE_STMT), OCI_SUCCESS);
  EXPECT_EQ(a.HandleFree(plain, OCI_HTYPE_STMT), OCI_INVALID_HANDLE);  // already freed

  // A statement left unreleased when its session ends is recorded as a leak.
  OCIStmt* leaked = nullptr;
  // The length 6 is that of COMMIT. The statement is prepared but not executed; leaving it open is
  // enough to be recorded when the session ends.
  ASSERT_EQ(a.StmtPrepare2(c.svc_, &leaked, c.err_, reinterpret_cast<const OraText*>("COMMIT"), 6,
                           nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT),
            OCI_SUCCESS);
  c.Close();
  json leaks = Read()["leaks"];
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0]["sql"], "COMMIT");
  // Close ends the session but frees no handles, so the statement is still valid here and can be
  // released.
  EXPECT_EQ(a.StmtRelease(leaked, c.err_, nullptr, 0, OCI_DEFAULT), OCI_SUCCESS);
}

TEST_F(StandinTest, FetchesIntegersAndTextsStrictly) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  const Api& a = Oci();
  // Three columns with defines for the first two; the third is fetched into nothing, which is
  // allowed.
  const std::string sql = "SELECT 'abcdef', 5, USER FROM dual";
  OCIStmt* st = nullptr;
  a.StmtPrepare2(c.svc_, &st, c.err_, reinterpret_cast<const OraText*>(sql.data()),
                 static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
  // Four bytes hold "abc" and the terminator. With an indicator the cut is a warning, and the
  // indicator receives the full length of the value, 6 for "abcdef".
  char small[4];
  sb2 ind = 0;
  ub2 len = 0;
  std::int32_t num = 0;
  OCIDefine *d1 = nullptr, *d2 = nullptr;
  a.DefineByPos(st, &d1, c.err_, 1, small, sizeof small, SQLT_STR, &ind, &len, nullptr,
                OCI_DEFAULT);
  a.DefineByPos(st, &d2, c.err_, 2, &num, sizeof num, SQLT_INT, nullptr, nullptr, nullptr,
                OCI_DEFAULT);
  // Executing a query once fetches its first row; a truncated text is a warning.
  EXPECT_EQ(a.StmtExecute(c.svc_, st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT),
            OCI_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::string(small), "abc");
  EXPECT_EQ(ind, 6);
  EXPECT_EQ(num, 5);
  // dual has one row, which the execute already fetched. The first fetch finds the end, and
  // fetching again after that end is out of sequence.
  EXPECT_EQ(a.StmtFetch2(st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_NO_DATA);
  EXPECT_EQ(a.StmtFetch2(st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(c.Error(), "ORA-01002: fetch out of sequence\n");
  // The same truncation without an indicator is an error.
  a.DefineByPos(st, &d1, c.err_, 1, small, sizeof small, SQLT_STR, nullptr, nullptr, nullptr,
                OCI_DEFAULT);
  EXPECT_EQ(a.StmtExecute(c.svc_, st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(c.Error(), "ORA-01406: fetched column value was truncated\n");
  EXPECT_EQ(
      a.DefineByPos(st, &d2, c.err_, 2, &num, 3, SQLT_INT, nullptr, nullptr, nullptr, OCI_DEFAULT),
      OCI_ERROR);
  a.StmtRelease(st, c.err_, nullptr, 0, OCI_DEFAULT);

  // A NULL without an indicator.
  Update([](json& j) {
    // A seeded row with a null username supplies the NULL. Fetched without an indicator it fails
    // with ORA-01405.
    j["sessions"].push_back({{"sid", 90}, {"serial", 1}, {"username", nullptr}});
  });
  const std::string q = "SELECT username FROM v$session WHERE sid = 90";
  a.StmtPrepare2(c.svc_, &st, c.err_, reinterpret_cast<const OraText*>(q.data()),
                 static_cast<ub4>(q.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
  char name[16];
  a.DefineByPos(st, &d1, c.err_, 1, name, sizeof name, SQLT_STR, nullptr, nullptr, nullptr,
                OCI_DEFAULT);
  EXPECT_EQ(a.StmtExecute(c.svc_, st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(c.Error(), "ORA-01405: fetched column value is NULL\n");
  a.StmtRelease(st, c.err_, nullptr, 0, OCI_DEFAULT);
}

TEST_F(StandinTest, TransactionsBehaveLikeOracle) {
  Conn c, other;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(other.Open("root", "Root_pw1"), "");
  const Api& a = Oci();
  // Counts the rows a given session can see. id is selected twice to fit the two integers and one
  // text that Query3 expects.
  auto count = [&](Conn& who) {
    std::string err;
    auto rows = who.Query3("SELECT id, id, name FROM t", nullptr, &err);
    EXPECT_EQ(err, "");
    return rows.size();
  };
  ASSERT_EQ(c.Exec("CREATE TABLE t (id NUMBER, name VARCHAR2(30))"), "");
  ASSERT_EQ(c.Check(a.TransStart(c.svc_, c.err_, 0, OCI_TRANS_NEW)), "");
  EXPECT_THAT(c.Check(a.TransStart(c.svc_, c.err_, 0, OCI_TRANS_NEW)), HasSubstr("ORA-01453"));
  ASSERT_EQ(c.Exec("INSERT INTO t VALUES (1, :1)", {"one"}), "");
  EXPECT_EQ(count(c), 1u);
  EXPECT_EQ(count(other), 0u);  // not committed
  // The uncommitted insert keeps the table locked. The other session is told at once that it is
  // busy and does not wait for the lock.
  EXPECT_EQ(other.Exec("DELETE FROM t"),
            "ORA-00054: resource busy and acquire with NOWAIT specified or timeout expired\n");
  ASSERT_EQ(c.Check(a.TransRollback(c.svc_, c.err_, OCI_DEFAULT)), "");
  EXPECT_EQ(count(c), 0u);

  // DDL commits what came before it, and a rollback does not undo it.
  ASSERT_EQ(c.Exec("INSERT INTO t VALUES (2, 'two')"), "");
  ASSERT_EQ(c.Exec("CREATE USER kept IDENTIFIED BY p"), "");
  ASSERT_EQ(c.Check(a.TransRollback(c.svc_, c.err_, OCI_DEFAULT)), "");
  EXPECT_TRUE(Read()["users"].contains("KEPT"));
  EXPECT_EQ(count(other), 1u);

  // Ending the session commits.
  ASSERT_EQ(c.Exec("INSERT INTO t VALUES (3, 'three')"), "");
  c.Close();
  EXPECT_EQ(count(other), 2u);

  // Read-only and serializable exclude each other as transaction modes. The refused start opens
  // nothing, so the next one succeeds, and a DELETE inside that read-only transaction fails with
  // ORA-01456.
  EXPECT_THAT(
      other.Check(a.TransStart(other.svc_, other.err_, 0,
                               OCI_TRANS_NEW | OCI_TRANS_READONLY | OCI_TRANS_SERIALIZABLE)),
      HasSubstr("ORA-24760"));
  ASSERT_EQ(
      other.Check(a.TransStart(other.svc_, other.err_, 0, OCI_TRANS_NEW | OCI_TRANS_READONLY)), "");
  EXPECT_THAT(other.Exec("DELETE FROM t"), HasSubstr("ORA-01456"));
}

TEST_F(StandinTest, BreakInterruptsLatency) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  // Set after the login, which should not wait. Ten minutes is long enough that the ping can end
  // just through the break.
  Update([](json& j) { j["latency_ms"] = 600000; });
  const Api& a = Oci();
  std::string result;
  std::thread pinger([&] { result = c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)); });
  while (a.WaitingCalls() == 0) std::this_thread::yield();
  // The break gets an error handle of its own, because err_ is in use by the ping on the other
  // thread. The loop above has made sure that the ping is really waiting, so the break cannot come
  // too early.
  OCIError* err2 = nullptr;
  a.HandleAlloc(c.env_, reinterpret_cast<void**>(&err2), OCI_HTYPE_ERROR, 0, nullptr);
  EXPECT_EQ(a.Break(c.svc_, err2), OCI_SUCCESS);
  // result is written by the other thread and may be read once that thread has been joined.
  pinger.join();
  EXPECT_EQ(result, "ORA-01013: user requested cancel of current operation\n");
  a.HandleFree(err2, OCI_HTYPE_ERROR);

  // The call timeout of the service context bounds the wait too.
  ub4 ms = 20;
  a.AttrSet(c.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, c.err_);
  EXPECT_EQ(c.Exec("CREATE USER late IDENTIFIED BY p"), "ORA-03156: OCI call timed out\n");
  ms = 0;
  a.AttrSet(c.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, c.err_);
  Update([](json& j) { j["latency_ms"] = 0; });
  EXPECT_FALSE(Read()["users"].contains("LATE"));
  EXPECT_TRUE(Read()["log"].empty());
}

// Connections wait out their latency side by side, and without the state file's lock: Oracle
// runs the sessions of one client in parallel, and a benchmark must measure the client.
TEST_F(StandinTest, LatencyOverlapsAndHoldsNoLock) {
  constexpr int kConns = 4;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>());
    ASSERT_EQ(conns.back()->Open("root", "Root_pw1"), "");
  }
  // Raised after the logins so that these do not wait. It also has to precede the open below:
  // Update renames a new file into place, and a lock on the former one would hold nobody up.
  Update([](json& j) { j["latency_ms"] = 600000; });
  const Api& a = Oci();
  // Another process (here: a thread of this test) holds the state file's lock meanwhile; it
  // lets go at the latest after a while, so that a stand-in that waits for the lock fails
  // instead of hanging.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false}, released{false};
  std::thread holder([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set before the lock is let go, so a call that could go on just because of the unlock finds
    // released already true, and the check below fails as it should.
    released = true;
    flock(fd, LOCK_UN);
  });
  std::vector<std::string> results(kConns);
  std::vector<std::thread> pingers;
  for (int i = 0; i < kConns; ++i) {
    // i is captured by value because the loop changes it, and each thread writes its own element
    // of results, so no lock is needed around them.
    pingers.emplace_back([&, i] {
      results[i] = conns[i]->Check(a.Ping(conns[i]->svc_, conns[i]->err_, OCI_DEFAULT));
    });
  }
  while (a.WaitingCalls() < kConns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At this point all four calls are waiting out their latency at the same time. released still
  // being false shows that they got there while the lock was held by someone else.
  EXPECT_FALSE(released) << "the calls waited for the state file's lock";
  done = true;
  holder.join();
  close(fd);
  for (auto& c : conns) {
    OCIError* err2 = nullptr;
    a.HandleAlloc(c->env_, reinterpret_cast<void**>(&err2), OCI_HTYPE_ERROR, 0, nullptr);
    a.Break(c->svc_, err2);
    a.HandleFree(err2, OCI_HTYPE_ERROR);
  }
  for (auto& t : pingers) t.join();
  for (const std::string& r : results) {
    EXPECT_EQ(r, "ORA-01013: user requested cancel of current operation\n");
  }
  Update([](json& j) { j["latency_ms"] = 0; });
}

// With "log_file" every call that reaches the database is a line of that file, and statements
// go there instead of "log", so that the document stays the same size however much is run.
TEST_F(StandinTest, SideLogRecordsCallsAndStatements) {
  const std::string side = path_ + ".log";
  // The name without its directory. That the file is later found at the full path in side shows
  // that a relative name is resolved beside the state file.
  const std::string relative = side.substr(side.rfind('/') + 1);
  Update([&](json& j) {
    // An entry from before the side log was switched on; it has to be the sole one in the document
    // at the end.
    j["log"] = json::array({{{"user", "ROOT"}, {"sql", "earlier"}, {"error", nullptr}}});
    j["log_file"] = relative;  // beside the state file
  });
  {
    // The block ends the session before the side log is read, so that OCISessionEnd is among its
    // lines.
    Conn c;
    ASSERT_EQ(c.Open("root", "Root_pw1"), "");
    const Api& a = Oci();
    ASSERT_EQ(c.Check(a.TransStart(c.svc_, c.err_, 0, OCI_TRANS_NEW)), "");
    ASSERT_EQ(c.Exec("CREATE USER side IDENTIFIED BY p"), "");
    EXPECT_THAT(c.Exec("FROBNICATE"), HasSubstr("ORA-00900"));
    ASSERT_EQ(c.Check(a.TransCommit(c.svc_, c.err_, OCI_DEFAULT)), "");
    ASSERT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "");
  }
  json doc = Read();
  EXPECT_EQ(doc["log"].size(), 1u);  // what was there before stays
  EXPECT_TRUE(doc["users"].contains("SIDE"));

  std::vector<json> lines;
  std::ifstream in(side);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // TearDown removes the state file alone, so the side log is removed here, once its lines are in
  // memory.
  unlink(side.c_str());
  std::vector<std::string> calls;
  std::vector<std::string> statements;
  // A line may describe a call, a statement or both, so the two keys are looked at separately.
  // Failed statements are joined with their error to compare both at once.
  for (const json& l : lines) {
    if (l.contains("call")) calls.push_back(l["call"]);
    if (l.contains("sql")) {
      EXPECT_EQ(l["user"], "ROOT");
      statements.push_back(l["sql"].get<std::string>() +
                           (l["error"].is_null() ? "" : " -> " + l["error"].get<std::string>()));
    }
  }
  // Two executes are listed, the failing one included, since both reached the database. Preparing,
  // binding and setting attributes happen on the client and leave no line.
  EXPECT_EQ(calls, (std::vector<std::string>{"OCIServerAttach", "OCISessionBegin", "OCITransStart",
                                             "OCIStmtExecute", "OCIStmtExecute", "OCITransCommit",
                                             "OCIPing", "OCISessionEnd"}));
  EXPECT_EQ(statements,
            (std::vector<std::string>{"CREATE USER side IDENTIFIED BY p",
                                      "FROBNICATE -> ORA-00900: invalid SQL statement"}));
}

// An identifier's documented parameters do not hide its address and service from the listener;
// the session row and the attach list keep the identifier as given.
TEST_F(StandinTest, ConnectIdentifiersAreReadForTheirAddressAndService) {
  Update([](json& j) {
    j["connect"] = {"db:1521/ORCL", "tcps://db:2484/ORCL", "alias"};
    j["attaches"] = json::array();
  });
  // Identifiers are matched by what they address. The first long descriptor names host db, port
  // 1521 and service ORCL and is the same place as db:1521/ORCL; the second has port 1522, which
  // is not listed. Parameters after ? and extra spaces make no difference.
  const struct {
    const char* id;
    bool accepted;
  } cases[] = {
      {"db:1521/ORCL", true},
      {"db:1521/ORCL?connect_timeout=10&wallet_location=/w&ssl_server_dn_match=true", true},
      {"db:1521/OTHER?connect_timeout=10", false},
      {"tcps://db:2484/ORCL?ssl_server_dn_match=on", true},
      {"(DESCRIPTION=(CONNECT_TIMEOUT=5)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))"
       "(CONNECT_DATA=(SERVICE_NAME=ORCL)))",
       true},
      {"(DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = db)(PORT = 1522))"
       "(CONNECT_DATA = (SERVICE_NAME = ORCL)))",
       false},
      {"alias", true},
      {"alias?connect_timeout=3", true},
  };
  // Collects refused and accepted identifiers alike, because each attempt to attach is recorded,
  // word for word and in order.
  std::vector<std::string> attached;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    attached.push_back(c.id);
    Conn conn;
    EXPECT_EQ(conn.Open("root", "Root_pw1", c.id),
              c.accepted ? "" : "ORA-12541: TNS:no listener\n");
    if (c.accepted) {
      EXPECT_EQ(Read()["sessions"][0]["connect_string"], c.id);
    }
  }
  EXPECT_EQ(Read()["attaches"], json(attached));
}

// A connect that gets no answer waits out the identifier's connect timeout (or a slow one its
// latency), with no break able to cut it short, and ends with ORA-12170.
TEST_F(StandinTest, ConnectsWaitOutTheirTimeout) {
  Update([](json& j) {
    // far is listed as a valid target but its host is also unreachable. The attempt therefore gets
    // no answer, where an unlisted one would be refused at once with ORA-12541.
    j["connect"] = {"db", "far:1521/X", "slow:1521/X"};
    j["unreachable"] = {"far"};
  });
  const std::string timeout = "ORA-12170: TNS:Connect timeout occurred\n";
  // The third case needs 60000 ms where the identifier allows 1 second and times out. The last
  // needs 300 ms, well within its 5 and 30 seconds, and connects.
  const struct {
    const char* id;
    long latency_ms;
    std::string error;
  } cases[] = {
      {"far:1521/X?connect_timeout=1", 0, timeout},
      {"(DESCRIPTION=(TRANSPORT_CONNECT_TIMEOUT=300ms)(ADDRESS=(PROTOCOL=TCP)(HOST=far)"
       "(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=X)))",
       0, timeout},
      {"slow:1521/X?connect_timeout=1", 60000, timeout},
      {"slow:1521/X?transport_connect_timeout=5&connect_timeout=30", 300, ""},
  };
  const Api& a = Oci();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Update([&](json& j) { j["connect_latency_ms"] = c.latency_ms; });
    Conn conn;
    std::string result = "(not run)";
    // Open runs on its own thread while this one waits for it to be stuck in the connect. The
    // handles were all allocated in the constructor, so env_ and srv_ can be used here meanwhile.
    std::thread t([&] { result = conn.Open("root", "Root_pw1", c.id); });
    while (a.WaitingCalls() == 0) std::this_thread::yield();
    OCIError* err2 = nullptr;
    a.HandleAlloc(conn.env_, reinterpret_cast<void**>(&err2), OCI_HTYPE_ERROR, 0, nullptr);
    a.Break(conn.srv_, err2);  // not attached yet: nothing to interrupt
    a.HandleFree(err2, OCI_HTYPE_ERROR);
    t.join();
    EXPECT_EQ(result, c.error);
  }
}

TEST_F(StandinTest, ClosedListenerBreaksTheLink) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  // An empty list closes the listener. The link that already exists is cut as well, and the next
  // call on it finds out. The session is the first of the file, sid 1, so its process is 20000 +
  // 1.
  Update([](json& j) { j["connect"] = json::array(); });
  // A dedicated server's end-of-file names its process and the session.
  EXPECT_EQ(c.Check(Oci().Ping(c.svc_, c.err_, OCI_DEFAULT)),
            "ORA-03113: end-of-file on communication channel\nProcess ID: 20001\n"
            "Session ID: 1 Serial number: 1\n");
  EXPECT_EQ(c.Check(Oci().Ping(c.svc_, c.err_, OCI_DEFAULT)),
            "ORA-03114: not connected to ORACLE\n");
  EXPECT_TRUE(Read()["sessions"].empty());
}

TEST_F(StandinTest, ProcessesShareTheStateFile) {
  constexpr int kProcs = 3, kUsers = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // The parent holds no connection at this point, so each child starts with handles of its own
    // and shares just the state file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit status carries the number of failed statements, 0 to 10, and a failed login also
      // gives 10. The parent expects 0.
      int bad = 0;
      {
        // _exit runs no destructors, so the connection sits in a block that ends before it.
        // Without that the sessions would not be ended and the last check would find their rows.
        Conn c;
        if (!c.Open("root", "Root_pw1").empty()) _exit(10);
        for (int u = 0; u < kUsers; ++u)
          if (!c.Exec("CREATE USER u" + std::to_string(p) + "_" + std::to_string(u) +
                      " IDENTIFIED BY p")
                   .empty())
            ++bad;
      }
      _exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  json doc = Read();
  // Three processes with 10 statements each make 30 log entries, and with the three seeded
  // accounts 33 users. If two processes overwrote each other's changes, these sums would come out
  // lower.
  EXPECT_EQ(doc["log"].size(), static_cast<size_t>(kProcs * kUsers));
  EXPECT_EQ(doc["users"].size(), static_cast<size_t>(3 + kProcs * kUsers));
  EXPECT_TRUE(doc["sessions"].empty());
}

TEST_F(StandinTest, ToolSeedsAndShowsTheFile) {
  std::string tool = STANDIN_TOOL_PATH;
  // SetUp has already written a document, so it is removed to let the tool create the file from
  // nothing.
  unlink(path_.c_str());
  // The second --connect passes an empty identifier, which the login at the end uses. Names given
  // to the tool follow the rule for unquoted names: sys_admin and ops are stored in upper case.
  std::string cmd =
      tool + " init " + path_ + " --root sys_admin 'Pw_1' --connect db --connect '' --external ops";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json doc = Read();
  EXPECT_EQ(doc["users"]["SYS_ADMIN"]["password"], "Pw_1");
  EXPECT_EQ(doc["connect"], json({"db", ""}));
  EXPECT_EQ(doc["external_user"], "OPS");
  // The value arrives on the command line as text and has to be stored as the number 5.
  ASSERT_EQ(std::system((tool + " set " + path_ + " latency_ms 5").c_str()), 0);
  EXPECT_EQ(Read()["latency_ms"], 5);
  Conn c;
  EXPECT_EQ(c.Open("", "", "", OCI_DEFAULT, true), "");
  EXPECT_EQ(Read()["sessions"][0]["username"], "OPS");
}

// ---- Client releases, hangs, column types, warnings, tags

TEST_F(StandinTest, ClientReleaseDecidesCallTimeoutAndHelpLines) {
  const Api& a = Oci();
  struct Case {
    const char* version;  // nullptr: the default
    sword major, minor;
    bool call_timeout;
    std::string error;  // what a missing table gives
  } cases[] = {
      {nullptr, 19, 3, true, "ORA-00942: table or view does not exist\n"},
      {"12.1.0.2.0", 12, 1, false, "ORA-00942: table or view does not exist\n"},
      {"18.1.0.0.0", 18, 1, true, "ORA-00942: table or view does not exist\n"},
      {"23.4.0.24.5", 23, 4, true,
       "ORA-00942: table or view does not exist\n"
       "Help: https://docs.oracle.com/error-help/db/ora-00942/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "default");
    // Written before the version call and the login, so both see the release of this case.
    Update([&](json& j) {
      if (c.version)
        j["client_version"] = c.version;
      else
        j.erase("client_version");
    });
    // Filled with -1, so that a call which wrote nothing could not pass for a version.
    sword v[5] = {-1, -1, -1, -1, -1};
    a.ClientVersion(&v[0], &v[1], &v[2], &v[3], &v[4]);
    EXPECT_EQ(v[0], c.major);
    EXPECT_EQ(v[1], c.minor);
    Conn conn;
    ASSERT_EQ(conn.Open("root", "Root_pw1"), "");
    ub4 ms = 1000;
    // The release decides whether the attribute exists: 12.1 rejects it with ORA-24315, while 18.1
    // and later cases accept it.
    sword rc = a.AttrSet(conn.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, conn.err_);
    EXPECT_EQ(rc, c.call_timeout ? OCI_SUCCESS : OCI_ERROR);
    if (!c.call_timeout) {
      EXPECT_EQ(conn.Error(), "ORA-24315: illegal attribute type\n");
    }
    std::string error;
    conn.Texts("SELECT x FROM missing", &error);
    EXPECT_EQ(error, c.error);
  }
  // A text of several lines gets the help line after its first.
  Update([](json& j) {
    j["faults"].push_back({{"match", "BEGIN"},
                           {"error",
                            "ORA-06550: line 1, column 7:\nPLS-00201: identifier 'X' must be "
                            "declared\nORA-06550: line 1, column 7:\nPL/SQL: Statement ignored"}});
  });
  // client_version still has the value of the last case, 23.4, which is why the help line is
  // expected here. It follows the first line of the stack and names that line's error, ORA-06550.
  Conn conn;
  ASSERT_EQ(conn.Open("root", "Root_pw1"), "");
  EXPECT_EQ(conn.Exec("BEGIN x; END;"),
            "ORA-06550: line 1, column 7:\n"
            "Help: https://docs.oracle.com/error-help/db/ora-06550/\n"
            "PLS-00201: identifier 'X' must be declared\nORA-06550: line 1, column 7:\n"
            "PL/SQL: Statement ignored\n");
}

TEST_F(StandinTest, OnlyTheCallTimeoutEndsAHang) {
  const Api& a = Oci();
  Update([](json& j) { j["faults"].push_back({{"match", "CREATE USER hung"}, {"hang", true}}); });
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  // Without this timeout the hanging statement would have no end in this test, since the break is
  // expected to have no effect.
  ub4 ms = 300;
  ASSERT_EQ(c.Check(a.AttrSet(c.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, c.err_)),
            "");
  std::string result;
  std::thread caller([&] { result = c.Exec("CREATE USER hung IDENTIFIED BY p"); });
  while (a.WaitingCalls() == 0) std::this_thread::yield();
  OCIError* err2 = nullptr;
  a.HandleAlloc(c.env_, reinterpret_cast<void**>(&err2), OCI_HTYPE_ERROR, 0, nullptr);
  // Sending the break succeeds on the client, but the hanging call does not notice. The result
  // below is the timeout error and not ORA-01013.
  EXPECT_EQ(a.Break(c.svc_, err2), OCI_SUCCESS);  // the database never hears it
  caller.join();
  a.HandleFree(err2, OCI_HTYPE_ERROR);
  EXPECT_EQ(result, "ORA-03156: OCI call timed out\n");
  // The link is gone with its session; the statement never reached the database.
  EXPECT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "ORA-03114: not connected to ORACLE\n");
  json doc = Read();
  EXPECT_TRUE(doc["sessions"].empty());
  EXPECT_TRUE(doc["log"].empty());
  EXPECT_FALSE(doc["users"].contains("HUNG"));

  // Without a call timeout a dead network holds every call until it comes back; a break sent
  // meanwhile is lost.
  Conn d;
  ASSERT_EQ(d.Open("root", "Root_pw1"), "");
  // Set after the login. Unlike the fault above it is not tied to a statement, so it also holds a
  // ping.
  Update([](json& j) { j["hang"] = true; });
  sword rc = OCI_ERROR;
  std::thread pinger([&] { rc = a.Ping(d.svc_, d.err_, OCI_DEFAULT); });
  while (a.WaitingCalls() == 0) std::this_thread::yield();
  OCIError* err3 = nullptr;
  a.HandleAlloc(d.env_, reinterpret_cast<void**>(&err3), OCI_HTYPE_ERROR, 0, nullptr);
  EXPECT_EQ(a.Break(d.svc_, err3), OCI_SUCCESS);
  // The waiting call sees the change and goes on. Its OCI_SUCCESS shows that the break sent before
  // was not kept and delivered late.
  Update([](json& j) { j.erase("hang"); });
  pinger.join();
  a.HandleFree(err3, OCI_HTYPE_ERROR);
  EXPECT_EQ(rc, OCI_SUCCESS);
  EXPECT_EQ(d.Check(a.Ping(d.svc_, d.err_, OCI_DEFAULT)), "");
}

// What an expired call timeout leaves: the error the client reports (ORA-03156, or ORA-03136 as
// some clients answer) and, after OCI's clean-up, a dead link (the default) or a usable one.
TEST_F(StandinTest, CallTimeoutCleanUpDecidesTheLink) {
  const struct {
    const char* name;
    json keys;
    bool hang;  // a dead network, else a slow answer
    std::string error, next_call;
  } cases[] = {
      {"slow answer, clean-up fails", json::object(), false, "ORA-03156: OCI call timed out\n",
       "ORA-03114: not connected to ORACLE\n"},
      {"hang, clean-up fails", json::object(), true, "ORA-03156: OCI call timed out\n",
       "ORA-03114: not connected to ORACLE\n"},
      {"slow answer, clean-up works",
       {{"call_timeout_cleanup", "succeeds"}},
       false,
       "ORA-03156: OCI call timed out\n",
       ""},
      {"hang, clean-up works, reported as 3136",
       {{"call_timeout_cleanup", "succeeds"}, {"call_timeout_error", 3136}},
       true,
       "ORA-03136: inbound connection timed out\n",
       ""},
  };
  const Api& a = Oci();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update([&](json& j) {
      // Keys of the previous case are removed before the new ones are merged in, and the session
      // list is emptied so that the count at the end concerns this connection alone.
      j.erase("call_timeout_cleanup");
      j.erase("call_timeout_error");
      j.update(c.keys);
      j["sessions"] = json::array();
    });
    Conn conn;
    ASSERT_EQ(conn.Open("root", "Root_pw1"), "");
    ub4 ms = 200;
    ASSERT_EQ(conn.Check(
                  a.AttrSet(conn.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, conn.err_)),
              "");
    // The delay starts after the login and after the timeout has been set, so the ping is the
    // first call to meet it. 200 ms runs out long before the slow answer of 600000 ms.
    Update([&](json& j) {
      if (c.hang)
        j["hang"] = true;
      else
        j["latency_ms"] = 600000;
    });
    EXPECT_EQ(conn.Check(a.Ping(conn.svc_, conn.err_, OCI_DEFAULT)), c.error);
    // The network is healthy again before the second ping, so its result shows the state of the
    // link and not another timeout.
    Update([](json& j) {
      j.erase("hang");
      j["latency_ms"] = 0;
    });
    EXPECT_EQ(conn.Check(a.Ping(conn.svc_, conn.err_, OCI_DEFAULT)), c.next_call);
    // The session row goes along with the link: one row when the next call succeeds, none when the
    // link is dead.
    EXPECT_EQ(Read()["sessions"].size(), c.next_call.empty() ? 1u : 0u);
  }
}

// The server release answers the version calls and decides the password length limit.
TEST_F(StandinTest, ServerReleaseIsReportedAndLimitsPasswords) {
  using Release2 = sword (*)(void*, OCIError*, OraText*, ub4, ub1, ub4*, ub4);
  Release2 release2 = nullptr;
  // The function is looked up here by name because it is not reached through Api. The pointer has
  // to have exactly the signature declared above.
  ASSERT_TRUE(standin::testing::Sym(Oci().lib, "OCIServerRelease2", &release2));
  ASSERT_NE(release2, nullptr);
  const struct {
    const char* version;  // absent: the default
    // From 18c on the digits are packed as 8, 8, 4, 8 and 4 bits: 23.4.0.24.5 is 17, 04, 0, 18, 5
    // in hexadecimal. Before that they take 8, 4, 8, 4 and 8 bits: 12.1.0.2.0 is 0C, 1, 00, 2, 00.
    ub4 packed;
    const char* banner;
    size_t longest_password;
  } cases[] = {
      {nullptr, 0x13030000, "Version 19.3.0.0.0", 30},
      {"21.3.0.0.0", 0x15030000, "Version 21.3.0.0.0", 30},
      {"23.4.0.24.05", 0x17040185, "Version 23.4.0.24.05", 1024},
      {"12.1.0.2.0", 0x0C100200, "Release 12.1.0.2.0", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "default");
    Update([&](json& j) {
      if (c.version)
        j["version"] = c.version;
      else
        j.erase("version");
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    char buf[256] = {};
    ub4 packed = 0;
    ASSERT_EQ(root.Check(release2(root.svc_, root.err_, reinterpret_cast<OraText*>(buf), sizeof buf,
                                  OCI_HTYPE_SVCCTX, &packed, OCI_DEFAULT)),
              "");
    EXPECT_EQ(packed, c.packed);
    EXPECT_THAT(std::string(buf), HasSubstr(c.banner));
    // One password exactly at the limit and one a byte above it, so a limit that is off by one
    // shows on one side or the other.
    const std::string fits(c.longest_password, 'p'), over(c.longest_password + 1, 'p');
    EXPECT_EQ(root.Exec("CREATE USER pw_fits IDENTIFIED BY \"" + fits + "\""), "");
    EXPECT_EQ(root.Exec("CREATE USER pw_over IDENTIFIED BY \"" + over + "\""),
              "ORA-00972: identifier is too long\n");
    EXPECT_EQ(root.Exec("ALTER USER pw_fits IDENTIFIED BY " + over + " REPLACE " + fits),
              "ORA-00972: identifier is too long\n");
    // The name is used again by the next case, so the account must not remain.
    EXPECT_EQ(root.Exec("DROP USER pw_fits"), "");
  }
}

TEST_F(StandinTest, NumbersKeepPrecisionScaleAndFractions) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(c.Exec("CREATE TABLE n (a NUMBER(5,2), b NUMBER, c NUMBER(10), d INTEGER, f FLOAT)"),
            "");
  // Values are rounded to the scale of their column: 123.456 becomes 123.46 in NUMBER(5,2), and in
  // the next insert -0.004 becomes 0 and 2.5 becomes 3 in the INTEGER column.
  ASSERT_EQ(c.Exec("INSERT INTO n VALUES (123.456, 1.5, 42, 12345678901234567890123, -.5)"), "");
  ASSERT_EQ(c.Exec("INSERT INTO n VALUES (-0.004, -12.25, -7, 2.5, 1E3)"), "");
  ASSERT_EQ(c.Exec("INSERT INTO n (b) VALUES (:1)", {"0.000125"}), "");
  // NUMBER(5,2) leaves 5 - 2 = 3 digits before the point, and 1234.5 has four.
  EXPECT_EQ(c.Exec("INSERT INTO n (a) VALUES (1234.5)"),
            "ORA-01438: value larger than specified precision allowed for this column\n");
  EXPECT_EQ(c.Exec("INSERT INTO n (b) VALUES ('1,5')"), "ORA-01722: invalid number\n");
  EXPECT_EQ(c.Exec("CREATE TABLE bad (x NUMBER(39))"),
            "ORA-01727: numeric precision specifier is out of range (1 to 38)\n");

  struct Want {
    ub2 type;
    sb2 precision;
    sb1 scale;
  };
  // A scale of -127 marks a number without a fixed scale: with precision 0 it is a plain NUMBER,
  // with precision 126 a FLOAT. INTEGER is reported with precision 0 and scale 0.
  const Want want[] = {{SQLT_NUM, 5, 2},
                       {SQLT_NUM, 0, -127},
                       {SQLT_NUM, 10, 0},
                       {SQLT_NUM, 0, 0},
                       {SQLT_NUM, 126, -127}};
  auto described = c.Describe("SELECT a, b, c, d, f FROM n");
  ASSERT_EQ(described.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(described[i].type, want[i].type);
    EXPECT_EQ(described[i].precision, want[i].precision);
    EXPECT_EQ(described[i].scale, want[i].scale);
  }
  // Stored rounded to the column's scale; shown in Oracle's text form.
  std::string error;
  auto rows = c.Texts("SELECT a, b, c, d, f FROM n", &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"123.46", "1.5", "42", "12345678901234567890123", "-.5"},
                      {"0", "-12.25", "-7", "3", "1000"},
                      {"<null>", ".000125", "<null>", "<null>", "<null>"}}));
  // A literal is a NUMBER without precision.
  auto lit = c.Describe("SELECT 1.5, 5 FROM dual");
  ASSERT_EQ(lit.size(), 2u);
  EXPECT_EQ(lit[0].precision, 0);
  EXPECT_EQ(lit[0].scale, -127);

  // Fetched into an 8-byte integer, a fraction is cut and a value beyond 64 bits fails.
  const Api& a = Oci();
  // Fractions are cut towards zero, not rounded, so -2.9 gives -2. The value of d in the row where
  // c is 42 has 23 digits, more than 64 bits can hold, and fails with ORA-01455.
  for (auto [sql, out, err] : {std::tuple{"SELECT 1.5 FROM dual", 1, ""},
                               {"SELECT -2.9 FROM dual", -2, ""},
                               {"SELECT d FROM n WHERE c = 42", 0,
                                "ORA-01455: converting column overflows integer datatype\n"}}) {
    SCOPED_TRACE(sql);
    Conn::Stmt st;
    c.Prepare(sql, &st);
    std::int64_t n = 0;
    OCIDefine* d = nullptr;
    a.DefineByPos(st.st, &d, c.err_, 1, &n, sizeof n, SQLT_INT, nullptr, nullptr, nullptr,
                  OCI_DEFAULT);
    EXPECT_EQ(c.Check(a.StmtExecute(c.svc_, st.st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT)),
              err);
    // n is compared after a success alone; the 0 in the failing case has no meaning.
    if (std::string(err).empty()) {
      EXPECT_EQ(n, out);
    }
  }
  // Numbers compare by value.
  rows = c.Texts("SELECT c FROM n WHERE b = 1.50", &error);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"42"}}));
}

// Collects a LONG handed over piece by piece, 7000 bytes at a time.
struct Pieces {
  std::string value;
  std::vector<char> buf = std::vector<char>(7000);
  ub4 len = 0;
  sb2 ind = 0;
  int calls = 0;
  // Called when OCI wants room for a piece. Nothing is signalled when a piece has been filled, so
  // on each call after the first the buffer still holds the previous piece, with len telling its
  // size. That piece is saved before the buffer is handed out again.
  static sb4 Next(void* ctx, OCIDefine*, ub4, void** bufpp, ub4** alenpp, ub1*, void** indpp,
                  ub2** rcodepp) {
    auto* p = static_cast<Pieces*>(ctx);
    if (p->calls++ > 0) p->value.append(p->buf.data(), p->len);
    // len goes both ways: it tells OCI how much room there is, and OCI replaces it by the number
    // of bytes delivered. It has to be reset on each call, or the next piece would be limited to
    // the size of the last.
    p->len = static_cast<ub4>(p->buf.size());
    *bufpp = p->buf.data();
    *alenpp = &p->len;
    *indpp = &p->ind;
    *rcodepp = nullptr;
    return OCI_CONTINUE;
  }
  // No further callback follows the last piece, so it is still in the buffer after the fetch and
  // has to be added here. For a NULL there was a callback but no data. Call it once per value,
  // since a second call would add the piece again.
  void Finish() {
    if (calls > 0 && ind != OCI_IND_NULL) value.append(buf.data(), len);
  }
};

TEST_F(StandinTest, LongAndClobAreReadWhole) {
  const Api& a = Oci();
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(c.Exec("CREATE TABLE docs (id NUMBER(5), body LONG)"), "");
  ASSERT_EQ(c.Exec("CREATE TABLE notes (id NUMBER(5), body CLOB)"), "");
  std::string long_text;
  // Numbered lines make a lost, doubled or swapped piece visible. The loop stops a little above
  // 20000 bytes, so with 7000 a piece the text takes three.
  for (int i = 0; long_text.size() < 20000; ++i) long_text += "line " + std::to_string(i) + "\n";
  // Two bytes each, four bytes counting two: 3 + 2 code units for "é😀x".
  const std::string clob_text = std::string(5000, 'a') + "é😀x";
  ASSERT_EQ(c.Exec("INSERT INTO docs VALUES (1, :1)", {long_text}), "");
  ASSERT_EQ(c.Exec("INSERT INTO docs (id) VALUES (2)"), "");
  ASSERT_EQ(c.Exec("INSERT INTO notes VALUES (1, :1)", {clob_text}), "");
  auto longs = c.Describe("SELECT body FROM docs");
  ASSERT_EQ(longs.size(), 1u);
  EXPECT_EQ(longs[0].type, SQLT_LNG);
  EXPECT_EQ(longs[0].size, 0);  // a LONG reports no usable size
  EXPECT_EQ(c.Describe("SELECT body FROM notes")[0].type, SQLT_CLOB);

  // LONG through a dynamic define: the callback is called once per piece, and once for NULL.
  Conn::Stmt st;
  c.Prepare("SELECT body FROM docs", &st);
  ASSERT_EQ(c.Check(a.StmtExecute(c.svc_, st.st, c.err_, 0, 0, nullptr, nullptr, OCI_DEFAULT)), "");
  OCIDefine* def = nullptr;
  // No buffer is given, just an upper bound. OCI_DYNAMIC_FETCH says that the memory comes from the
  // callback registered next, so DefineDynamic must follow before the first fetch.
  ASSERT_EQ(c.Check(a.DefineByPos(st.st, &def, c.err_, 1, nullptr, INT32_MAX, SQLT_CHR, nullptr,
                                  nullptr, nullptr, OCI_DYNAMIC_FETCH)),
            "");
  Pieces pieces;
  ASSERT_EQ(c.Check(a.DefineDynamic(def, c.err_, &pieces, Pieces::Next)), "");
  ASSERT_EQ(c.Check(a.StmtFetch2(st.st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)), "");
  pieces.Finish();
  // Rounded up: 20000 + 6999 divided by 7000 gives 3 in whole numbers.
  EXPECT_EQ(pieces.calls, static_cast<int>((long_text.size() + 6999) / 7000));
  EXPECT_EQ(pieces.value, long_text);
  // The object is assigned over and not replaced, because the define keeps its address as the
  // context for the next row.
  pieces = Pieces();
  ASSERT_EQ(c.Check(a.StmtFetch2(st.st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)), "");
  EXPECT_EQ(pieces.ind, OCI_IND_NULL);
  EXPECT_EQ(pieces.calls, 1);

  // CLOB through its locator: the length in UCS-2 code units, reads in characters.
  Conn::Stmt clob;
  c.Prepare("SELECT body FROM notes", &clob);
  OCILobLocator* loc = nullptr;
  // A locator is a descriptor that the caller allocates before the define and frees at the end.
  // Both CLOB queries of this test use the same one.
  ASSERT_EQ(a.DescriptorAlloc(c.env_, reinterpret_cast<void**>(&loc), OCI_DTYPE_LOB, 0, nullptr),
            OCI_SUCCESS);
  sb2 ind = 0;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): OCI takes the pointer's size
  a.DefineByPos(clob.st, &def, c.err_, 1, &loc, sizeof loc, SQLT_CLOB, &ind, nullptr, nullptr,
                OCI_DEFAULT);
  ASSERT_EQ(c.Check(a.StmtExecute(c.svc_, clob.st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT)),
            "");
  ub8 length = 0;
  ASSERT_EQ(c.Check(a.LobGetLength2(c.svc_, c.err_, loc, &length)), "");
  // 5000 letters, one unit each for é and x, and two for the emoji make 5004. In UTF-8 the same
  // text has 5000 + 2 + 4 + 1 = 5007 bytes, so a length counted in bytes would show.
  EXPECT_EQ(length, 5004u);
  std::string read;
  std::vector<char> buf(4000);
  // Offsets start at 1 and count characters: 1, 1001, 2001 and so on, until the read at 5001 gets
  // the tail. With bytes at 0 the amount is taken from chars, and the buffer of 4000 has room for
  // 1000 characters of four bytes.
  for (ub8 offset = 1; offset <= length;) {
    ub8 bytes = 0, chars = 1000;
    ASSERT_EQ(c.Check(a.LobRead2(c.svc_, c.err_, loc, &bytes, &chars, offset, buf.data(),
                                 buf.size(), OCI_ONE_PIECE, nullptr, nullptr, 0, SQLCS_IMPLICIT)),
              "");
    // Without progress the offset would stay where it is and the loop would not end.
    ASSERT_GT(chars, 0u);
    read.append(buf.data(), bytes);
    // Advances by characters while the append above uses bytes. The two differ as soon as the text
    // is not plain ASCII.
    offset += chars;
  }
  EXPECT_EQ(read, clob_text);
  // NULL reaches the indicator.
  ASSERT_EQ(c.Exec("INSERT INTO notes VALUES (2, NULL)"), "");
  Conn::Stmt null_clob;
  c.Prepare("SELECT body FROM notes WHERE id = 2", &null_clob);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): OCI takes the pointer's size
  a.DefineByPos(null_clob.st, &def, c.err_, 1, &loc, sizeof loc, SQLT_CLOB, &ind, nullptr, nullptr,
                OCI_DEFAULT);
  ASSERT_EQ(
      c.Check(a.StmtExecute(c.svc_, null_clob.st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT)),
      "");
  EXPECT_EQ(ind, OCI_IND_NULL);
  a.DescriptorFree(loc, OCI_DTYPE_LOB);
}

TEST_F(StandinTest, DatesAndTimestampsReachTheirDefines) {
  const Api& a = Oci();
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(c.Exec("CREATE TABLE ev (d DATE, t TIMESTAMP(3), z TIMESTAMP WITH TIME ZONE)"), "");
  ASSERT_EQ(
      c.Exec("INSERT INTO ev VALUES (DATE '2024-02-29', TIMESTAMP '2024-05-06 07:08:09.123456',"
             " TIMESTAMP '2024-05-06 07:08:09.5 -03:30')"),
      "");
  // 2024 is a leap year and 2023 is not, so the 29th of February is accepted above and refused
  // here. The next case is a plain string, which does not fit the default date format.
  EXPECT_EQ(c.Exec("INSERT INTO ev (d) VALUES (DATE '2023-02-29')"),
            "ORA-01861: literal does not match format string\n");
  EXPECT_EQ(c.Exec("INSERT INTO ev (d) VALUES ('2024-01-01')"),
            "ORA-01861: literal does not match format string\n");
  auto cols = c.Describe("SELECT d, t, z FROM ev");
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].type, SQLT_DAT);
  EXPECT_EQ(cols[1].type, SQLT_TIMESTAMP);
  EXPECT_EQ(cols[1].scale, 3);
  EXPECT_EQ(cols[2].type, SQLT_TIMESTAMP_TZ);
  // As texts, in the default formats.
  std::string error;
  EXPECT_EQ(c.Texts("SELECT d, t, z FROM ev", &error),
            (std::vector<std::vector<std::string>>{{"29-FEB-24", "06-MAY-24 07.08.09.123000 AM",
                                                    "06-MAY-24 07.08.09.500000 AM -03:30"}}));

  Conn::Stmt st;
  c.Prepare("SELECT d, t, z FROM ev", &st);
  // The date is written into this structure directly, whereas the timestamps go into descriptors
  // that must be allocated before the define. That is why the first define passes the object and
  // the other two the address of a pointer.
  OCIDate date{};
  OCIDateTime *ts = nullptr, *tz = nullptr;
  a.DescriptorAlloc(c.env_, reinterpret_cast<void**>(&ts), OCI_DTYPE_TIMESTAMP, 0, nullptr);
  a.DescriptorAlloc(c.env_, reinterpret_cast<void**>(&tz), OCI_DTYPE_TIMESTAMP_TZ, 0, nullptr);
  OCIDefine* d = nullptr;
  sb2 ind[3] = {};
  a.DefineByPos(st.st, &d, c.err_, 1, &date, sizeof date, SQLT_ODT, &ind[0], nullptr, nullptr,
                OCI_DEFAULT);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): OCI takes the pointer's size
  a.DefineByPos(st.st, &d, c.err_, 2, &ts, sizeof ts, SQLT_TIMESTAMP, &ind[1], nullptr, nullptr,
                OCI_DEFAULT);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): OCI takes the pointer's size
  a.DefineByPos(st.st, &d, c.err_, 3, &tz, sizeof tz, SQLT_TIMESTAMP_TZ, &ind[2], nullptr, nullptr,
                OCI_DEFAULT);
  ASSERT_EQ(c.Check(a.StmtExecute(c.svc_, st.st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT)), "");
  EXPECT_EQ(date.OCIDateYYYY, 2024);
  EXPECT_EQ(date.OCIDateMM, 2);
  EXPECT_EQ(date.OCIDateDD, 29);
  EXPECT_EQ(date.OCIDateTime.OCITimeHH, 0);
  sb2 y = 0;
  ub1 mo = 0, dd = 0, h = 0, mi = 0, sec = 0;
  ub4 fsec = 0;
  ASSERT_EQ(a.DateTimeGetDate(c.env_, c.err_, ts, &y, &mo, &dd), OCI_SUCCESS);
  ASSERT_EQ(a.DateTimeGetTime(c.env_, c.err_, ts, &h, &mi, &sec, &fsec), OCI_SUCCESS);
  EXPECT_EQ(std::vector<int>({y, mo, dd, h, mi, sec}), std::vector<int>({2024, 5, 6, 7, 8, 9}));
  // The fraction is given in nanoseconds: .123 seconds are 123,000,000.
  EXPECT_EQ(fsec, 123000000u);  // cut to the column's three digits
  sb1 tzh = 0, tzm = 0;
  // A plain TIMESTAMP has no zone to report, so the call fails for it and succeeds for the
  // descriptor with a time zone.
  EXPECT_EQ(a.DateTimeGetTimeZoneOffset(c.env_, c.err_, ts, &tzh, &tzm), OCI_ERROR);
  ASSERT_EQ(a.DateTimeGetTimeZoneOffset(c.env_, c.err_, tz, &tzh, &tzm), OCI_SUCCESS);
  EXPECT_EQ(tzh, -3);
  // Hours and minutes both carry the sign, so -03:30 comes back as -3 and -30.
  EXPECT_EQ(tzm, -30);
  a.DescriptorFree(ts, OCI_DTYPE_TIMESTAMP);
  a.DescriptorFree(tz, OCI_DTYPE_TIMESTAMP_TZ);
}

TEST_F(StandinTest, WarningsComeWithSuccess) {
  const Api& a = Oci();
  Update([](json& j) {
    j["users"]["PLAIN"]["grace_days"] = 7;
    j["faults"].push_back(
        {{"match", "PROCEDURE broken"}, {"warning", "ORA-24344: success with compilation error"}});
  });
  Conn c;
  // The password in its grace period logs in, with a warning.
  EXPECT_EQ(c.Open("plain", "Plain_pw1"), "ORA-28002: the password will expire within 7 days\n");
  EXPECT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "");
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  Conn::Stmt st;
  root.Prepare("CREATE OR REPLACE PROCEDURE broken AS BEGIN x; END;", &st);
  // Called directly because the return code matters here: Exec would give the warning's text but
  // not show that it came with a success.
  EXPECT_EQ(a.StmtExecute(root.svc_, st.st, root.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT),
            OCI_SUCCESS_WITH_INFO);
  EXPECT_EQ(root.Error(), "ORA-24344: success with compilation error\n");
  // The log keeps warnings apart from errors: the statement counts as successful and its error
  // stays null.
  EXPECT_EQ(Read()["log"].back()["warning"], "ORA-24344: success with compilation error");
  EXPECT_TRUE(Read()["log"].back()["error"].is_null());
  EXPECT_EQ(root.Exec("CREATE PROCEDURE fine AS BEGIN NULL; END;"), "");
}

TEST_F(StandinTest, SessionRowsShowTagsFromTheNextRoundTrip) {
  const Api& a = Oci();
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  std::string module(60, 'm'), action = "create", info(70, 'i');
  // Attributes of the session handle are kept on the client and travel with the next call to the
  // database. That is why the row has no module until the ping.
  a.AttrSet(c.ses_, OCI_HTYPE_SESSION, module.data(), static_cast<ub4>(module.size()),
            OCI_ATTR_MODULE, c.err_);
  a.AttrSet(c.ses_, OCI_HTYPE_SESSION, action.data(), static_cast<ub4>(action.size()),
            OCI_ATTR_ACTION, c.err_);
  a.AttrSet(c.ses_, OCI_HTYPE_SESSION, info.data(), static_cast<ub4>(info.size()),
            OCI_ATTR_CLIENT_INFO, c.err_);
  ub4 ms = 2500;
  a.AttrSet(c.svc_, OCI_HTYPE_SVCCTX, &ms, 0, OCI_ATTR_CALL_TIMEOUT, c.err_);
  json row = Read()["sessions"][0];
  EXPECT_FALSE(row.contains("module"));  // no round trip yet
  ASSERT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "");
  row = Read()["sessions"][0];
  // 60 letters were set and 48 are kept for the module; for the client info it is 64 out of 70.
  // The action is short enough to arrive whole.
  EXPECT_EQ(row["module"], std::string(48, 'm'));  // cut as the database cuts
  EXPECT_EQ(row["action"], "create");
  EXPECT_EQ(row["client_info"], std::string(64, 'i'));
  EXPECT_EQ(row["call_timeout_ms"], 2500);
}

TEST_F(StandinTest, CommitOnSuccessEndsAForUpdateCursor) {
  const Api& a = Oci();
  Conn c, other;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  ASSERT_EQ(other.Open("root", "Root_pw1"), "");
  ASSERT_EQ(c.Exec("CREATE TABLE t (id NUMBER(5))"), "");
  ASSERT_EQ(c.Exec("INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(c.Check(a.TransCommit(c.svc_, c.err_, OCI_DEFAULT)), "");
  std::string error;
  // The execute commits, which gives up the row locks that the cursor depends on. The execute
  // itself succeeds, and the error comes from the first fetch.
  c.Texts("SELECT id FROM t FOR UPDATE", &error, OCI_COMMIT_ON_SUCCESS);
  EXPECT_EQ(error, "ORA-01002: fetch out of sequence\n");
  // In the default mode the same query can be read to its end, and its locks outlast the cursor:
  // the other session is refused until the commit below.
  auto rows = c.Texts("SELECT id FROM t FOR UPDATE", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(rows.size(), 1u);
  // The rows stay locked until the transaction ends.
  EXPECT_EQ(other.Exec("DELETE FROM t"),
            "ORA-00054: resource busy and acquire with NOWAIT specified or timeout expired\n");
  ASSERT_EQ(c.Check(a.TransCommit(c.svc_, c.err_, OCI_DEFAULT)), "");
  EXPECT_EQ(other.Exec("DELETE FROM t"), "");
}

TEST_F(StandinTest, FaultsMayEndTheSessionOrTheLink) {
  Update([](json& j) {
    j["faults"].push_back({{"match", "kill me"},
                           {"error", "ORA-00028: your session has been killed"},
                           {"ends", "session"}});
    j["faults"].push_back(
        {{"match", "cut me"}, {"error", "ORA-03135: connection lost contact"}, {"ends", "link"}});
  });
  const Api& a = Oci();
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  // The fault looks at the whole text of a statement, comments included, so a marker can be put
  // behind a harmless block.
  EXPECT_EQ(c.Exec("BEGIN NULL; END; -- kill me"), "ORA-00028: your session has been killed\n");
  // The two endings differ in what the following call hears: with the session gone but the link
  // alive it is ORA-01012, with the link gone ORA-03114. In both cases the session row is removed.
  EXPECT_EQ(c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)), "ORA-01012: not logged on\n");
  Conn d;
  ASSERT_EQ(d.Open("root", "Root_pw1"), "");
  EXPECT_EQ(d.Exec("BEGIN NULL; END; -- cut me"), "ORA-03135: connection lost contact\n");
  EXPECT_EQ(d.Check(a.Ping(d.svc_, d.err_, OCI_DEFAULT)), "ORA-03114: not connected to ORACLE\n");
  EXPECT_TRUE(Read()["sessions"].empty());
}

}  // namespace
