// The stand-in's PL/SQL blocks, scheduler jobs, client identifiers, audit records and prefetched
// fetches, driven through the OCI functions of the library (and the oracle-standin tool) against
// a state file per test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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

using standin::testing::Conn;
using standin::testing::Fetch;

json User(const std::string& pw, std::vector<std::string> privileges) {
  return {{"password", pw}, {"privileges", privileges}};
}

class PlsqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Oci().lib, nullptr) << dlerror();
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin_plsql_XXXXXX";
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
    Write({{"users",
            {{"ROOT", User("Root_pw1", {"DBA", "CREATE SESSION"})},
             {"PLAIN", User("Plain_pw1", {"CREATE SESSION"})}}},
           {"connect", {"db"}},
           {"plsql", "run"}});
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORACLE_STANDIN_STATE");
    unlink(path_.c_str());
    unlink((path_ + ".log").c_str());
  }
  json Read() {
    std::ifstream in(path_);
    return json::parse(in);
  }
  void Write(const json& j) {
    std::string tmp = path_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << j.dump(2);
    std::rename(tmp.c_str(), path_.c_str());
  }
  void Update(const std::function<void(json&)>& f) {
    json j = Read();
    f(j);
    Write(j);
  }
  // Runs the oracle-standin tool; returns its exit status and puts its output in `*out`.
  int Tool(const std::string& args, std::string* out) {
    const std::string cmd = std::string(STANDIN_TOOL_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    out->clear();
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// PL/SQL blocks

// The subset a revocation or creation block uses runs: declarations, IF, EXECUTE IMMEDIATE of a
// built text, FOR loops over a query with record fields and bound variables, handlers that
// swallow an expected error.
TEST_F(PlsqlTest, BlocksRunTheirStatements) {
  Update([](json& j) {
    j["users"]["VICTIM"] = User("Victim_pw1", {"CREATE SESSION"});
    j["users"]["OTHER"] = User("Other_pw1", {"CREATE SESSION"});
    j["sessions"] = {{{"sid", 41}, {"serial", 7}, {"username", "VICTIM"}},
                     {{"sid", 42}, {"serial", 9}, {"username", "VICTIM"}},
                     {{"sid", 43}, {"serial", 3}, {"username", "OTHER"}}};
    j["kill_linger_ms"] = 0;
  });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  // Kills every session of one user, then drops it; a missing user is no error.
  const std::string revoke =
      "DECLARE\n"
      "  gone EXCEPTION;\n"
      "  PRAGMA EXCEPTION_INIT(gone, -1918);\n"
      "  who VARCHAR2(128) := UPPER(:1);\n"
      "  n NUMBER := 0;\n"
      "BEGIN\n"
      "  FOR r IN (SELECT sid, serial# FROM v$session WHERE username = who) LOOP\n"
      "    EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''' || r.sid || ',' || r.serial# ||\n"
      "      ''' IMMEDIATE';\n"
      "    n := n + 1;\n"
      "  END LOOP;\n"
      "  IF n = 2 THEN\n"
      "    EXECUTE IMMEDIATE 'DROP USER ' || who;\n"
      "  ELSIF n = 0 THEN\n"
      "    EXECUTE IMMEDIATE 'DROP USER ' || who;\n"
      "  ELSE\n"
      "    RAISE_APPLICATION_ERROR(-20001, 'sessions: ' || TO_CHAR(n));\n"
      "  END IF;\n"
      "EXCEPTION\n"
      "  WHEN gone THEN NULL;\n"
      "END;";
  EXPECT_EQ(root.Exec(revoke, {"victim"}), "");
  json j = Read();
  EXPECT_FALSE(j["users"].contains("VICTIM"));
  ASSERT_EQ(j["sessions"].size(), 2u);  // OTHER's and the root's own
  EXPECT_EQ(j["sessions"][0]["username"], "OTHER");
  EXPECT_EQ(root.Exec(revoke, {"nobody"}), "");  // ORA-01918 swallowed by the handler
  // The block alone is logged, with the inner statements' effects but not their texts.
  j = Read();
  ASSERT_EQ(j["log"].size(), 2u);
  EXPECT_EQ(j["log"][0]["sql"], revoke);
  EXPECT_TRUE(j["log"][0]["error"].is_null());

  // Nested blocks, USING binds, NVL, booleans and IS NULL.
  EXPECT_EQ(root.Exec("DECLARE\n"
                      "  ok BOOLEAN := FALSE;\n"
                      "  missing VARCHAR2(10);\n"
                      "BEGIN\n"
                      "  IF missing IS NULL AND NOT ok THEN\n"
                      "    BEGIN\n"
                      "      EXECUTE IMMEDIATE 'CREATE TABLE t (n NUMBER, s VARCHAR2(20))';\n"
                      "      EXECUTE IMMEDIATE 'INSERT INTO t VALUES (:1, :2)'\n"
                      "        USING 5 * 3, NVL(missing, 'none') || '!';\n"
                      "      COMMIT;\n"
                      "    END;\n"
                      "  END IF;\n"
                      "END;"),
            "");
  EXPECT_EQ(Read()["tables"]["T"]["rows"], json::parse(R"([[15, "none!"]])"));
}

// Errors that leave a block carry the line of the statement that raised them; handlers catch by
// code; SQLERRM and RAISE pass an error on.
TEST_F(PlsqlTest, ErrorsLeaveTheBlockWithTheirLine) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string no_user = "ORA-01918: user 'NOBODY' does not exist\n";
  struct Case {
    std::string block, error;
  };
  const std::vector<Case> cases = {
      {"BEGIN\n  NULL;\n  EXECUTE IMMEDIATE 'DROP USER nobody';\nEND;",
       no_user + "ORA-06512: at line 3\n"},
      {"BEGIN\n  RAISE_APPLICATION_ERROR(-20001, 'no ' || 'way');\nEND;",
       "ORA-20001: no way\nORA-06512: at line 2\n"},
      {"BEGIN\n  EXECUTE IMMEDIATE 'DROP USER nobody';\nEXCEPTION\n  WHEN OTHERS THEN\n"
       "    RAISE_APPLICATION_ERROR(-20002, 'failed: ' || SQLERRM);\nEND;",
       "ORA-20002: failed: ORA-01918: user 'NOBODY' does not exist\nORA-06512: at line 5\n"},
      {"BEGIN\n  EXECUTE IMMEDIATE 'DROP USER nobody';\nEXCEPTION\n  WHEN NO_DATA_FOUND THEN "
       "NULL;\n  WHEN OTHERS THEN\n    RAISE;\nEND;",
       no_user + "ORA-06512: at line 6\n"},
      {"DECLARE\n  e EXCEPTION;\n  PRAGMA EXCEPTION_INIT(e, -1918);\nBEGIN\n  EXECUTE IMMEDIATE "
       "'DROP USER nobody';\nEXCEPTION\n  WHEN e THEN NULL;\nEND;",
       ""},
      {"DECLARE\n  e EXCEPTION;\nBEGIN\n  RAISE e;\nEND;",
       "ORA-06510: PL/SQL: unhandled user-defined exception\nORA-06512: at line 4\n"},
      {"BEGIN\n  EXECUTE IMMEDIATE\n    'BEGIN RAISE_APPLICATION_ERROR(-20003, ''inner''); END;';\n"
       "END;",
       "ORA-20003: inner\nORA-06512: at line 1\nORA-06512: at line 2\n"},
      {"DECLARE\n  v VARCHAR2(3);\nBEGIN\n  v := 'four';\nEND;",
       "ORA-06502: PL/SQL: numeric or value error: character string buffer too small\n"
       "ORA-06512: at line 4\n"},
      {"DECLARE\n  n NUMBER;\nBEGIN\n  n := 1 / 0;\nEXCEPTION\n  WHEN ZERO_DIVIDE THEN\n"
       "    RAISE_APPLICATION_ERROR(-20004, 'code ' || SQLCODE);\nEND;",
       "ORA-20004: code -1476\nORA-06512: at line 7\n"},
      {"BEGIN\n  DECLARE\n    v VARCHAR2(2) := 'abc';\n  BEGIN\n    NULL;\n  EXCEPTION\n"
       "    WHEN OTHERS THEN NULL;\n  END;\nEXCEPTION\n  WHEN VALUE_ERROR THEN\n"
       "    RAISE NO_DATA_FOUND;\nEND;",
       "ORA-01403: no data found\nORA-06512: at line 11\n"},
      {"BEGIN RAISE_APPLICATION_ERROR(-1, 'x'); END;",
       "ORA-21000: error number argument to raise_application_error of -1 is out of range\n"
       "ORA-06512: at line 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(root.Exec(c.block), c.error);
  }
}

// Every placeholder of a block is bound IN OUT: the block reads what the buffer holds and may
// assign it; the buffer then holds the value (length through alenp, NULL through the
// indicator). A text longer than the buffer fails the assignment with ORA-06502, which the
// block may handle; a block that fails hands nothing back.
TEST_F(PlsqlTest, BlocksAssignTheirPlaceholders) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  const std::string too_small =
      "ORA-06502: PL/SQL: numeric or value error: character string buffer too small\n";
  struct Case {
    std::string block;
    size_t room;
    std::optional<std::string> in;
    std::string error, out;
  } cases[] = {
      {"BEGIN :1 := 'k' || 'g'; END;", 8, std::nullopt, "", "kg"},
      {"DECLARE\n  v VARCHAR2(8) := :1;\nBEGIN\n  v := v || 'b';\nEND;", 8, "a", "", "a"},
      {"BEGIN :done := 42; END;", 8, std::nullopt, "", "42"},
      {"BEGIN :1 := NULL; END;", 8, "a", "", "<null>"},
      {"BEGIN :1 := 'four'; END;", 4, std::nullopt, "", "four"},
      {"BEGIN\n  :1 := 'abcde';\nEND;", 4, "a", too_small + "ORA-06512: at line 2\n", "a"},
      {"DECLARE\n  v VARCHAR2(8) := 'v';\nBEGIN\n  BEGIN :1 := 'abcde'; EXCEPTION WHEN "
       "VALUE_ERROR THEN v := 'w'; END;\n  RAISE_APPLICATION_ERROR(-20001, v);\nEND;",
       4, std::nullopt, "ORA-20001: w\nORA-06512: at line 5\n", "<null>"},
      {"BEGIN :1 := 'x'; RAISE_APPLICATION_ERROR(-20001, 'no'); END;", 4, "a",
       "ORA-20001: no\nORA-06512: at line 1\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    std::string out;
    EXPECT_EQ(root.ExecInOut(c.block, c.room, c.in, &out), c.error);
    EXPECT_EQ(out, c.out);
  }
  // A placeholder nobody bound cannot be assigned.
  EXPECT_EQ(root.Exec("BEGIN :1 := 'x'; END;"),
            "ORA-01008: not all variables bound\nORA-06512: at line 1\n");
}

// What the subset cannot run is refused whole at compile time (ORA-06550): no statement of the
// block runs, and the reason names what is missing.
TEST_F(PlsqlTest, BlocksOutsideTheSubsetFailWhole) {
  Conn root, plain;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  const std::string create = "  EXECUTE IMMEDIATE 'CREATE USER made IDENTIFIED BY \"Made_pw1\"';\n";
  struct Case {
    Conn* who;
    std::string block, error;
  };
  const std::vector<Case> cases = {
      {&root, "BEGIN\n" + create + "  note('x');\nEND;",
       "ORA-06550: line 3, column 3:\nPLS-00201: identifier 'NOTE' must be declared\n"
       "ORA-06550: line 3, column 3:\nPL/SQL: Statement ignored\n"},
      {&root, "BEGIN\n" + create + "  GOTO done;\nEND;",
       "ORA-06550: line 3, column 3:\nnot modelled by the stand-in: GOTO statements\n"},
      {&root, "BEGIN\n" + create + "  DELETE FROM t;\nEND;",
       "ORA-06550: line 3, column 3:\nnot modelled by the stand-in: static SQL (DELETE) in a "
       "block; use EXECUTE IMMEDIATE\n"},
      {&root,
       "BEGIN\n" + create +
           "  FOR r IN (SELECT username FROM dba_users) LOOP\n"
           "    EXECUTE IMMEDIATE 'DROP USER ' || r.name;\n  END LOOP;\nEND;",
       "ORA-06550: line 4, column 41:\nPLS-00302: component 'NAME' must be declared\n"},
      {&plain, "BEGIN\n  FOR r IN (SELECT sid FROM v$session) LOOP NULL; END LOOP;\nEND;",
       "ORA-06550: line 2, column 7:\nPL/SQL: ORA-00942: table or view does not exist\n"
       "ORA-06550: line 2, column 7:\nPL/SQL: SQL Statement ignored\n"},
      {&root, "BEGIN\n" + create + "  RAISE;\nEND;",
       "ORA-06550: line 3, column 3:\nPLS-00367: a RAISE statement with no exception name must "
       "be inside an exception handler\n"},
      {&root, "BEGIN\n" + create,
       "ORA-06550: line 3, column 1:\nPLS-00103: Encountered the "
       "symbol \"end-of-file\" when expecting \"END\"\n"},
      {&root, "BEGIN\n" + create + "  DBMS_LOCK.SLEEP(1);\nEND;",
       "ORA-06550: line 3, column 3:\nnot modelled by the stand-in: DBMS_LOCK.SLEEP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(c.who->Exec(c.block), c.error);
  }
  EXPECT_FALSE(Read()["users"].contains("MADE"));
  // Without "plsql": "run" a block is logged and not run, as before.
  Update([](json& j) { j.erase("plsql"); });
  EXPECT_EQ(root.Exec("BEGIN\n" + create + "  note('x');\nEND;"), "");
  EXPECT_FALSE(Read()["users"].contains("MADE"));
}

// Basic, WHILE and counting FOR loops with EXIT and CONTINUE: each block records the passes it
// made in `s`, which the block's last statement hands back in its error text.
TEST_F(PlsqlTest, LoopsRunTheirPasses) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    const char* what;
    std::string body, trace;
  };
  const std::vector<Case> cases = {
      {"counting up", "FOR i IN 1..3 LOOP s := s || i; END LOOP;", "123"},
      {"counting down", "FOR i IN REVERSE 1..3 LOOP s := s || i; END LOOP;", "321"},
      {"no pass when lo > hi", "FOR i IN 3..1 LOOP s := s || i; END LOOP;", ""},
      {"no pass in reverse either", "FOR i IN REVERSE 3..1 LOOP s := s || i; END LOOP;", ""},
      {"one pass", "FOR i IN -1..-1 LOOP s := s || i; END LOOP;", "-1"},
      {"bounds read once", "n := 3; FOR i IN 1..n LOOP n := 1; s := s || i; END LOOP;", "123"},
      {"bounds rounded", "FOR i IN 1.4..2.6 LOOP s := s || i; END LOOP;", "123"},
      {"bounds from texts and expressions", "FOR i IN '2'..n + 3 LOOP s := s || i; END LOOP;",
       "23"},
      {"the index hides an outer name",
       "FOR n IN 5..6 LOOP s := s || n; END LOOP; s := s || '/' || n;", "56/0"},
      {"while", "WHILE n < 3 LOOP n := n + 1; s := s || n; END LOOP;", "123"},
      {"while NULL makes no pass", "WHILE n > NULL LOOP s := 'x'; END LOOP;", ""},
      {"exit when", "LOOP n := n + 1; EXIT WHEN n = 3; s := s || n; END LOOP;", "12"},
      {"exit when NULL goes on",
       "LOOP n := n + 1; EXIT WHEN n > NULL; EXIT WHEN n = 2; END LOOP; s := n;", "2"},
      {"exit in an IF", "LOOP n := n + 1; IF n > 2 THEN EXIT; END IF; s := s || n; END LOOP;",
       "12"},
      {"exit in a nested block",
       "LOOP BEGIN n := n + 1; EXIT WHEN n = 2; END; s := s || n; END LOOP;", "1"},
      {"exit leaves the inner loop only",
       "FOR i IN 1..2 LOOP FOR j IN 1..3 LOOP EXIT WHEN j = 2; s := s || i || j; END LOOP; "
       "END LOOP;",
       "1121"},
      {"exit from a while", "WHILE TRUE LOOP n := n + 1; EXIT WHEN n = 4; END LOOP; s := n;", "4"},
      {"continue when", "FOR i IN 1..5 LOOP CONTINUE WHEN i = 2 OR i = 4; s := s || i; END LOOP;",
       "135"},
      {"continue in a while",
       "WHILE n < 4 LOOP n := n + 1; IF n = 2 THEN CONTINUE; END IF; s := s || n; END LOOP;",
       "134"},
      {"exit and continue in a cursor loop",
       "FOR r IN (SELECT username FROM dba_users) LOOP n := n + 1; CONTINUE WHEN n = 1; "
       "s := s || n; EXIT; END LOOP;",
       "2"},
      {"a handler in the body",
       "FOR i IN 1..3 LOOP BEGIN s := s || (10 / (i - 2)); EXCEPTION "
       "WHEN ZERO_DIVIDE THEN s := s || 'z'; END; END LOOP;",
       "-10z10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string block = "DECLARE\n  s VARCHAR2(100);\n  n NUMBER := 0;\nBEGIN\n  " + c.body +
                              "\n  RAISE_APPLICATION_ERROR(-20000, 'passes ' || s);\nEND;";
    EXPECT_EQ(root.Exec(block), "ORA-20000: passes " + c.trace + "\nORA-06512: at line 6\n");
  }
}

// What a loop refuses, at compile time or while it runs; a runaway loop ends the block.
TEST_F(PlsqlTest, LoopErrors) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  struct Case {
    std::string block, error;
  };
  // The error's line is that of the loop whose pass was refused.
  const std::string runaway =
      "ORA-06501: PL/SQL: program error\nthe stand-in ends a block after 100000 loop passes\n"
      "ORA-06512: at line ";
  const std::vector<Case> cases = {
      {"BEGIN\n  FOR i IN 1..2 LOOP\n    i := 5;\n  END LOOP;\nEND;",
       "ORA-06550: line 3, column 5:\nPLS-00363: expression 'I' cannot be used as an assignment "
       "target\nORA-06550: line 3, column 5:\nPL/SQL: Statement ignored\n"},
      {"DECLARE\n  c CONSTANT NUMBER := 1;\nBEGIN\n  c := 2;\nEND;",
       "ORA-06550: line 4, column 3:\nPLS-00363: expression 'C' cannot be used as an assignment "
       "target\nORA-06550: line 4, column 3:\nPL/SQL: Statement ignored\n"},
      {"DECLARE\n  n NUMBER;\nBEGIN\n  FOR i IN 1..2 LOOP NULL; END LOOP;\n  n := i;\nEND;",
       "ORA-06550: line 5, column 8:\nPLS-00201: identifier 'I' must be declared\n"
       "ORA-06550: line 5, column 8:\nPL/SQL: Statement ignored\n"},
      {"BEGIN\n  EXIT;\nEND;",
       "ORA-06550: line 2, column 3:\nPLS-00376: illegal EXIT statement; it must appear inside "
       "a loop\n"},
      {"BEGIN\n  IF TRUE THEN\n    CONTINUE WHEN TRUE;\n  END IF;\nEND;",
       "ORA-06550: line 3, column 5:\nPLS-00376: illegal CONTINUE statement; it must appear "
       "inside a loop\n"},
      {"BEGIN\n  LOOP\n    NULL;\n  END;\nEND;",
       "ORA-06550: line 4, column 6:\nPLS-00103: Encountered the symbol \";\" when expecting "
       "\"LOOP\"\n"},
      {"BEGIN\n  FOR i IN 1 LOOP NULL; END LOOP;\nEND;",
       "ORA-06550: line 2, column 14:\nPLS-00103: Encountered the symbol \"LOOP\" when expecting "
       "\"..\"\n"},
      {"BEGIN\n  NULL;\n  FOR i IN 1..NULL LOOP NULL; END LOOP;\nEND;",
       "ORA-06502: PL/SQL: numeric or value error\nORA-06512: at line 3\n"},
      {"BEGIN\n  FOR i IN 'x'..2 LOOP NULL; END LOOP;\nEND;",
       "ORA-06502: PL/SQL: numeric or value error: character to number conversion error\n"
       "ORA-06512: at line 2\n"},
      {"BEGIN\n  FOR i IN 1..3000000000 LOOP NULL; END LOOP;\nEND;",
       "ORA-01426: numeric overflow\nORA-06512: at line 2\n"},
      {"BEGIN\n  FOR i IN 1..3 LOOP\n    IF i = 2 THEN\n"
       "      RAISE_APPLICATION_ERROR(-20001, 'at ' || i);\n    END IF;\n  END LOOP;\nEND;",
       "ORA-20001: at 2\nORA-06512: at line 4\n"},
      // A runaway loop ends the block whatever its handlers say.
      {"BEGIN\n  LOOP\n    NULL;\n  END LOOP;\nEXCEPTION\n  WHEN OTHERS THEN NULL;\nEND;",
       runaway + "2\n"},
      {"BEGIN\n  WHILE TRUE LOOP\n    NULL;\n  END LOOP;\nEND;", runaway + "2\n"},
      {"BEGIN\n  FOR i IN 1..400 LOOP\n    FOR j IN 1..400 LOOP NULL; END LOOP;\n  END LOOP;"
       "\nEND;",
       runaway + "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(root.Exec(c.block), c.error);
  }
}

// A block that kills a session and waits for it with DBMS_SESSION.SLEEP sees the killed row go
// once the linger has passed, on the wall clock and on the virtual one, and can then drop the
// user; without the wait the row is still there.
TEST_F(PlsqlTest, KilledRowsGoWhileABlockSleeps) {
  const std::string block =
      "DECLARE\n"
      "  n NUMBER;\n"
      "BEGIN\n"
      "  FOR s IN (SELECT sid, serial# serial FROM v$session WHERE username = 'VICTIM') LOOP\n"
      "    EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''' || s.sid || ',' || s.serial || '''';\n"
      "  END LOOP;\n"
      "  FOR i IN 1..:1 LOOP\n"
      "    n := 0;\n"
      "    FOR s IN (SELECT sid FROM v$session WHERE username = 'VICTIM') LOOP n := n + 1; END "
      "LOOP;\n"
      "    EXIT WHEN n = 0;\n"
      "    DBMS_SESSION.SLEEP(:2);\n"
      "  END LOOP;\n"
      "  EXECUTE IMMEDIATE 'DROP USER victim';\n"
      "END;";
  struct Case {
    const char* what;
    json clock;   // virtual_clock_ms, or null for the wall clock
    json linger;  // kill_linger_ms, or null for the default (200 ms)
    std::string passes, sleep;
    std::string error;
    json clock_after;  // null: not checked
  };
  const std::string connected =
      "ORA-01940: cannot drop a user that is currently connected\nORA-06512: at line 13\n";
  const std::vector<Case> cases = {
      {"virtual clock", 1'000'000, nullptr, "5", "2", "", nullptr},
      // The sleeps alone count: the wall clock cannot have moved by a minute.
      {"virtual clock, long linger", 1'000'000, 60'000, "5", "20", "", 1'060'000},
      {"virtual clock, linger not passed", 1'000'000, 60'000, "5", "10", connected, 1'050'000},
      {"wall clock", nullptr, nullptr, "5", "0.3", "", nullptr},
      {"no wait", nullptr, 600'000, "0", "0", connected, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update([&](json& j) {
      j["users"]["VICTIM"] = User("Victim_pw1", {"CREATE SESSION"});
      j["sessions"] = {{{"sid", 41}, {"serial", 7}, {"username", "VICTIM"}}};
      for (const auto& [key, value] :
           {std::pair<const char*, const json&>{"kill_linger_ms", c.linger},
            {"virtual_clock_ms", c.clock}}) {
        if (value.is_null())
          j.erase(key);
        else
          j[key] = value;
      }
    });
    Conn root;
    ASSERT_EQ(root.Open("root", "Root_pw1"), "");
    EXPECT_EQ(root.Exec(block, {c.passes, c.sleep}), c.error);
    const json j = Read();
    EXPECT_EQ(j["users"].contains("VICTIM"), !c.error.empty());
    if (!c.clock_after.is_null()) {
      EXPECT_EQ(j["virtual_clock_ms"], c.clock_after);
    }
  }
}

// DBMS_SESSION.SLEEP: 18c and later; a virtual clock makes it advance that clock.
TEST_F(PlsqlTest, SleepAdvancesTheVirtualClock) {
  Update([](json& j) { j["virtual_clock_ms"] = 1'000'000; });
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(root.Exec("BEGIN DBMS_SESSION.SLEEP(2.5); DBMS_SESSION.SLEEP(:1); END;", {"1"}), "");
  EXPECT_EQ(Read()["virtual_clock_ms"], 1'003'500);
  EXPECT_EQ(root.Exec("BEGIN DBMS_SESSION.SLEEP(3601); END;"),
            "ORA-38148: invalid time limit specified\nORA-06512: at line 1\n");
  Update([](json& j) { j["version"] = "12.2.0.1.0"; });
  EXPECT_EQ(root.Exec("BEGIN\n  DBMS_SESSION.SLEEP(1);\nEND;"),
            "ORA-06550: line 2, column 3:\nPLS-00302: component 'SLEEP' must be declared\n"
            "ORA-06550: line 2, column 3:\nPL/SQL: Statement ignored\n");
  EXPECT_EQ(Read()["virtual_clock_ms"], 1'003'500);
}

// ---------------------------------------------------------------------------------------------
// Scheduler jobs

// A block that makes a one-time job as the plugin's scheduled revocation does.
std::string CreateJob(const std::string& name, const std::string& action,
                      const std::string& more = "") {
  return "BEGIN\n"
         "  DBMS_SCHEDULER.CREATE_JOB(\n"
         "    job_name => '" +
         name +
         "',\n"
         "    job_type => 'PLSQL_BLOCK',\n"
         "    job_action => '" +
         action +
         "',\n"
         "    start_date => TO_TIMESTAMP_TZ(:1, 'YYYY-MM-DD HH24:MI:SS TZH:TZM'),\n"
         "    enabled => TRUE" +
         more +
         ");\n"
         "END;";
}

const char kStack[] =
    "ORA-06512: at \"SYS.DBMS_ISCHED\", line 135\n"
    "ORA-06512: at \"SYS.DBMS_SCHEDULER\", line 288\n"
    "ORA-06512: at line 2\n";

// CREATE_JOB, SET_ATTRIBUTE, DROP_JOB and the views; names follow the SQL naming rules and the
// scheduler counts only direct grants of CREATE JOB / CREATE ANY JOB.
TEST_F(PlsqlTest, JobsAreMadeChangedAndDropped) {
  Update([](json& j) {
    j["users"]["JOBBER"] = User("Jobber_pw1", {"CREATE SESSION", "CREATE JOB"});
    j["users"]["ROLEJOB"] = User("Rolejob_pw1", {"CREATE SESSION", "JOBS"});
    j["roles"]["JOBS"] = {{"privileges", {"CREATE JOB", "CREATE ANY JOB"}}};
  });
  Conn root, jobber, rolejob;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(jobber.Open("jobber", "Jobber_pw1"), "");
  ASSERT_EQ(rolejob.Open("rolejob", "Rolejob_pw1"), "");
  const std::string at = "2031-07-04 09:05:00 +02:00";
  const std::string no_privs = std::string("ORA-27486: insufficient privileges\n") + kStack;
  struct Case {
    Conn* who;
    std::string block, error;
  };
  const std::vector<Case> cases = {
      {&jobber, CreateJob("purge_1", "BEGIN NULL; END;", ", comments => 'for u1'"), ""},
      {&jobber, CreateJob("PURGE_1", "BEGIN NULL; END;"),
       std::string("ORA-27477: \"JOBBER.PURGE_1\" already exists\n") + kStack},
      {&jobber, CreateJob("\"lower_job\"", "BEGIN NULL; END;", ", auto_drop => FALSE"), ""},
      {&jobber,
       "BEGIN\n  DBMS_SCHEDULER.CREATE_JOB(job_name => 'literal', job_type => 'PLSQL_BLOCK',\n"
       "    job_action => 'BEGIN NULL; END;', start_date => TIMESTAMP '2031-08-01 00:00:00 "
       "-05:00');\nEND;",
       ""},
      {&jobber, CreateJob(std::string(31, 'j'), "BEGIN NULL; END;"),
       std::string("ORA-00972: identifier is too long\n") + kStack},
      {&jobber, CreateJob("9lives", "BEGIN NULL; END;"),
       std::string("ORA-27452: \"9lives\" is an invalid name for a database object.\n") + kStack},
      {&jobber, CreateJob("root.theirs", "BEGIN NULL; END;"), no_privs},
      {&rolejob, CreateJob("mine", "BEGIN NULL; END;"), no_privs},  // a role does not count
      {&root, CreateJob("roots", "BEGIN NULL; END;"), no_privs},    // nor does DBA
      {&jobber, "BEGIN DBMS_SCHEDULER.CREATE_JOB('x', 'EXECUTABLE', '/bin/true'); END;",
       "ORA-06550: not modelled by the stand-in: job_type EXECUTABLE\nORA-06512: at line 1\n"},
      {&jobber,
       "BEGIN\n  DBMS_SCHEDULER.SET_ATTRIBUTE('purge_1', 'start_date',\n"
       "    TO_TIMESTAMP_TZ('2031-07-05 10:00:00.5 UTC', 'YYYY-MM-DD HH24:MI:SS.FF TZR'));\nEND;",
       ""},
      {&jobber, "BEGIN\n  DBMS_SCHEDULER.SET_ATTRIBUTE('nosuch', 'comments', 'x');\nEND;",
       "ORA-27476: \"JOBBER\".\"NOSUCH\" does not exist\n"
       "ORA-06512: at \"SYS.DBMS_ISCHED\", line 3018\n"
       "ORA-06512: at \"SYS.DBMS_SCHEDULER\", line 2950\nORA-06512: at line 2\n"},
      {&jobber, "BEGIN\n  DBMS_SCHEDULER.DROP_JOB(job_name => 'nosuch', force => TRUE);\nEND;",
       "ORA-27475: \"JOBBER.NOSUCH\" must be a job\n"
       "ORA-06512: at \"SYS.DBMS_ISCHED\", line 227\n"
       "ORA-06512: at \"SYS.DBMS_SCHEDULER\", line 907\nORA-06512: at line 2\n"},
      {&rolejob, "BEGIN DBMS_SCHEDULER.DROP_JOB('jobber.purge_1'); END;",
       "ORA-27486: insufficient privileges\nORA-06512: at \"SYS.DBMS_ISCHED\", line 227\n"
       "ORA-06512: at \"SYS.DBMS_SCHEDULER\", line 907\nORA-06512: at line 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const bool bound = c.block.find(":1") != std::string::npos;
    EXPECT_EQ(
        c.who->Exec(c.block, bound ? std::vector<std::string>{at} : std::vector<std::string>{}),
        c.error);
  }
  std::string error;
  auto rows = root.Rows(
      "SELECT owner, job_name, job_type, job_action, start_date, enabled, state, auto_drop, "
      "client_id, comments FROM dba_scheduler_jobs",
      &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(
      rows,
      (std::vector<std::vector<std::string>>{
          {"JOBBER", "PURGE_1", "PLSQL_BLOCK", "BEGIN NULL; END;",
           "05-JUL-31 10.00.00.500000 AM +00:00", "TRUE", "SCHEDULED", "TRUE", "<null>", "for u1"},
          {"JOBBER", "lower_job", "PLSQL_BLOCK", "BEGIN NULL; END;",
           "04-JUL-31 09.05.00.000000 AM +02:00", "TRUE", "SCHEDULED", "FALSE", "<null>", "<null>"},
          {"JOBBER", "LITERAL", "PLSQL_BLOCK", "BEGIN NULL; END;",
           "01-AUG-31 12.00.00.000000 AM -05:00", "FALSE", "DISABLED", "TRUE", "<null>",
           "<null>"}}));
  EXPECT_EQ(jobber.Column("SELECT job_name FROM user_scheduler_jobs"),
            (std::vector<std::string>{"PURGE_1", "lower_job", "LITERAL"}));
  EXPECT_EQ(rolejob.Column("SELECT job_name FROM user_scheduler_jobs"), std::vector<std::string>{});
  EXPECT_EQ(jobber.Column("SELECT job_name FROM dba_scheduler_jobs"),
            std::vector<std::string>{"ORA-00942: table or view does not exist\n"});
  EXPECT_EQ(jobber.Exec("BEGIN DBMS_SCHEDULER.DROP_JOB('purge_1, \"lower_job\", literal'); END;"),
            "");
  EXPECT_EQ(Read()["scheduler_jobs"], json::array());
}

// run-due runs the jobs due at a time, as their owners with direct grants only, drops the
// auto-drop ones that succeeded, and keeps failures with their error.
TEST_F(PlsqlTest, DueJobsRunAsTheirOwners) {
  Update([](json& j) {
    // DBA through a role lets the owner's own session create users, not its jobs.
    j["users"]["JOBBER"] = User("Jobber_pw1", {"CREATE SESSION", "CREATE JOB", "DBA"});
    j["users"]["DIRECT"] = User("Direct_pw1", {"CREATE SESSION", "CREATE JOB", "CREATE USER"});
  });
  Conn jobber, direct;
  ASSERT_EQ(jobber.Open("jobber", "Jobber_pw1"), "");
  ASSERT_EQ(direct.Open("direct", "Direct_pw1"), "");
  const std::string make =
      "BEGIN EXECUTE IMMEDIATE ''CREATE USER '' || ''{}'' || '' IDENTIFIED BY \"Made_pw1\"''; "
      "END;";
  auto making = [&](const std::string& who) {
    std::string m = make;
    m.replace(m.find("{}"), 2, who);
    return m;
  };
  const std::string early = "2031-07-04 09:00:00 +00:00", late = "2031-07-04 11:00:00 +00:00";
  ASSERT_EQ(jobber.Exec(CreateJob("by_role", making("u_role")), {early}), "");
  ASSERT_EQ(direct.Exec(CreateJob("by_grant", making("u_grant"), ", auto_drop => FALSE"), {early}),
            "");
  ASSERT_EQ(direct.Exec(CreateJob("later", making("u_later")), {late}), "");
  ASSERT_EQ(direct.Exec("BEGIN\n  DBMS_SCHEDULER.CREATE_JOB(job_name => 'off', job_type => "
                        "'PLSQL_BLOCK',\n    job_action => 'BEGIN NULL; END;');\nEND;"),
            "");
  std::string out;
  ASSERT_EQ(Tool("run-due " + path_ + " --at '2031-07-04 10:00:00'", &out), 0) << out;
  EXPECT_EQ(out,
            "JOBBER.BY_ROLE failed: ORA-01031: insufficient privileges\n"
            "DIRECT.BY_GRANT succeeded\n");
  json j = Read();
  EXPECT_FALSE(j["users"].contains("U_ROLE"));
  EXPECT_TRUE(j["users"].contains("U_GRANT"));
  std::string error;
  EXPECT_EQ(direct.Rows("SELECT job_name, state, enabled, run_count, failure_count FROM "
                        "user_scheduler_jobs",
                        &error),
            (std::vector<std::vector<std::string>>{{"BY_GRANT", "SUCCEEDED", "FALSE", "1", "0"},
                                                   {"LATER", "SCHEDULED", "TRUE", "0", "0"},
                                                   {"OFF", "DISABLED", "FALSE", "0", "0"}}));
  EXPECT_EQ(jobber.Rows("SELECT state, failure_count FROM user_scheduler_jobs", &error),
            (std::vector<std::vector<std::string>>{{"FAILED", "1"}}));
  ASSERT_GE(j["log"].size(), 2u);
  const json& last = j["log"][j["log"].size() - 1];
  EXPECT_EQ(last["job"], "DIRECT.BY_GRANT");
  EXPECT_EQ(last["user"], "DIRECT");
  // The same action in the owner's own session has its roles.
  EXPECT_EQ(jobber.Exec("BEGIN DBMS_SCHEDULER.RUN_JOB('by_role'); END;"), "");
  EXPECT_TRUE(Read()["users"].contains("U_ROLE"));
  // The clock moves on: the later job runs and, auto-dropped, goes.
  Update([](json& j) {
    j["virtual_clock_ms"] = 1941000000000;  // 2031-07-04 20:40 UTC
  });
  ASSERT_EQ(Tool("run-due " + path_, &out), 0) << out;
  EXPECT_EQ(out, "DIRECT.LATER succeeded\n");
  EXPECT_EQ(direct.Column("SELECT job_name FROM user_scheduler_jobs"),
            (std::vector<std::string>{"BY_GRANT", "OFF"}));
}

// With JOB_QUEUE_PROCESSES 0 or on a physical standby no job runs; RUN_JOB in a job slave is
// refused while the scheduler is unavailable.
TEST_F(PlsqlTest, NoJobRunsWithoutTheScheduler) {
  Update([](json& j) {
    j["users"]["JOBBER"] = User("Jobber_pw1", {"CREATE SESSION", "CREATE JOB"});
  });
  Conn jobber;
  ASSERT_EQ(jobber.Open("jobber", "Jobber_pw1"), "");
  ASSERT_EQ(jobber.Exec(CreateJob("j1", "BEGIN NULL; END;"), {"2030-01-01 00:00:00 +00:00"}), "");
  struct Case {
    const char* key;
    json value;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"job_queue_processes", 0, "no job runs: JOB_QUEUE_PROCESSES is 0\n"},
      {"database_role", "PHYSICAL STANDBY", "no job runs: a physical standby runs no jobs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Update([&](json& j) { j[c.key] = c.value; });
    std::string out;
    ASSERT_EQ(Tool("run-due " + path_ + " --at '2031-01-01 00:00:00'", &out), 0);
    EXPECT_EQ(out, c.why);
    EXPECT_EQ(jobber.Column("SELECT state FROM user_scheduler_jobs"),
              std::vector<std::string>{"SCHEDULED"});
    if (std::string(c.key) == "job_queue_processes") {
      EXPECT_EQ(jobber.Exec("BEGIN\n  DBMS_SCHEDULER.RUN_JOB('j1', use_current_session => "
                            "FALSE);\nEND;"),
                "ORA-27492: unable to run job \"JOBBER\".\"J1\": scheduler unavailable\n"
                "ORA-06512: at \"SYS.DBMS_ISCHED\", line 242\n"
                "ORA-06512: at \"SYS.DBMS_SCHEDULER\", line 566\nORA-06512: at line 2\n");
    }
    Update([&](json& j) { j.erase(c.key); });
  }
}

// ---------------------------------------------------------------------------------------------
// Client identifiers and audit records

constexpr ub4 kClientIdentifier = 278;  // OCI_ATTR_CLIENT_IDENTIFIER

const json* SessionRow(const json& doc, const std::string& user) {
  for (const json& r : doc["sessions"])
    if (r.value("username", "") == user) return &r;
  return nullptr;
}

// The identifier rides on the next round trip, is cut to 64 bytes, and shows in v$session,
// SYS_CONTEXT and the jobs the session creates; one set on the server stays until the client
// sends a new one.
TEST_F(PlsqlTest, ClientIdentifierTravelsWithTheNextRoundTrip) {
  Update([](json& j) {
    j["users"]["JOBBER"] = User("Jobber_pw1", {"CREATE SESSION", "CREATE JOB"});
  });
  Conn root, early;
  early.SessionAttr(kClientIdentifier, "set-before-login");
  ASSERT_EQ(early.Open("jobber", "Jobber_pw1"), "");
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  EXPECT_EQ(SessionRow(Read(), "JOBBER")->value("client_identifier", ""), "set-before-login");

  root.SessionAttr(kClientIdentifier, std::string(70, 'x'));
  EXPECT_FALSE(SessionRow(Read(), "ROOT")->contains("client_identifier"));  // not sent yet
  const std::string context = "SELECT SYS_CONTEXT('USERENV', 'CLIENT_IDENTIFIER') FROM dual";
  EXPECT_EQ(root.Column(context), std::vector<std::string>{std::string(64, 'x')});
  EXPECT_EQ(root.Column("SELECT client_identifier FROM v$session WHERE username = 'JOBBER'"),
            std::vector<std::string>{"set-before-login"});

  // Set on the server, it stays over later round trips; a new client value replaces it.
  EXPECT_EQ(root.Exec("BEGIN DBMS_SESSION.SET_IDENTIFIER('from-server'); END;"), "");
  EXPECT_EQ(root.Column(context), std::vector<std::string>{"from-server"});
  root.SessionAttr(kClientIdentifier, "");
  EXPECT_EQ(root.Column(context), std::vector<std::string>{"<null>"});

  early.SessionAttr(kClientIdentifier, "req-42");
  ASSERT_EQ(early.Exec(CreateJob("tagged", "BEGIN NULL; END;"), {"2031-01-01 00:00:00 +00:00"}),
            "");
  EXPECT_EQ(early.Column("SELECT client_id FROM user_scheduler_jobs"),
            std::vector<std::string>{"req-42"});
}

// With the trail enabled every account action is recorded with who sent it, its client
// identifier and its outcome, whether a client or a block ran it; never its text.
TEST_F(PlsqlTest, AuditTrailRecordsAccountActions) {
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(root.Exec("CREATE USER before_audit IDENTIFIED BY \"Before_pw1\""), "");
  EXPECT_FALSE(Read().contains("unified_audit_trail"));
  Update([](json& j) { j["unified_audit"] = true; });
  root.SessionAttr(kClientIdentifier, "vault-req-7");
  const std::vector<std::string> statements = {
      "CREATE USER u1 IDENTIFIED BY \"Secret_pw1\"",
      "GRANT CONNECT TO u1",
      "CREATE TABLE t (n NUMBER)",  // not an audited action
      "ALTER USER u1 IDENTIFIED BY \"Secret_pw2\"",
      "REVOKE CONNECT FROM u1",
      "DROP USER nobody",
      "BEGIN EXECUTE IMMEDIATE 'DROP USER u1'; END;",
  };
  for (const std::string& sql : statements) root.Exec(sql);
  std::string error;
  EXPECT_EQ(root.Rows("SELECT dbusername, client_identifier, action_name, object_name, "
                      "return_code FROM unified_audit_trail",
                      &error),
            (std::vector<std::vector<std::string>>{
                {"ROOT", "vault-req-7", "CREATE USER", "U1", "0"},
                {"ROOT", "vault-req-7", "GRANT", "<null>", "0"},
                {"ROOT", "vault-req-7", "ALTER USER", "U1", "0"},
                {"ROOT", "vault-req-7", "REVOKE", "<null>", "0"},
                {"ROOT", "vault-req-7", "DROP USER", "NOBODY", "1918"},
                {"ROOT", "vault-req-7", "DROP USER", "U1", "0"},
            }));
  EXPECT_EQ(error, "");
  const std::string trail = Read()["unified_audit_trail"].dump();
  EXPECT_EQ(trail.find("Secret_pw"), std::string::npos);
  Conn plain;
  ASSERT_EQ(plain.Open("plain", "Plain_pw1"), "");
  EXPECT_EQ(plain.Column("SELECT action_name FROM unified_audit_trail"),
            std::vector<std::string>{"ORA-00942: table or view does not exist\n"});
}

// ---------------------------------------------------------------------------------------------
// Round trips: prefetched rows and commits on success

// The round trips the side log recorded since the last call, by name.
std::vector<std::string> TakeCalls(const std::string& side) {
  std::vector<std::string> out;
  {
    std::ifstream in(side);
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line, nullptr, false);
      if (l.is_object() && l.contains("call")) out.push_back(l["call"]);
    }
  }
  std::ofstream emptied(side, std::ios::trunc);
  return out;
}

// A query's execute brings the rows the defines ask for and the prefetched ones; a fetch goes to
// the database only when those are used up and the end has not been told.
TEST_F(PlsqlTest, FetchesGoToTheDatabaseOnlyWhenPrefetchedRowsAreUsedUp) {
  const std::string side = path_ + ".log";
  Conn root;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(root.Exec("CREATE TABLE t (n NUMBER, s VARCHAR2(20))"), "");
  ASSERT_EQ(root.Exec("CREATE TABLE l (v LONG)"), "");
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(root.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'r')"), "");
  ASSERT_EQ(root.Exec("INSERT INTO l VALUES ('a')"), "");
  ASSERT_EQ(root.Exec("INSERT INTO l VALUES ('b')"), "");
  ASSERT_EQ(root.Commit(), "");
  Update([&](json& j) { j["log_file"] = side; });
  TakeCalls(side);
  const ub4 two_rows = 2 * (22 + 20);  // NUMBER and VARCHAR2(20) take 42 bytes a row
  struct Case {
    const char* what;
    std::string table;
    Fetch fetch;
    size_t fetch_trips;  // OCIStmtFetch2 round trips for all rows and the end
  };
  const std::vector<Case> cases = {
      // 1 row with the execute, then 2 a trip (the one asked for and 1 prefetched); the last
      // trip came back full, so one more learns the end.
      {"default of 1 row", "t", {}, 3},
      {"10 rows", "t", {.prefetch_rows = 10, .set_rows = true}, 0},
      {"exactly the 5 rows", "t", {.prefetch_rows = 5, .set_rows = true}, 1},
      {"off", "t", {.set_rows = true, .set_memory = true}, 6},
      {"memory for 2 rows",
       "t",
       {.prefetch_memory = two_rows, .set_rows = true, .set_memory = true},
       2},
      {"the lower of 3 rows and memory for 2",
       "t",
       {.prefetch_rows = 3, .prefetch_memory = two_rows, .set_rows = true, .set_memory = true},
       2},
      {"execute fetching 1 row, 1 prefetched", "t", {.iters = 1}, 2},
      {"LONG turns prefetch off", "l", {.prefetch_rows = 10, .set_rows = true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto rows = root.Rows("SELECT * FROM " + c.table, &error, {}, OCI_DEFAULT, c.fetch);
    EXPECT_EQ(error, "");
    EXPECT_EQ(rows.size(), c.table == "t" ? 5u : 2u);
    const std::vector<std::string> calls = TakeCalls(side);
    // An execute that fetches follows a describe, its own round trip.
    std::vector<std::string> expected(c.fetch.iters > 0 ? 2 : 1, "OCIStmtExecute");
    expected.insert(expected.end(), c.fetch_trips, "OCIStmtFetch2");
    EXPECT_EQ(calls, expected);
  }
}

// OCI_COMMIT_ON_SUCCESS commits in the execute's own round trip; a separate commit costs one.
TEST_F(PlsqlTest, CommitOnSuccessNeedsNoRoundTripOfItsOwn) {
  const std::string side = path_ + ".log";
  Conn root, other;
  ASSERT_EQ(root.Open("root", "Root_pw1"), "");
  ASSERT_EQ(other.Open("root", "Root_pw1"), "");
  ASSERT_EQ(root.Exec("CREATE TABLE t (n NUMBER)"), "");
  Update([&](json& j) { j["log_file"] = side; });
  TakeCalls(side);
  ASSERT_EQ(root.Exec("INSERT INTO t VALUES (1)", {}, OCI_COMMIT_ON_SUCCESS), "");
  EXPECT_EQ(TakeCalls(side), std::vector<std::string>{"OCIStmtExecute"});
  EXPECT_EQ(other.Column("SELECT n FROM t"), std::vector<std::string>{"1"});
  TakeCalls(side);
  ASSERT_EQ(root.Exec("INSERT INTO t VALUES (2)"), "");
  EXPECT_EQ(TakeCalls(side), std::vector<std::string>{"OCIStmtExecute"});
  EXPECT_EQ(other.Column("SELECT n FROM t"), std::vector<std::string>{"1"});
  TakeCalls(side);
  ASSERT_EQ(root.Commit(), "");
  EXPECT_EQ(TakeCalls(side), std::vector<std::string>{"OCITransCommit"});
  EXPECT_EQ(other.Column("SELECT n FROM t"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
