// Drives the stand-in through the OCI functions resolved with dlopen/dlsym, as the driver does,
// and checks the state file it leaves.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oci/oci_api.h"

namespace {

using namespace oci;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;

struct Api {
  void* lib = nullptr;
  OCIEnvNlsCreate_fn EnvNlsCreate;
  OCIHandleAlloc_fn HandleAlloc;
  OCIHandleFree_fn HandleFree;
  OCIAttrSet_fn AttrSet;
  OCIAttrGet_fn AttrGet;
  OCIParamGet_fn ParamGet;
  OCIDescriptorFree_fn DescriptorFree;
  OCIErrorGet_fn ErrorGet;
  OCIServerAttach_fn ServerAttach;
  OCIServerDetach_fn ServerDetach;
  OCISessionBegin_fn SessionBegin;
  OCISessionEnd_fn SessionEnd;
  OCIStmtPrepare2_fn StmtPrepare2;
  OCIStmtRelease_fn StmtRelease;
  OCIStmtExecute_fn StmtExecute;
  OCIStmtFetch2_fn StmtFetch2;
  OCIBindByPos_fn BindByPos;
  OCIDefineByPos_fn DefineByPos;
  OCITransStart_fn TransStart;
  OCITransCommit_fn TransCommit;
  OCITransRollback_fn TransRollback;
  OCIPing_fn Ping;
  OCIBreak_fn Break;
  OCIServerVersion_fn ServerVersion;
  int (*OpenHandles)(unsigned);
  int (*WaitingCalls)();
};

template <class T>
void Sym(void* lib, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(lib, name));
  ASSERT_NE(*out, nullptr) << name;
}

const Api& Oci() {
  static Api api = [] {
    Api a;
    const char* dir = std::getenv("TDP_STANDIN_DIR");
    std::string path = dir ? std::string(dir) + "/lib/libclntsh.so.12.1" : "libclntsh.so.12.1";
    a.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.lib) return a;
    Sym(a.lib, "OCIEnvNlsCreate", &a.EnvNlsCreate);
    Sym(a.lib, "OCIHandleAlloc", &a.HandleAlloc);
    Sym(a.lib, "OCIHandleFree", &a.HandleFree);
    Sym(a.lib, "OCIAttrSet", &a.AttrSet);
    Sym(a.lib, "OCIAttrGet", &a.AttrGet);
    Sym(a.lib, "OCIParamGet", &a.ParamGet);
    Sym(a.lib, "OCIDescriptorFree", &a.DescriptorFree);
    Sym(a.lib, "OCIErrorGet", &a.ErrorGet);
    Sym(a.lib, "OCIServerAttach", &a.ServerAttach);
    Sym(a.lib, "OCIServerDetach", &a.ServerDetach);
    Sym(a.lib, "OCISessionBegin", &a.SessionBegin);
    Sym(a.lib, "OCISessionEnd", &a.SessionEnd);
    Sym(a.lib, "OCIStmtPrepare2", &a.StmtPrepare2);
    Sym(a.lib, "OCIStmtRelease", &a.StmtRelease);
    Sym(a.lib, "OCIStmtExecute", &a.StmtExecute);
    Sym(a.lib, "OCIStmtFetch2", &a.StmtFetch2);
    Sym(a.lib, "OCIBindByPos", &a.BindByPos);
    Sym(a.lib, "OCIDefineByPos", &a.DefineByPos);
    Sym(a.lib, "OCITransStart", &a.TransStart);
    Sym(a.lib, "OCITransCommit", &a.TransCommit);
    Sym(a.lib, "OCITransRollback", &a.TransRollback);
    Sym(a.lib, "OCIPing", &a.Ping);
    Sym(a.lib, "OCIBreak", &a.Break);
    Sym(a.lib, "OCIServerVersion", &a.ServerVersion);
    Sym(a.lib, "standin_open_handles", &a.OpenHandles);
    Sym(a.lib, "standin_waiting_calls", &a.WaitingCalls);
    return a;
  }();
  return api;
}

