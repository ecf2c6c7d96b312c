// The stand-in's model of who may do and see what: privileges and roles (direct, through roles,
// WITH ADMIN OPTION), roles made with CREATE ROLE, grants on the session views, the dictionary
// views that show them; containers of a CDB; the database role of a standby. Driven through the
// OCI functions of the library, as the driver drives it, against a state file per test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "oci/oci_api.h"
#include "tests/standin/testing/client_api.h"
#include "tests/standin/testing/conn.h"

namespace {

using namespace oci;  // NOLINT
using nlohmann::json;

using standin::testing::Api;
using standin::testing::Oci;

// Error texts are compared by their first line.
class Conn : public standin::testing::Conn {
 public:
  // The expected texts below hold the first ORA- line alone, so a message stacked over several
  // lines still matches on its first.
  Conn() : standin::testing::Conn(kFirstLine) {}
};

// Builds one user entry as the state file stores it. `privileges` mixes system privileges and role
// names in one list; `admin` names those held WITH ADMIN OPTION, so a name there also has to stand
// in `privileges`, as in User(pw, {"CREATE SESSION", "CREATE USER"}, {"CREATE USER"}).
json User(const std::string& pw, std::vector<std::string> privileges,
          const std::vector<std::string>& admin = {}) {
  json u = {{"password", pw}, {"privileges", privileges}};
  // The key is left out rather than stored empty, because StandbyRefusesChanges compares a whole
  // stored entry with the result of this function.
  if (!admin.empty()) u["admin"] = admin;
  return u;
}

// Gives each test its own state file, named to the library through ORACLE_STANDIN_STATE. Tests
// change the database behind the sessions' backs with Update and look at what statements stored
// with Read. Sessions that are already open pick up such changes at their next statement, which
// several tests rely on when they keep one connection across an Update.
class AccessTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, while TearDown still runs. The file
  // gets its content before the environment variable points at it, so the library can't find an
  // empty document there.
  void SetUp() override {
    // Checked first because nothing else can work without the loaded library; dlerror gives the
    // loader's reason in the failure message.
    ASSERT_NE(Oci().lib, nullptr) << dlerror();
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin_access_XXXXXX";
    // mkstemp replaces the X's in place, so it needs the string's writable buffer, and path_ holds
    // the real name afterwards. It also creates the file, which reserves the name; the descriptor
    // itself isn't needed.
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The two accounts most tests start from: ROOT can do what the DBA role allows, PLAIN can only
    // log on. A test that needs other users adds them with Update.
    Write({{"users",
            {{"ROOT", User("Root_pw1", {"DBA", "CREATE SESSION"})},
             {"PLAIN", User("Plain_pw1", {"CREATE SESSION"})}}},
           {"connect", {"db"}}});
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORACLE_STANDIN_STATE");
    unlink(path_.c_str());
  }
  // Returns a snapshot: statements run later don't show in it, so a test calls this again after
  // each change it wants to see. Malformed content makes json::parse throw, which fails the test.
  json Read() {
    std::ifstream in(path_);
    return json::parse(in);
  }
  // Writes a neighbour file and renames it over the state file, so a reader finds either the old
  // document or the new one, whole. The unnamed ofstream is destroyed at the end of its statement,
  // which flushes and closes it before the rename; with a named stream the rename could come
  // before the last bytes are written.
  void Write(const json& j) {
    std::string tmp = path_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << j.dump(2);
    std::rename(tmp.c_str(), path_.c_str());
  }
  // Reads the document, lets `f` change it and writes all of it back, so entries `f` doesn't
  // touch, such as the open sessions, are kept. No lock spans the two steps; call it between
  // statements, not while one is running.
  void Update(const std::function<void(json&)>& f) {
    json j = Read();
    f(j);
    Write(j);
  }
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Privileges and roles

// Who may grant and revoke what: a system privilege needs it WITH ADMIN OPTION or GRANT ANY
// PRIVILEGE; a role needs it WITH ADMIN OPTION or GRANT ANY ROLE (GRANT ANY PRIVILEGE is not
// enough); an object grant on a session view needs GRANT ANY OBJECT PRIVILEGE and is refused on
// the public synonyms.
TEST_F(AccessTest, WhoMayGrantAndRevoke) {
  Update([](json& j) {
    j["users"]["ANYPRIV"] = User("Any_pw1", {"CREATE SESSION", "GRANT ANY PRIVILEGE"});
    j["users"]["ANYROLE"] = User("Any_pw1", {"CREATE SESSION", "GRANT ANY ROLE"});
    // ADMINS holds one system privilege and one role WITH ADMIN OPTION, so the cases can show that
    // the option covers just those two names and neither DBA nor ALTER USER.
    j["users"]["ADMINS"] =
        User("Adm_pw1", {"CREATE SESSION", "CREATE USER", "CONNECT"}, {"CREATE USER", "CONNECT"});
    j["users"]["ANYOBJ"] = User("Obj_pw1", {"CREATE SESSION", "GRANT ANY OBJECT PRIVILEGE"});
    j["users"]["TARGET"] = User("Tgt_pw1", {"CREATE SESSION", "CONNECT", "CREATE USER"});
  });
  const std::string no_admin_connect = "ORA-01932: ADMIN option not granted for role 'CONNECT'";
  const std::string denied = "ORA-01031: insufficient privileges";
  struct Case {
    const char* who;
    std::string sql, error;
  };
  // The cases share one state file and their order matters. TARGET starts with CONNECT and CREATE
  // USER; ANYPRIV revokes CREATE USER, ANYROLE revokes CONNECT, then ADMINS grants both again and
  // revokes CONNECT. Each successful REVOKE needs the grant that an earlier case left. The last
  // two cases are the same statement: the first removes the V_$SESSION grant, so the second finds
  // nothing to revoke.
  const std::vector<Case> cases = {
      {"ANYPRIV", "GRANT CREATE USER TO target", ""},
      {"ANYPRIV", "GRANT CONNECT TO target", no_admin_connect},
      {"ANYPRIV", "REVOKE CONNECT FROM target", no_admin_connect},
      {"ANYPRIV", "REVOKE CREATE USER FROM target", ""},
      {"ANYROLE", "GRANT CONNECT TO target", ""},
      {"ANYROLE", "REVOKE CONNECT FROM target", ""},
      {"ANYROLE", "GRANT CREATE USER TO target", denied},
      {"ADMINS", "GRANT CREATE USER TO target", ""},
      {"ADMINS", "GRANT CONNECT TO target", ""},
      {"ADMINS", "REVOKE CONNECT FROM target", ""},
      {"ADMINS", "GRANT DBA TO target", "ORA-01932: ADMIN option not granted for role 'DBA'"},
      {"ADMINS", "GRANT ALTER USER TO target", denied},
      {"PLAIN", "GRANT SELECT ON SYS.GV_$SESSION TO target", denied},
      {"ANYPRIV", "GRANT SELECT ON SYS.GV_$SESSION TO target", denied},
      {"ANYOBJ", "GRANT SELECT ON SYS.GV_$SESSION TO target", ""},
      {"ROOT", "GRANT SELECT ON SYS.V_$SESSION TO target", ""},
      {"ROOT", "GRANT SELECT ON gv$session TO target",
       "ORA-02030: can only select from fixed tables/views"},
      {"ROOT", "GRANT SELECT ON SYS.V$SESSION TO target",
       "ORA-02030: can only select from fixed tables/views"},
      {"ROOT", "GRANT SELECT ON SYS.NOSUCH TO target", "ORA-00942: table or view does not exist"},
      {"PLAIN", "REVOKE SELECT ON SYS.V_$SESSION FROM target",
       "ORA-01927: cannot REVOKE privileges you did not grant"},
      {"ANYOBJ", "REVOKE SELECT ON SYS.V_$SESSION FROM target", ""},
      {"ANYOBJ", "REVOKE SELECT ON SYS.V_$SESSION FROM target",
       "ORA-01927: cannot REVOKE privileges you did not grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ": " + c.sql);
    Conn conn;
    // Takes the password from the state, so the table needs no column for it. `who` must be
    // spelled exactly like the key in "users", in upper case, because JSON lookup minds case.
    json users = Read()["users"];
    ASSERT_EQ(conn.Open(c.who, users[c.who]["password"].get<std::string>()), "");
    EXPECT_EQ(conn.Exec(c.sql), c.error);
  }
  json target = Read()["users"]["TARGET"];
  // The first case grants CREATE USER although TARGET already holds it, and one REVOKE still takes
  // it away. After the whole run CREATE USER is back through ADMINS and CONNECT is gone.
  EXPECT_EQ(target["privileges"], json({"CREATE SESSION", "CREATE USER"}));
  // Of the two object grants made, V_$SESSION was revoked again. The grantor is recorded as SYS,
  // the owner of the view, although ANYOBJ issued the GRANT.
  EXPECT_EQ(target["object_privileges"],
            json::parse(R"([{"privilege":"SELECT","object":"SYS.GV_$SESSION","grantor":"SYS"}])"));
}

// What a session holds, as session_privs and session_roles show it: direct grants, roles and
// the roles granted to them, the predefined roles' privileges; the user_ views list the direct
// grants with their ADMIN OPTION.
TEST_F(AccessTest, PrivilegeViews) {
  Update([](json& j) {
    j["roles"]["APP_ROLE"] = {{"privileges", {"CONNECT", "CREATE USER"}}, {"created_by", "ROOT"}};
    // HOLDER has no CREATE SESSION of its own. It can log on only because APP_ROLE holds CONNECT
    // and CONNECT brings CREATE SESSION, so the Open below already tests two levels of roles.
    j["users"]["HOLDER"] = User("Hold_pw1", {"APP_ROLE", "ALTER USER"}, {"ALTER USER"});
  });
  Conn holder, root;
  ASSERT_EQ(holder.Open("holder", "Hold_pw1"), "");
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(holder.Column("SELECT privilege FROM session_privs"),
            (std::vector<std::string>{"ALTER USER", "CREATE SESSION", "CREATE USER"}));
  EXPECT_EQ(holder.Column("SELECT role FROM session_roles"),
            (std::vector<std::string>{"APP_ROLE", "CONNECT"}));
  std::string err;
  // CREATE USER and CREATE SESSION are absent here, since they reach HOLDER through roles only.
  EXPECT_EQ(holder.Rows("SELECT username, privilege, admin_option FROM user_sys_privs", &err),
            (std::vector<std::vector<std::string>>{{"HOLDER", "ALTER USER", "YES"}}));
  EXPECT_EQ(
      holder.Rows("SELECT granted_role, admin_option, default_role FROM user_role_privs", &err),
      (std::vector<std::vector<std::string>>{{"APP_ROLE", "NO", "YES"}}));
  // DBA: every system privilege the stand-in knows, and the roles granted to DBA.
  std::vector<std::string> dba_privs = root.Column("SELECT privilege FROM session_privs");
  for (const char* p : {"GRANT ANY ROLE", "GRANT ANY PRIVILEGE", "GRANT ANY OBJECT PRIVILEGE",
                        "SELECT ANY DICTIONARY", "CREATE USER", "ALTER SYSTEM"})
    EXPECT_NE(std::find(dba_privs.begin(), dba_privs.end(), p), dba_privs.end()) << p;
  // SYSDBA is an administrative privilege granted on its own and not part of the DBA role, so it
  // must not slip into the list of privileges DBA brings.
  EXPECT_EQ(std::find(dba_privs.begin(), dba_privs.end(), "SYSDBA"), dba_privs.end());
  EXPECT_EQ(root.Column("SELECT role FROM session_roles"),
            (std::vector<std::string>{"DBA", "EXP_FULL_DATABASE", "IMP_FULL_DATABASE",
                                      "SELECT_CATALOG_ROLE"}));
  // dba_role_privs: direct grants only, a role granted to a role under that role's name.
  EXPECT_EQ(
      root.Rows("SELECT grantee, granted_role FROM dba_role_privs WHERE grantee = 'HOLDER'", &err),
      (std::vector<std::vector<std::string>>{{"HOLDER", "APP_ROLE"}}));
  EXPECT_EQ(root.Rows("SELECT grantee, granted_role FROM dba_role_privs WHERE grantee = 'APP_ROLE'",
                      &err),
            (std::vector<std::vector<std::string>>{{"APP_ROLE", "CONNECT"}}));
  EXPECT_EQ(root.Column("SELECT oracle_maintained FROM dba_roles WHERE role = 'APP_ROLE'"),
            std::vector<std::string>{"N"});
  // Column gives back the error text as its single element when the query fails, so a refused read
  // is compared like a row. An empty vector therefore means a query that worked and found nothing.
  EXPECT_EQ(holder.Column("SELECT role FROM dba_roles"),
            std::vector<std::string>{"ORA-00942: table or view does not exist"});
}

// The session views and DBA_ views are there only for a reader that holds a way to read them.
TEST_F(AccessTest, DictionaryViewsNeedAGrant) {
  struct Case {
    const char* name;
    json user;
    bool v, gv, dba;  // may read v$session, gv$session, dba_users
  };
  // Two things are easy to get wrong here. GRANT ANY PRIVILEGE lets a user hand out rights but
  // read none of these views. A grant on SYS.V_$SESSION opens v$session alone and one on
  // SYS.GV_$SESSION opens gv$session alone: the grant names the underlying view, the query its
  // public synonym.
  const std::vector<Case> cases = {
      {"nothing", User("R_pw1", {"CREATE SESSION"}), false, false, false},
      {"select any dictionary", User("R_pw1", {"CREATE SESSION", "SELECT ANY DICTIONARY"}), true,
       true, true},
      {"select_catalog_role", User("R_pw1", {"CREATE SESSION", "SELECT_CATALOG_ROLE"}), true, true,
       true},
      {"dba", User("R_pw1", {"CREATE SESSION", "DBA"}), true, true, true},
      {"grant any privilege", User("R_pw1", {"CREATE SESSION", "GRANT ANY PRIVILEGE"}), false,
       false, false},
      {"select on gv_$session",
       {{"password", "R_pw1"},
        {"privileges", {"CREATE SESSION"}},
        {"object_privileges", {{{"privilege", "SELECT"}, {"object", "SYS.GV_$SESSION"}}}}},
       false,
       true,
       false},
      {"select on v_$session",
       {{"password", "R_pw1"},
        {"privileges", {"CREATE SESSION"}},
        {"object_privileges", {{{"privilege", "SELECT"}, {"object", "SYS.V_$SESSION"}}}}},
       true,
       false,
       false},
  };
  const std::string missing = "ORA-00942: table or view does not exist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole READER entry, so no right from the case before carries over, and does it
    // before the logon that needs the account.
    Update([&](json& j) { j["users"]["READER"] = c.user; });
    Conn conn;
    ASSERT_EQ(conn.Open("reader", "R_pw1"), "");
    EXPECT_EQ(conn.Exec("SELECT sid FROM v$session"), c.v ? "" : missing);
    EXPECT_EQ(conn.Exec("SELECT sid FROM gv$session"), c.gv ? "" : missing);
    EXPECT_EQ(conn.Exec("SELECT username FROM dba_users"), c.dba ? "" : missing);
  }
}

// A role made with CREATE ROLE: its creator may grant it without GRANT ANY ROLE, others may
// not; its privileges reach the grantee; DROP ROLE takes it from everyone.
TEST_F(AccessTest, CreatedRoles) {
  Update([](json& j) {
    // MAKER has no GRANT ANY ROLE, so whatever it may do with app_role comes from having created
    // it. The ADMIN OPTION on CREATE USER is there for the later grant of that privilege to the
    // role.
    j["users"]["MAKER"] =
        User("Mk_pw1", {"CREATE SESSION", "CREATE ROLE", "CREATE USER"}, {"CREATE USER"});
  });
  Conn maker, plain;
  // Both sessions open before the role exists and stay open to the end, so the test also shows
  // that grants and drops take effect in a running session without a new logon.
  ASSERT_EQ(maker.Open("maker", "Mk_pw1"), "");
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  EXPECT_EQ(plain.Exec("CREATE ROLE nope"), "ORA-01031: insufficient privileges");
  EXPECT_EQ(maker.Exec("CREATE ROLE app_role"), "");
  // Users and roles share one set of names, compared in upper case. The next three statements try
  // each kind of clash: role against role, role against user and user against role.
  EXPECT_EQ(maker.Exec("CREATE ROLE app_role"),
            "ORA-01921: role name 'APP_ROLE' conflicts with another user or role name");
  EXPECT_EQ(maker.Exec("CREATE ROLE plain"),
            "ORA-01921: role name 'PLAIN' conflicts with another user or role name");
  EXPECT_EQ(maker.Exec("CREATE USER app_role IDENTIFIED BY x"),
            "ORA-01920: user name 'APP_ROLE' conflicts with another user or role name");
  EXPECT_EQ(maker.Exec("GRANT CREATE USER TO app_role"), "");
  EXPECT_EQ(maker.Exec("GRANT app_role TO plain"), "");
  EXPECT_EQ(plain.Column("SELECT role FROM session_roles"), std::vector<std::string>{"APP_ROLE"});
  // PLAIN can do this only through app_role. The new user then serves as the grantee below, so
  // that refusal is about the missing ADMIN option and not about an unknown user.
  EXPECT_EQ(plain.Exec("CREATE USER made IDENTIFIED BY x"), "");
  EXPECT_EQ(plain.Exec("GRANT app_role TO made"),
            "ORA-01932: ADMIN option not granted for role 'APP_ROLE'");
  EXPECT_EQ(plain.Exec("DROP ROLE app_role"), "ORA-01031: insufficient privileges");
  // The creator may drop the role without DROP ANY ROLE, while PLAIN, which merely holds it, was
  // refused just above.
  EXPECT_EQ(maker.Exec("DROP ROLE app_role"), "");
  EXPECT_EQ(maker.Exec("DROP ROLE app_role"), "ORA-01919: role 'APP_ROLE' does not exist");
  EXPECT_EQ(plain.Column("SELECT role FROM session_roles"), std::vector<std::string>{});
  // The same kind of statement that worked for PLAIN before the drop: the privilege has gone
  // together with the role that carried it.
  EXPECT_EQ(plain.Exec("CREATE USER other IDENTIFIED BY x"), "ORA-01031: insufficient privileges");
  const json doc = Read();
  EXPECT_FALSE(doc["roles"].contains("APP_ROLE"));
  EXPECT_EQ(doc["users"]["PLAIN"]["privileges"], json({"CREATE SESSION"}));
  // MAKER's right to grant APP_ROLE must not outlive the role, or a later role of the same name
  // would start with an old ADMIN option. Only the CREATE USER entry from the setup is left.
  EXPECT_EQ(doc["users"]["MAKER"]["admin"], json({"CREATE USER"}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Containers

class CdbTest : public AccessTest {
 protected:
  // The base SetUp runs first because it makes the file that Update reads. "users" is then
  // replaced whole, so ROOT and PLAIN don't exist in these tests. Common users stay at the top
  // level of the document and local users sit under their PDB. PDBADMIN exists in both PDBs with
  // different passwords, so a logon shows which container's users were searched.
  void SetUp() override {
    AccessTest::SetUp();
    Update([](json& j) {
      j["users"] = {{"C##ROOT", User("Root_pw1", {"DBA", "CREATE SESSION"})},
                    {"C##PEEK", User("Peek_pw1", {"CREATE SESSION"})}};
      j["cdb"] = {{"name", "ORCLCDB"},
                  {"pdbs",
                   {{"ORCLPDB1",
                     {{"con_id", 3},
                      {"users",
                       {{"PDBADMIN", User("Pdb_pw1", {"DBA", "CREATE SESSION"})},
                        {"APP", User("App_pw1", {"CREATE SESSION"})}}}}},
                    {"ORCLPDB2",
                     {{"con_id", 4},
                      {"users", {{"PDBADMIN", User("Other_pw1", {"DBA", "CREATE SESSION"})}}}}}}}};
      // The forms of connect string the tests use: a bare alias without a service, host/service,
      // one with a port and a parameter, a full descriptor, the root's own service, and a service
      // that no container has.
      j["connect"] = {"db",
                      "host/ORCLPDB1",
                      "host:1521/orclpdb2?connect_timeout=5",
                      "(DESCRIPTION=(ADDRESS=(HOST=h))(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)))",
                      "host/ORCLCDB",
                      "host/NOPE"};
    });
  }
};

// A connection lands in the container its service names; a local name is found only there.
TEST_F(CdbTest, ConnectionsLandInTheServicesContainer) {
  struct Case {
    std::string user, pw, connect, error, con_name, con_id;
  };
  // The pair pdbadmin/Pdb_pw1 works at ORCLPDB1 but fails at ORCLPDB2, where the name has another
  // password, and at "db", which leads to the root, where the name is unknown. Both give the same
  // ORA-01017. The lower-case orclpdb2 shows that the service name is matched without regard to
  // case and apart from the port and the parameter.
  const std::vector<Case> cases = {
      {"c##root", "Root_pw1", "db", "", "CDB$ROOT", "1"},
      {"c##root", "Root_pw1", "host/ORCLCDB", "", "CDB$ROOT", "1"},
      {"c##root", "Root_pw1", "host/ORCLPDB1", "", "ORCLPDB1", "3"},
      {"pdbadmin", "Pdb_pw1", "host/ORCLPDB1", "", "ORCLPDB1", "3"},
      {"pdbadmin", "Pdb_pw1",
       "(DESCRIPTION=(ADDRESS=(HOST=h))(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)))", "", "ORCLPDB1",
       "3"},
      {"pdbadmin", "Other_pw1", "host:1521/orclpdb2?connect_timeout=5", "", "ORCLPDB2", "4"},
      {"pdbadmin", "Pdb_pw1", "host:1521/orclpdb2?connect_timeout=5",
       "ORA-01017: invalid username/password; logon denied", "", ""},
      {"pdbadmin", "Pdb_pw1", "db", "ORA-01017: invalid username/password; logon denied", "", ""},
      {"c##root", "Root_pw1", "host/NOPE",
       "ORA-12514: TNS:listener does not currently know of service requested in connect "
       "descriptor",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.connect);
    Conn conn;
    ASSERT_EQ(conn.Open(c.user, c.pw, c.connect), c.error);
    // A refused logon leaves no session to ask, which is why those cases have empty container
    // columns.
    if (!c.error.empty()) continue;
    std::string err;
    EXPECT_EQ(conn.Rows("SELECT SYS_CONTEXT('USERENV', 'CON_NAME'), SYS_CONTEXT('userenv', "
                        "'con_id') FROM dual",
                        &err),
              (std::vector<std::vector<std::string>>{{c.con_name, c.con_id}}));
    EXPECT_EQ(err, "");
    // The first entry is this connection's because those of earlier rounds closed when they went
    // out of scope. The file stores con_id as a number, while the query returns it as text, hence
    // stoi.
    EXPECT_EQ(Read()["sessions"][0]["con_id"], std::stoi(c.con_id));
  }
}

// Common names in the root, local names in a PDB, and the CONTAINER clauses of CREATE USER.
TEST_F(CdbTest, NamingRulesOfCommonAndLocalUsers) {
  struct Case {
    const char* who;
    std::string sql, error;
  };
  // The cases run in order on one state. The PDB's attempt to drop c##app needs the root case that
  // created it, and the last case drops the user that the mixed-case C##App2 made. `who` is a
  // label for one of the logons chosen below, not a user name.
  const std::vector<Case> cases = {
      {"root", "CREATE USER app2 IDENTIFIED BY x", "ORA-65096: invalid common user or role name"},
      {"root", "CREATE USER app2 IDENTIFIED BY x CONTAINER = CURRENT",
       "ORA-65049: creation of local user or role is not allowed in CDB$ROOT"},
      {"root", "CREATE USER c##app IDENTIFIED BY x", ""},
      {"root", "CREATE USER C##App2 IDENTIFIED BY x CONTAINER = ALL", ""},
      {"root", "CREATE ROLE app_role", "ORA-65096: invalid common user or role name"},
      {"root", "CREATE ROLE c##app_role", ""},
      {"pdb", "CREATE USER c##x IDENTIFIED BY x", "ORA-65094: invalid local user or role name"},
      {"pdb", "CREATE USER x IDENTIFIED BY x CONTAINER = ALL",
       "ORA-65050: Common DDLs only allowed in CDB$ROOT"},
      {"pdb", "CREATE USER app2 IDENTIFIED BY x CONTAINER = CURRENT", ""},
      {"pdb", "CREATE ROLE c##r", "ORA-65094: invalid local user or role name"},
      {"pdb", "CREATE ROLE app_role", ""},
      {"pdb", "ALTER USER c##peek IDENTIFIED BY y",
       "ORA-65066: The specified changes must apply to all containers"},
      {"pdb", "DROP USER c##app", "ORA-65050: Common DDLs only allowed in CDB$ROOT"},
      {"pdb", "ALTER USER app IDENTIFIED BY New_pw1", ""},
      {"root", "ALTER USER c##peek IDENTIFIED BY Peek_pw2 CONTAINER = ALL", ""},
      {"peek_pdb", "ALTER USER c##peek IDENTIFIED BY y",
       "ORA-65066: The specified changes must apply to all containers"},
      {"root", "DROP USER c##app2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ": " + c.sql);
    Conn conn;
    const std::string who = c.who;
    if (who == "root") {
      ASSERT_EQ(conn.Open("c##root", "Root_pw1", "db"), "");
    } else if (who == "pdb") {
      ASSERT_EQ(conn.Open("pdbadmin", "Pdb_pw1", "host/ORCLPDB1"), "");
    } else {
      // Stores the same password that the root's ALTER USER has just set, so this logon works even
      // if that case failed, and one failure doesn't bring a second.
      Update([](json& j) { j["users"]["C##PEEK"]["password"] = "Peek_pw2"; });
      ASSERT_EQ(conn.Open("c##peek", "Peek_pw2", "host/ORCLPDB1"), "");
    }
    EXPECT_EQ(conn.Exec(c.sql), c.error);
  }
  json doc = Read();
  // C##APP is still there because the PDB's DROP USER was refused; C##APP2 went with the last
  // case.
  EXPECT_TRUE(doc["users"].contains("C##APP"));
  EXPECT_FALSE(doc["users"].contains("C##APP2"));
  EXPECT_TRUE(doc["roles"].contains("C##APP_ROLE"));
  // A reference into `doc`, not a copy, so it shows the state as it was read above.
  const json& pdb1 = doc["cdb"]["pdbs"]["ORCLPDB1"];
  EXPECT_TRUE(pdb1["users"].contains("APP2"));
  EXPECT_TRUE(pdb1["roles"].contains("APP_ROLE"));
  EXPECT_EQ(pdb1["users"]["APP"]["password"], "New_pw1");
  // The local APP2 went into the PDB where it was created and into no other.
  EXPECT_FALSE(doc["cdb"]["pdbs"]["ORCLPDB2"]["users"].contains("APP2"));
  // The same rules do not exist outside a CDB.
  Update([](json& j) { j.erase("cdb"); });
  // C##ROOT is stored at the top level, so it still exists once "cdb" is erased and can log on to
  // what is now an ordinary database.
  Conn plain;
  ASSERT_EQ(plain.Open("c##root", "Root_pw1", "db"), "");
  EXPECT_EQ(plain.Exec("CREATE USER x IDENTIFIED BY x CONTAINER = ALL"),
            "ORA-65117: CONTAINER clause may only be specified when connected to a container "
            "database");
  std::string err;
  // 0 stands for a database without containers; the root of a CDB answers 1.
  EXPECT_EQ(plain.Rows("SELECT SYS_CONTEXT('USERENV', 'CON_ID') FROM dual", &err),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// A grant without CONTAINER = ALL holds only in the container it was made in.
TEST_F(CdbTest, GrantsHoldInTheirContainer) {
  Conn root, pdb;
  ASSERT_EQ(root.Open("c##root", "Root_pw1", "db"), "");
  ASSERT_EQ(pdb.Open("pdbadmin", "Pdb_pw1", "host/ORCLPDB1"), "");
  ASSERT_EQ(root.Exec("CREATE USER c##u IDENTIFIED BY U_pw1"), "");
  // Without a CONTAINER clause the grant counts for the current container, here the root, although
  // the user itself is common and known in every PDB.
  ASSERT_EQ(root.Exec("GRANT CREATE SESSION TO c##u"), "");
  const std::string no_session =
      "ORA-01045: user C##U lacks CREATE SESSION privilege; logon denied";
  {
    // The password is right in both places. The logon looks for CREATE SESSION in the container it
    // enters, so the PDB refuses with ORA-01045 rather than ORA-01017.
    Conn in_root, in_pdb;
    EXPECT_EQ(in_root.Open("c##u", "U_pw1", "db"), "");
    EXPECT_EQ(in_pdb.Open("c##u", "U_pw1", "host/ORCLPDB1"), no_session);
  }
  EXPECT_EQ(pdb.Exec("GRANT CREATE SESSION TO c##u CONTAINER = ALL"),
            "ORA-65050: Common DDLs only allowed in CDB$ROOT");
  // A local administrator may grant to a common user as long as the grant stays in its own PDB;
  // the same grant with CONTAINER = ALL was refused just above.
  ASSERT_EQ(pdb.Exec("GRANT CREATE SESSION, CREATE USER TO c##u"), "");
  {
    Conn in_pdb, in_pdb2;
    ASSERT_EQ(in_pdb.Open("c##u", "U_pw1", "host/ORCLPDB1"), "");
    std::string err;
    EXPECT_EQ(
        in_pdb.Rows("SELECT privilege, common FROM user_sys_privs", &err),
        (std::vector<std::vector<std::string>>{{"CREATE SESSION", "NO"}, {"CREATE USER", "NO"}}));
    // The grant made in ORCLPDB1 opens nothing in ORCLPDB2. The common grant that follows does,
    // and is then listed there with COMMON = YES.
    EXPECT_EQ(in_pdb2.Open("c##u", "U_pw1", "host:1521/orclpdb2?connect_timeout=5"), no_session);
  }
  ASSERT_EQ(root.Exec("GRANT CREATE SESSION TO c##u CONTAINER = ALL"), "");
  {
    Conn in_pdb2;
    EXPECT_EQ(in_pdb2.Open("c##u", "U_pw1", "host:1521/orclpdb2?connect_timeout=5"), "");
    std::string err;
    EXPECT_EQ(in_pdb2.Rows("SELECT privilege, common FROM user_sys_privs", &err),
              (std::vector<std::vector<std::string>>{{"CREATE SESSION", "YES"}}));
  }
  EXPECT_EQ(pdb.Exec("REVOKE CREATE USER FROM c##u"), "");
  // The common grant didn't replace the local ones. ORCLPDB1 had CREATE SESSION and CREATE USER
  // and lost the second to the REVOKE; the root keeps the CREATE SESSION from the first grant.
  json local = Read()["users"]["C##U"]["local_grants"];
  EXPECT_EQ(local["ORCLPDB1"]["privileges"], json({"CREATE SESSION"}));
  EXPECT_EQ(local["CDB$ROOT"]["privileges"], json({"CREATE SESSION"}));
}

// v$session in a PDB shows that PDB's sessions; in the root only the root's, until the reader's
// CONTAINER_DATA opens more; KILL in a PDB reaches that PDB's sessions only.
TEST_F(CdbTest, SessionViewsAndKillsFollowTheContainer) {
  Update([](json& j) {
    j["kill_linger_ms"] = 0;  // killed rows go at once
    // Made-up sessions, one or two for each con_id: 0 belongs to no single container, 1 is the
    // root, 3 is ORCLPDB1 and 4 is ORCLPDB2. They are written before the logons because this
    // replaces the whole list and would wipe out the entries of open connections.
    j["sessions"] = {{{"sid", 90}, {"serial", 1}, {"username", "BG"}, {"con_id", 0}},
                     {{"sid", 91}, {"serial", 1}, {"username", "C##PEEK"}, {"con_id", 1}},
                     {{"sid", 92}, {"serial", 1}, {"username", "APP"}, {"con_id", 3}},
                     {{"sid", 93}, {"serial", 1}, {"username", "PDBADMIN"}, {"con_id", 4}},
                     {{"sid", 94}, {"serial", 1}, {"username", "APP"}, {"con_id", 3}}};
  });
  Conn root, pdb;
  ASSERT_EQ(root.Open("c##root", "Root_pw1", "db"), "");
  ASSERT_EQ(pdb.Open("pdbadmin", "Pdb_pw1", "host/ORCLPDB1"), "");
  // Sids 1 and 2 are the test's own two connections, left out so that only the rows seeded above
  // are compared.
  const std::string sids = "SELECT sid, con_id FROM gv$session WHERE sid <> 1 AND sid <> 2";
  std::string err;
  using Rows = std::vector<std::vector<std::string>>;
  // The row with con_id 0 shows in the root but not in the PDB.
  EXPECT_EQ(pdb.Rows(sids, &err), (Rows{{"92", "3"}, {"94", "3"}}));
  EXPECT_EQ(root.Rows(sids, &err), (Rows{{"90", "0"}, {"91", "1"}}));
  EXPECT_EQ(pdb.Exec("ALTER USER c##root SET CONTAINER_DATA = ALL CONTAINER = CURRENT"),
            "ORA-65056: CONTAINER_DATA attribute is not used in a pluggable database.");
  EXPECT_EQ(root.Exec("ALTER USER c##root SET CONTAINER_DATA = (CDB$ROOT, NOPE) CONTAINER = "
                      "CURRENT"),
            "ORA-65015: missing or invalid container name");
  ASSERT_EQ(
      root.Exec("ALTER USER c##root SET CONTAINER_DATA = (CDB$ROOT, ORCLPDB2) CONTAINER = CURRENT"),
      "");
  // Naming ORCLPDB2 adds sid 93 with con_id 4, while 92 and 94 of ORCLPDB1 stay hidden. The open
  // session sees the new setting at its next query.
  EXPECT_EQ(root.Rows(sids, &err), (Rows{{"90", "0"}, {"91", "1"}, {"93", "4"}}));
  ASSERT_EQ(root.Exec("ALTER USER c##root SET CONTAINER_DATA = ALL CONTAINER = CURRENT"), "");
  EXPECT_EQ(root.Rows(sids, &err),
            (Rows{{"90", "0"}, {"91", "1"}, {"92", "3"}, {"93", "4"}, {"94", "3"}}));
  EXPECT_EQ(root.Rows("SELECT username, all_containers FROM dba_container_data", &err),
            (Rows{{"C##ROOT", "Y"}}));
  // Sid 93 exists, but in ORCLPDB2. The PDB gets the same error as for a sid that was never there,
  // so it learns nothing about other containers' sessions.
  EXPECT_EQ(pdb.Exec("ALTER SYSTEM KILL SESSION '93,1'"),
            "ORA-00030: User session ID does not exist.");
  EXPECT_EQ(pdb.Exec("ALTER SYSTEM KILL SESSION '92,1'"), "");
  EXPECT_EQ(root.Exec("ALTER SYSTEM KILL SESSION '93,1'"), "");
  // 92 and 93 were killed, and with no linger time their rows are gone at once. 94 still shows
  // because CONTAINER_DATA is ALL; DEFAULT below hides it again.
  EXPECT_EQ(root.Rows(sids, &err), (Rows{{"90", "0"}, {"91", "1"}, {"94", "3"}}));
  ASSERT_EQ(root.Exec("ALTER USER c##root SET CONTAINER_DATA = DEFAULT CONTAINER = CURRENT"), "");
  EXPECT_EQ(root.Rows(sids, &err), (Rows{{"90", "0"}, {"91", "1"}}));
}

// ---------------------------------------------------------------------------------------------
// The database role

// On an open physical standby DDL and DML fail with ORA-16000 and change nothing; queries,
// ALTER SYSTEM and the role's views work.
TEST_F(AccessTest, StandbyRefusesChanges) {
  Update([](json& j) {
    j["database_role"] = "PHYSICAL STANDBY";
    // The table goes straight into the state, since a standby would refuse to create it.
    // json::array() is spelled out because bare braces wouldn't make an empty array.
    j["tables"]["T"] = {{"owner", "ROOT"},
                        {"columns", {{{"name", "ID"}, {"type", "NUMBER"}}}},
                        {"rows", json::array()}};
  });
  Conn root;
  // ROOT holds DBA, so a refusal below comes from the database role and not from a missing
  // privilege.
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string read_only =
      "ORA-16000: database or pluggable database open for read-only access";
  struct Case {
    std::string sql, error;
  };
  // The KILL names a session that doesn't exist. Getting ORA-00030 instead of ORA-16000 shows that
  // the statement was carried as far as looking for the session.
  const std::vector<Case> cases = {
      {"CREATE USER x IDENTIFIED BY y", read_only},
      {"ALTER USER plain IDENTIFIED BY z", read_only},
      {"DROP USER plain", read_only},
      {"GRANT CONNECT TO plain", read_only},
      {"REVOKE CREATE SESSION FROM plain", read_only},
      {"CREATE ROLE r", read_only},
      {"INSERT INTO t VALUES (1)", read_only},
      {"DELETE FROM t", read_only},
      {"SELECT id FROM t", ""},
      {"SELECT username FROM dba_users", ""},
      {"ALTER SYSTEM KILL SESSION '999,1'", "ORA-00030: User session ID does not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(root.Exec(c.sql), c.error);
  }
  std::string err;
  EXPECT_EQ(
      root.Rows("SELECT database_role, open_mode, cdb FROM v$database", &err),
      (std::vector<std::vector<std::string>>{{"PHYSICAL STANDBY", "READ ONLY WITH APPLY", "NO"}}));
  EXPECT_EQ(root.Column("SELECT SYS_CONTEXT('USERENV', 'DATABASE_ROLE') FROM dual"),
            std::vector<std::string>{"PHYSICAL STANDBY"});
  json doc = Read();
  // Comparing the whole entry covers several refused statements at once: the password isn't z,
  // CONNECT wasn't added and CREATE SESSION wasn't taken away.
  EXPECT_EQ(doc["users"]["PLAIN"], User("Plain_pw1", {"CREATE SESSION"}));
  EXPECT_FALSE(doc["users"].contains("X"));
  // The primary (the default) takes them.
  Update([](json& j) { j.erase("database_role"); });
  // The same session as before, with no new logon: the role is looked up for each statement.
  EXPECT_EQ(root.Rows("SELECT database_role, open_mode FROM v$database", &err),
            (std::vector<std::vector<std::string>>{{"PRIMARY", "READ WRITE"}}));
  EXPECT_EQ(root.Exec("CREATE USER x IDENTIFIED BY y"), "");
  // PLAIN still exists and logs on with its first password, so neither the refused ALTER USER nor
  // the refused DROP USER took effect later.
  EXPECT_EQ(Conn().Open("plain", "Plain_pw1"), "");
}

// The release views answer the release of `version`: PRODUCT_COMPONENT_VERSION and V$VERSION
// to every session, V$INSTANCE to a reader of the dictionary; from 18 VERSION holds the feature
// release only and VERSION_FULL the whole.
TEST_F(AccessTest, ReleaseViewsShowTheServerRelease) {
  const std::string missing = "ORA-00942: table or view does not exist";
  using Rows = std::vector<std::vector<std::string>>;
  // Each case pairs a release with three queries and their exact rows. 19.3.0.0.0 gives VERSION
  // 19.0.0.0.0 and VERSION_FULL 19.3.0.0.0, while 12.2.0.1.0 keeps all its digits in VERSION. The
  // 12.2 product view has four component rows where 19 has one. Blanks at the end of product names
  // belong to the values. View names appear with and without the SYS prefix and as both v$ and v_$
  // to cover each spelling.
  const struct {
    std::string version;
    std::string product_query;
    Rows product;
    std::string banner_query;
    Rows banner;
    std::string instance_query;
    Rows instance;
  } cases[] = {
      {"19.3.0.0.0",
       "SELECT product, version, version_full, status FROM product_component_version",
       {{"Oracle Database 19c Enterprise Edition ", "19.0.0.0.0", "19.3.0.0.0", "Production"}},
       "SELECT banner, banner_legacy, con_id FROM v$version",
       {{"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production",
         "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production", "0"}},
       "SELECT instance_number, version, version_full, status FROM v$instance",
       {{"1", "19.0.0.0.0", "19.3.0.0.0", "OPEN"}}},
      {"23.4.0.24.05",
       "SELECT version, version_full FROM sys.product_component_version",
       {{"23.0.0.0.0", "23.4.0.24.05"}},
       "SELECT banner FROM v$version",
       {{"Oracle Database 23ai Enterprise Edition Release 23.0.0.0.0 - Production"}},
       "SELECT version_full FROM v_$instance",
       {{"23.4.0.24.05"}}},
      {"12.2.0.1.0",
       "SELECT product, version, status FROM product_component_version",
       {{"NLSRTL ", "12.2.0.1.0", "Production"},
        {"Oracle Database 12c Enterprise Edition ", "12.2.0.1.0", "64bit Production"},
        {"PL/SQL ", "12.2.0.1.0", "Production"},
        {"TNS for Linux: ", "12.2.0.1.0", "Production"}},
       "SELECT banner FROM v$version WHERE banner = 'PL/SQL Release 12.2.0.1.0 - Production'",
       {{"PL/SQL Release 12.2.0.1.0 - Production"}},
       "SELECT version FROM v$instance",
       {{"12.2.0.1.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Set before the logons, so the sessions of a case see its release from their first call.
    Update([&](json& j) { j["version"] = c.version; });
    Conn root, plain;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
    std::string err;
    EXPECT_EQ(plain.Rows(c.product_query, &err), c.product);
    // Checked apart from the rows, so that when a query fails the test prints the error itself and
    // not just a difference in rows.
    EXPECT_EQ(err, "");
    EXPECT_EQ(plain.Rows(c.banner_query, &err), c.banner);
    EXPECT_EQ(err, "");
    EXPECT_EQ(root.Rows(c.instance_query, &err), c.instance);
    EXPECT_EQ(err, "");
    // The query that just worked for ROOT, so the error can only come from PLAIN's lack of a grant
    // on the dictionary.
    EXPECT_EQ(plain.Exec(c.instance_query), missing);
  }
  // 18 and later have no VERSION_FULL before it.
  Update([](json& j) { j["version"] = "12.2.0.1.0"; });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  // An unknown column gives ORA-00904, not ORA-00942: on 12.2 the view is there and readable but
  // lacks this column.
  EXPECT_EQ(root.Exec("SELECT version_full FROM product_component_version"),
            "ORA-00904: \"VERSION_FULL\": invalid identifier");
}