// One connection made the way the driver makes it.
class Conn {
 public:
  Conn() {
    const Api& a = Oci();
    a.EnvNlsCreate(&env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 873, 873);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&err_), OCI_HTYPE_ERROR, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&srv_), OCI_HTYPE_SERVER, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&svc_), OCI_HTYPE_SVCCTX, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&ses_), OCI_HTYPE_SESSION, 0, nullptr);
  }
  ~Conn() {
    Close();
    Oci().HandleFree(env_, OCI_HTYPE_ENV);
  }

  // "" on success, else the error text.
  std::string Open(const std::string& user, const std::string& pw,
                   const std::string& connect = "db", ub4 mode = OCI_DEFAULT, bool ext = false) {
    const Api& a = Oci();
    if (!attached_) {
      if (a.ServerAttach(srv_, err_, reinterpret_cast<const OraText*>(connect.data()),
                         static_cast<sb4>(connect.size()), OCI_DEFAULT) != OCI_SUCCESS)
        return Error();
      attached_ = true;
      a.AttrSet(svc_, OCI_HTYPE_SVCCTX, srv_, 0, OCI_ATTR_SERVER, err_);
    }
    if (!ext) {
      a.AttrSet(ses_, OCI_HTYPE_SESSION, const_cast<char*>(user.data()),
                static_cast<ub4>(user.size()), OCI_ATTR_USERNAME, err_);
      a.AttrSet(ses_, OCI_HTYPE_SESSION, const_cast<char*>(pw.data()), static_cast<ub4>(pw.size()),
                OCI_ATTR_PASSWORD, err_);
    }
    a.AttrSet(svc_, OCI_HTYPE_SVCCTX, ses_, 0, OCI_ATTR_SESSION, err_);
    if (a.SessionBegin(svc_, err_, ses_, ext ? OCI_CRED_EXT : OCI_CRED_RDBMS, mode) != OCI_SUCCESS)
      return Error();
    begun_ = true;
    return "";
  }

  void Close() {
    const Api& a = Oci();
    if (begun_) a.SessionEnd(svc_, err_, ses_, OCI_DEFAULT);
    begun_ = false;
    if (attached_) a.ServerDetach(srv_, err_, OCI_DEFAULT);
    attached_ = false;
  }

  std::string Error() {
    char buf[3072] = {};
    sb4 code = 0;
    if (Oci().ErrorGet(err_, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                       OCI_HTYPE_ERROR) != OCI_SUCCESS)
      return "(no error)";
    return buf;
  }
  std::string Check(sword rc) { return rc == OCI_SUCCESS ? "" : Error(); }

  // Prepares, binds texts by position, executes with the given iteration count, releases.
  std::string Exec(const std::string& sql, const std::vector<std::string>& binds = {},
                   ub4 iters = 1) {
    const Api& a = Oci();
    OCIStmt* st = nullptr;
    sword rc =
        a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                       static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (rc != OCI_SUCCESS) return Error();
    for (size_t i = 0; i < binds.size(); ++i) {
      OCIBind* b = nullptr;
      a.BindByPos(st, &b, err_, static_cast<ub4>(i + 1), const_cast<char*>(binds[i].data()),
                  static_cast<sb4>(binds[i].size()), SQLT_CHR, nullptr, nullptr, nullptr, 0,
                  nullptr, OCI_DEFAULT);
    }
    std::string out = Check(a.StmtExecute(svc_, st, err_, iters, 0, nullptr, nullptr, OCI_DEFAULT));
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return out;
  }

  struct Row {
    std::int64_t sid = 0, serial = 0;
    std::string name;
    bool name_null = false;
  };
  // SELECT of (integer, integer, nullable text) with one bound text, or none.
  std::vector<Row> Query3(const std::string& sql, const char* bind, std::string* error) {
    const Api& a = Oci();
    std::vector<Row> rows;
    OCIStmt* st = nullptr;
    *error = Check(a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                                  static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX,
                                  OCI_DEFAULT));
    if (!error->empty()) return rows;
    OCIBind* b = nullptr;
    if (bind)
      a.BindByPos(st, &b, err_, 1, const_cast<char*>(bind), static_cast<sb4>(std::strlen(bind) + 1),
                  SQLT_STR, nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
    *error = Check(a.StmtExecute(svc_, st, err_, 0, 0, nullptr, nullptr, OCI_DEFAULT));
    if (error->empty()) {
      std::int64_t sid = 0, serial = 0;
      char name[129 * 4];
      sb2 i1 = 0, i2 = 0, i3 = 0;
      ub2 l3 = 0;
      OCIDefine *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
      a.DefineByPos(st, &d1, err_, 1, &sid, sizeof sid, SQLT_INT, &i1, nullptr, nullptr,
                    OCI_DEFAULT);
      a.DefineByPos(st, &d2, err_, 2, &serial, sizeof serial, SQLT_INT, &i2, nullptr, nullptr,
                    OCI_DEFAULT);
      a.DefineByPos(st, &d3, err_, 3, name, sizeof name, SQLT_STR, &i3, &l3, nullptr, OCI_DEFAULT);
      sword rc;
      while ((rc = a.StmtFetch2(st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)) == OCI_SUCCESS)
        rows.push_back(
            {sid, serial, i3 == OCI_IND_NULL ? "" : std::string(name, l3), i3 == OCI_IND_NULL});
      if (rc != OCI_NO_DATA) *error = Error();
    }
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return rows;
  }

  OCIEnv* env_ = nullptr;
  OCIError* err_ = nullptr;
  OCIServer* srv_ = nullptr;
  OCISvcCtx* svc_ = nullptr;
  OCISession* ses_ = nullptr;
  bool attached_ = false;
  bool begun_ = false;
};

const char kSessionLookup[] =
    "SELECT sid, serial#, username FROM v$session WHERE username = UPPER(:1)";

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Oci().lib, nullptr) << dlerror();
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin_test_XXXXXX";
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
    Write({{"users",
            {{"ROOT", {{"password", "Root_pw1"}, {"privileges", {"DBA", "CREATE SESSION"}}}},
             {"PLAIN", {{"password", "Plain_pw1"}, {"privileges", {"CREATE SESSION"}}}},
             {"NOLOGIN", {{"password", "x"}, {"privileges", json::array()}}}}},
           {"sessions", json::array()},
           {"log", json::array()},
           {"faults", json::array()},
           {"latency_ms", 0},
           {"connect", {"db"}}});
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORACLE_STANDIN_STATE");
    unlink(path_.c_str());
  }
  json Read() {
    std::ifstream in(path_);
    return json::parse(in);
  }
  void Write(const json& j) {
    std::ofstream out(path_, std::ios::trunc);
    out << j.dump(2);
  }
  void Update(const std::function<void(json&)>& f) {
    json j = Read();
    f(j);
    Write(j);
  }
  std::string path_;
};

TEST_F(StandinTest, LoginsAreCheckedAgainstUsers) {
  Update([](json& j) {
    j["users"]["lower"] = {{"password", "Quoted1"}, {"privileges", {"CONNECT"}}};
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
  EXPECT_EQ(root.Exec("CREATE USER connect IDENTIFIED BY x"),
            "ORA-01920: user name 'CONNECT' conflicts with another user or role name\n");
  EXPECT_EQ(root.Exec("DROP USER bob"), "ORA-01918: user 'BOB' does not exist\n");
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
  ASSERT_EQ(sqls.size(), 15u);
  EXPECT_EQ(sqls[10], kSessionLookup);
  EXPECT_TRUE(doc["log"][0]["error"].is_null());
  EXPECT_EQ(doc["log"][4]["error"],
            "ORA-01920: user name 'V_ALICE' conflicts with another user or role name");
}

TEST_F(StandinTest, KillSessionErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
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
    j["sessions"].push_back({{"sid", 50}, {"serial", 7}, {"username", "PLAIN"}});
    j["sessions"].push_back({{"sid", 60}, {"serial", 8}, {"username", nullptr}});
  });
  std::string err;
  auto rows = root.Query3("SELECT sid, serial#, username FROM v$session", nullptr, &err);
  ASSERT_EQ(err, "");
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
    j["kill_linger_ms"] = 600000;
    j["users"]["V_ALICE"] = {{"password", "A1a_pw"}, {"privileges", {"CREATE SESSION"}}};
  });
  Conn root, alice;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(alice.Open("v_alice", "A1a_pw"), "");
  const char* status = "SELECT sid, serial#, status FROM v$session WHERE username = UPPER(:1)";
  std::string err;
  auto rows = root.Query3(status, "v_alice", &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "ACTIVE");
  const std::string kill = "ALTER SYSTEM KILL SESSION '" + std::to_string(rows[0].sid) + "," +
                           std::to_string(rows[0].serial) + "' IMMEDIATE";
  EXPECT_EQ(root.Exec(kill), "");
  rows = root.Query3(status, "v_alice", &err);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "KILLED");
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
  EXPECT_EQ(root.Exec("DROP USER v_alice"),
            "ORA-01940: cannot drop a user that is currently connected\n");
  Update([](json& j) {
    for (json& r : j["sessions"])
      if (r.contains("killed_at_ms")) r["killed_at_ms"] = r["killed_at_ms"].get<int64_t>() - 600000;
  });
  EXPECT_EQ(root.Exec("DROP USER v_alice"), "");
}

TEST_F(StandinTest, KillOutcomesOfSeededSessions) {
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
    Update([&](json& j) {
      j["kill_linger_ms"] = c.linger_ms;
      json row = {{"sid", 70}, {"serial", 9}, {"username", "PLAIN"}};
      row.update(c.row);
      j["sessions"] = json::array({row});
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    std::string err;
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

// Sessions on two instances: v$session shows the reader's own, gv$session all; a kill without
// an instance reaches only the killer's instance.
TEST_F(StandinTest, SessionsOnSeveralInstances) {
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
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + "' IMMEDIATE"),
            "ORA-00030: User session ID does not exist.\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@1' IMMEDIATE"),
            "ORA-00030: User session ID does not exist.\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@2' IMMEDIATE"), "");
  EXPECT_EQ(remote.Check(Oci().Ping(remote.svc_, remote.err_, OCI_DEFAULT)),
            "ORA-00028: your session has been killed\n");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '" + id + ",@0' IMMEDIATE"),
            "ORA-00026: missing or invalid session ID\n");
}

TEST_F(StandinTest, AccountLockAndRevocationErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("ALTER USER plain ACCOUNT LOCK"), "");
  {
    Conn plain;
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
  Update([](json& j) { j["tables"]["T"]["owner"] = "PLAIN"; });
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
  const std::vector<Case> cases = {
      {"CREATE USER x IDENTIFIED BY y", denied},
      {"DROP USER other", denied},
      {"ALTER USER other IDENTIFIED BY z", denied},
      {"ALTER SYSTEM KILL SESSION '1,1' IMMEDIATE", denied},
      {"GRANT DBA TO plain", denied},
      {"ALTER USER plain IDENTIFIED BY \"Own_new1\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(plain.Exec(c.sql), c.error);
  }
  std::string err;
  plain.Query3(kSessionLookup, "plain", &err);
  EXPECT_EQ(err, denied);
  EXPECT_EQ(Read()["users"]["PLAIN"]["password"], "Own_new1");
  EXPECT_FALSE(Read()["users"].contains("X"));
}

// The 12c strong verify function's counts: creations and changes that fail them are refused
// and change nothing; an account without ALTER USER changing its own password must REPLACE the
// current one.
TEST_F(StandinTest, PasswordVerifyFunction) {
  Update([](json& j) {
    j["password_verify"] = {{"min_length", 9},
                            {"min_upper", 2},
                            {"min_lower", 2},
                            {"min_digits", 2},
                            {"min_special", 2}};
    j["users"]["ROTATOR"] = {{"password", "Old_pw1"},
                             {"privileges", {"CREATE SESSION", "CREATE USER"}}};
  });
  const std::string failed = "ORA-28003: password verification for the specified password failed\n";
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    std::string password, error;
  };
  const std::vector<Case> creations = {
      {"A1a_bcdefghijklmnop", failed},  // one digit, one special: today's shape
      {"AB12cd#$", failed},             // 8 characters
      {"Ab12cd#$e", failed},            // one upper-case letter
      {"AB12cD#$E", failed},            // one lower-case letter
      {"ABa2cd#$e", failed},            // one digit
      {"AB12cd#xe", failed},            // one special
      {"AB12cd#$e", ""},
      {"AB12cd !e", ""},  // any other byte is special, a blank too
  };
  for (size_t i = 0; i < creations.size(); ++i) {
    SCOPED_TRACE(creations[i].password);
    const std::string name = "u" + std::to_string(i);
    EXPECT_EQ(root.Exec("CREATE USER " + name + " IDENTIFIED BY \"" + creations[i].password + "\""),
              creations[i].error);
    EXPECT_EQ(Read()["users"].contains("U" + std::to_string(i)), creations[i].error.empty());
  }
  // ALTER USER with the privilege: verified, no REPLACE needed, also for one's own password.
  EXPECT_EQ(root.Exec("ALTER USER u6 IDENTIFIED BY \"weak\""), failed);
  EXPECT_EQ(Read()["users"]["U6"]["password"], "AB12cd#$e");
  EXPECT_EQ(root.Exec("ALTER USER root IDENTIFIED BY \"RO12ot#$x\""), "");

  Conn rotator;
  ASSERT_EQ(rotator.Open("rotator", "Old_pw1"), "");
  const std::vector<Case> own = {
      {"ALTER USER rotator IDENTIFIED BY \"NE12wp#$x\"", "ORA-28221: REPLACE not specified\n"},
      {"ALTER USER rotator IDENTIFIED BY \"NE12wp#$x\" REPLACE \"old_pw1\"",
       "ORA-28008: invalid old password\n"},
      {"ALTER USER rotator IDENTIFIED BY \"weak\" REPLACE Old_pw1", failed},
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

// Names: 30 bytes, or 128 with long identifiers; passwords are not names.
TEST_F(StandinTest, IdentifierLimits) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string too_long = "ORA-00972: identifier is too long\n";
  const std::string n30(30, 'a'), n31(31, 'b'), n128(128, 'c'), n129(129, 'd');
  const std::string pw40 = "P" + std::string(39, 'w');
  EXPECT_EQ(root.Exec("CREATE USER " + n30 + " IDENTIFIED BY " + pw40), "");
  EXPECT_EQ(root.Exec("CREATE USER " + n31 + " IDENTIFIED BY x"), too_long);
  EXPECT_EQ(root.Exec("CREATE USER \"" + n31 + "\" IDENTIFIED BY x"), too_long);
  EXPECT_EQ(root.Exec("GRANT CONNECT TO " + n31), too_long);
  EXPECT_EQ(root.Exec("ALTER USER " + n30 + " IDENTIFIED BY " + pw40 + " REPLACE " + pw40), "");
  EXPECT_EQ(root.Exec("CREATE USER " + n128 + " IDENTIFIED BY x"), too_long);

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

TEST_F(StandinTest, StatementErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    std::string sql;
    std::vector<std::string> binds;
    std::string error;
  };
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
    EXPECT_EQ(root.Exec(c.sql, c.binds, c.sql.rfind("SELECT", 0) == 0 ? 0 : 1), c.error);
  }
  std::string err;
  root.Query3(kSessionLookup, nullptr, &err);
  EXPECT_EQ(err, "ORA-01008: not all variables bound\n");
  json log = Read()["log"];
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
  sb4 code = 0;
  char buf[64];
  Oci().ErrorGet(root.err_, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                 OCI_HTYPE_ERROR);
  EXPECT_EQ(code, 1031);
  json doc = Read();
  EXPECT_TRUE(doc["users"]["U1"]["privileges"].empty());
  EXPECT_EQ(doc["log"][1]["error"], "ORA-01031: insufficient privileges");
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
  EXPECT_EQ(a.HandleFree(st, OCI_HTYPE_STMT), OCI_ERROR);
  EXPECT_EQ(a.OpenHandles(OCI_HTYPE_STMT), 1);
  EXPECT_EQ(a.StmtFetch2(st, c.err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_ERROR);
  EXPECT_THAT(c.Error(), HasSubstr("ORA-24338"));
  // A query executed once needs its defines first.
  EXPECT_EQ(a.StmtExecute(c.svc_, st, c.err_, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  EXPECT_THAT(c.Error(), HasSubstr("ORA-24374"));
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
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), nlen), "SID");
  EXPECT_EQ(a.DescriptorFree(param, OCI_DTYPE_PARAM), OCI_SUCCESS);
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
  ASSERT_EQ(a.StmtPrepare2(c.svc_, &leaked, c.err_, reinterpret_cast<const OraText*>("COMMIT"), 6,
                           nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT),
            OCI_SUCCESS);
  c.Close();
  json leaks = Read()["leaks"];
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0]["sql"], "COMMIT");
  EXPECT_EQ(a.StmtRelease(leaked, c.err_, nullptr, 0, OCI_DEFAULT), OCI_SUCCESS);
}

TEST_F(StandinTest, FetchesIntegersAndTextsStrictly) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  const Api& a = Oci();
  const std::string sql = "SELECT 'abcdef', 5, USER FROM dual";
  OCIStmt* st = nullptr;
  a.StmtPrepare2(c.svc_, &st, c.err_, reinterpret_cast<const OraText*>(sql.data()),
                 static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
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
  Update([](json& j) { j["latency_ms"] = 600000; });
  const Api& a = Oci();
  std::string result;
  std::thread pinger([&] { result = c.Check(a.Ping(c.svc_, c.err_, OCI_DEFAULT)); });
  while (a.WaitingCalls() == 0) std::this_thread::yield();
  OCIError* err2 = nullptr;
  a.HandleAlloc(c.env_, reinterpret_cast<void**>(&err2), OCI_HTYPE_ERROR, 0, nullptr);
  EXPECT_EQ(a.Break(c.svc_, err2), OCI_SUCCESS);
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
    released = true;
    flock(fd, LOCK_UN);
  });
  std::vector<std::string> results(kConns);
  std::vector<std::thread> pingers;
  for (int i = 0; i < kConns; ++i) {
    pingers.emplace_back([&, i] {
      results[i] = conns[i]->Check(a.Ping(conns[i]->svc_, conns[i]->err_, OCI_DEFAULT));
    });
  }
  while (a.WaitingCalls() < kConns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  const std::string relative = side.substr(side.rfind('/') + 1);
  Update([&](json& j) {
    j["log"] = json::array({{{"user", "ROOT"}, {"sql", "earlier"}, {"error", nullptr}}});
    j["log_file"] = relative;  // beside the state file
  });
  {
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
  unlink(side.c_str());
  std::vector<std::string> calls;
  std::vector<std::string> statements;
  for (const json& l : lines) {
    if (l.contains("call")) calls.push_back(l["call"]);
    if (l.contains("sql")) {
      EXPECT_EQ(l["user"], "ROOT");
      statements.push_back(l["sql"].get<std::string>() +
                           (l["error"].is_null() ? "" : " -> " + l["error"].get<std::string>()));
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"OCIServerAttach", "OCISessionBegin", "OCITransStart",
                                             "OCIStmtExecute", "OCIStmtExecute", "OCITransCommit",
                                             "OCIPing", "OCISessionEnd"}));
  EXPECT_EQ(statements,
            (std::vector<std::string>{"CREATE USER side IDENTIFIED BY p",
                                      "FROBNICATE -> ORA-00900: invalid SQL statement"}));
}

TEST_F(StandinTest, ClosedListenerBreaksTheLink) {
  Conn c;
  ASSERT_EQ(c.Open("root", "Root_pw1"), "");
  Update([](json& j) { j["connect"] = json::array(); });
  EXPECT_EQ(c.Check(Oci().Ping(c.svc_, c.err_, OCI_DEFAULT)),
            "ORA-03113: end-of-file on communication channel\n");
  EXPECT_EQ(c.Check(Oci().Ping(c.svc_, c.err_, OCI_DEFAULT)),
            "ORA-03114: not connected to ORACLE\n");
  EXPECT_TRUE(Read()["sessions"].empty());
}

TEST_F(StandinTest, ProcessesShareTheStateFile) {
  constexpr int kProcs = 3, kUsers = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      {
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
  EXPECT_EQ(doc["log"].size(), static_cast<size_t>(kProcs * kUsers));
  EXPECT_EQ(doc["users"].size(), static_cast<size_t>(3 + kProcs * kUsers));
  EXPECT_TRUE(doc["sessions"].empty());
}

TEST_F(StandinTest, ToolSeedsAndShowsTheFile) {
  const char* dir = std::getenv("TDP_STANDIN_DIR");
  ASSERT_NE(dir, nullptr);
  std::string tool = std::string(dir) + "/bin/oracle-standin";
  unlink(path_.c_str());
  std::string cmd =
      tool + " init " + path_ + " --root sys_admin 'Pw_1' --connect db --connect '' --external ops";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json doc = Read();
  EXPECT_EQ(doc["users"]["SYS_ADMIN"]["password"], "Pw_1");
  EXPECT_EQ(doc["connect"], json({"db", ""}));
  EXPECT_EQ(doc["external_user"], "OPS");
  ASSERT_EQ(std::system((tool + " set " + path_ + " latency_ms 5").c_str()), 0);
  EXPECT_EQ(Read()["latency_ms"], 5);
  Conn c;
  EXPECT_EQ(c.Open("", "", "", OCI_DEFAULT, true), "");
  EXPECT_EQ(Read()["sessions"][0]["username"], "OPS");
}

}  // namespace
