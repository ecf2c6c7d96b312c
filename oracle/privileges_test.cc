// The check of the root account on what was read from the database: which privileges and
// views each configuration needs, what is refused before any statement runs, and the one
// message.
#include "oracle/privileges.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "oracle/settings.h"

namespace oracle {
namespace {

// A PDB-local root that holds exactly what the operations need, as the README's table grants.
RootEnvironment Complete() {
  RootEnvironment env;
  env.user = "TARVO";
  env.privileges_read = true;
  env.privileges = {"CREATE SESSION", "CREATE USER", "ALTER USER", "DROP USER", "ALTER SYSTEM"};
  env.admin_privileges = {"CREATE SESSION"};
  env.admin_roles = {"CONNECT"};
  env.roles = {"CONNECT"};
  env.container = Container{"ORCLPDB1", 3};
  env.database_role = "PRIMARY";
  env.server_release = 19;
  env.cluster_sessions = env.local_sessions = true;
  return env;
}

RootNeeds Defaults() {
  RootNeeds needs;
  needs.sample_username = "v_display_role_abcdefgh_1700000000";
  return needs;
}

TEST(PrivilegeCheckTest, CompleteRootLacksNothing) {
  EXPECT_EQ(LackMessage(Complete(), Defaults()), "");
  EXPECT_FALSE(RefusalOf(Complete(), Defaults()));

  // The broad privileges stand in for the ADMIN OPTION grants.
  RootEnvironment broad = Complete();
  broad.admin_privileges.clear();
  broad.admin_roles.clear();
  broad.privileges.insert({"GRANT ANY PRIVILEGE", "GRANT ANY ROLE"});
  EXPECT_EQ(LackMessage(broad, Defaults()), "");
}

TEST(PrivilegeCheckTest, MessageNamesEachMissingPrivilegeAndWhatNeedsIt) {
  struct Case {
    const char* name;
    std::function<void(RootEnvironment&)> take;
    std::string named;  // the part of the message that names it
  };
  const Case cases[] = {
      {"create user", [](RootEnvironment& e) { e.privileges.erase("CREATE USER"); },
       "CREATE USER (creates the users)"},
      {"drop user", [](RootEnvironment& e) { e.privileges.erase("DROP USER"); },
       "DROP USER (drops users at revocation and after a failed creation)"},
      {"alter user", [](RootEnvironment& e) { e.privileges.erase("ALTER USER"); },
       "ALTER USER (locks the account at revocation: disconnect_sessions=true)"},
      {"alter system", [](RootEnvironment& e) { e.privileges.erase("ALTER SYSTEM"); },
       "ALTER SYSTEM (kills sessions: disconnect_sessions=true)"},
      {"grant a privilege", [](RootEnvironment& e) { e.admin_privileges.clear(); },
       "GRANT ANY PRIVILEGE or CREATE SESSION WITH ADMIN OPTION (the sample creation statements "
       "grant CREATE SESSION, the default revocation statements revoke it)"},
      {"grant a role", [](RootEnvironment& e) { e.admin_roles.clear(); },
       "GRANT ANY ROLE or CONNECT WITH ADMIN OPTION (the sample creation statements grant "
       "CONNECT, the default revocation statements revoke it)"},
      {"no session view", [](RootEnvironment& e) { e.cluster_sessions = e.local_sessions = false; },
       "SELECT on SYS.GV_$SESSION, or SELECT ANY DICTIONARY, or SELECT_CATALOG_ROLE (finds the "
       "sessions to kill: disconnect_sessions=true)"},
      {"instance view only", [](RootEnvironment& e) { e.cluster_sessions = false; },
       "gv$session unreadable: sessions on other instances stay out of reach (grant SELECT on "
       "SYS.GV_$SESSION)"},
      {"root without container data",
       [](RootEnvironment& e) {
         e.user = "C##TARVO";
         e.container = Container{"CDB$ROOT", 1};
         e.all_container_data = false;
       },
       "in CDB$ROOT gv$session shows only the root's sessions: sessions in pluggable databases "
       "stay out of reach (ALTER USER C##TARVO SET CONTAINER_DATA=ALL CONTAINER=CURRENT)"},
      {"common root in a pluggable database", [](RootEnvironment& e) { e.user = "C##TARVO"; },
       "common user C##TARVO cannot change its password in pluggable database ORCLPDB1 "
       "(ORA-65066): rotate through CDB$ROOT's service"},
      {"privileges unreadable",
       [](RootEnvironment& e) {
         e.privileges_read = false;
         e.privileges.clear();
       },
       "its privileges could not be read (session_privs), so they are not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootEnvironment env = Complete();
    c.take(env);
    const std::string message = LackMessage(env, Defaults());
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_EQ(message.rfind("root " + env.user, 0), 0u) << message;
    // Only what is missing is named.
    for (const Case& other : cases) {
      if (&other == &c) continue;
      EXPECT_EQ(message.find(other.named), std::string::npos) << message;
    }
  }
}

TEST(PrivilegeCheckTest, OneMessageForEverythingMissing) {
  RootEnvironment env = Complete();
  env.admin_roles.clear();
  env.privileges.erase("ALTER SYSTEM");
  env.cluster_sessions = false;
  EXPECT_EQ(LackMessage(env, Defaults()),
            "root TARVO lacks ALTER SYSTEM (kills sessions: disconnect_sessions=true), GRANT ANY "
            "ROLE or CONNECT WITH ADMIN OPTION (the sample creation statements grant CONNECT, the "
            "default revocation statements revoke it); gv$session unreadable: sessions on other "
            "instances stay out of reach (grant SELECT on SYS.GV_$SESSION) (checked against the "
            "backend's own statements, the default revocation statements and the README's "
            "sample creation statements; a role's own statements may need more)");
}

TEST(PrivilegeCheckTest, WithoutDisconnectingSessionsNoKillOrLookupIsNeeded) {
  RootEnvironment env = Complete();
  env.privileges.erase("ALTER SYSTEM");
  env.privileges.erase("ALTER USER");
  env.cluster_sessions = env.local_sessions = false;
  env.container = Container{"CDB$ROOT", 1};
  env.user = "C##TARVO";
  env.all_container_data = false;
  RootNeeds needs = Defaults();
  needs.disconnect_sessions = false;
  EXPECT_EQ(LackMessage(env, needs), "");
}

TEST(PrivilegeCheckTest, RefusedBeforeAnyStatement) {
  struct Case {
    const char* name;
    std::function<void(RootEnvironment&, RootNeeds&)> set;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"local names in the root",
       [](RootEnvironment& e, RootNeeds&) {
         e.container = Container{"CDB$ROOT", 1};
       },
       "connected to CDB$ROOT, where user names must begin with the common user prefix C## "
       "(ORA-65096 would follow): user name v_display_role_abcdefgh_1700000000 does not; give a "
       "username_template that begins with C## (for example C##{{role_name}}_{{random 8}}), or "
       "connect to a pluggable database's service"},
      {"common names in the root",
       [](RootEnvironment& e, RootNeeds& n) {
         e.container = Container{"CDB$ROOT", 1};
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"common names in a pluggable database",
       [](RootEnvironment&, RootNeeds& n) { n.sample_username = "c##role_abcdefgh"; },
       "connected to pluggable database ORCLPDB1, where local user names must not begin with C## "
       "(ORA-65094 would follow): user name c##role_abcdefgh does; give a username_template "
       "without the prefix, or connect to CDB$ROOT as a common user"},
      {"common-looking names outside a container database",
       [](RootEnvironment& e, RootNeeds& n) {
         e.container = Container{"ORCL", 0};
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"container unknown",
       [](RootEnvironment& e, RootNeeds& n) {
         e.container.reset();
         n.sample_username = "c##role_abcdefgh";
       },
       ""},
      {"physical standby",
       [](RootEnvironment& e, RootNeeds&) { e.database_role = "PHYSICAL STANDBY"; },
       "the database's role is PHYSICAL STANDBY: a standby is open for reading only and refuses "
       "the account statements (ORA-16000 would follow); connect to the primary database"},
      {"snapshot standby (read-write)",
       [](RootEnvironment& e, RootNeeds&) { e.database_role = "SNAPSHOT STANDBY"; }, ""},
      {"password over 30 before 23ai",
       [](RootEnvironment&, RootNeeds& n) { n.password_length = 31; },
       "invalid password_length: 31 is longer than Oracle Database 19 accepts (passwords of at "
       "most 30 bytes before 23ai)"},
      {"password of 30 before 23ai", [](RootEnvironment&, RootNeeds& n) { n.password_length = 30; },
       ""},
      {"password over 30 on 23ai",
       [](RootEnvironment& e, RootNeeds& n) {
         e.server_release = 23;
         n.password_length = 64;
       },
       ""},
      {"release unknown",
       [](RootEnvironment& e, RootNeeds& n) {
         e.server_release.reset();
         n.password_length = 64;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootEnvironment env = Complete();
    RootNeeds needs = Defaults();
    c.set(env, needs);
    fault::Error e = RefusalOf(env, needs);
    EXPECT_EQ(e.Text(), c.error.empty() ? "<nil>" : c.error);
  }
}

TEST(PrivilegeCheckTest, ModeKeyDecodes) {
  struct Case {
    nlohmann::json value;
    PrivilegeCheck want;
    std::string error;
  };
  const Case cases[] = {
      {"warn", PrivilegeCheck::kWarn, ""},
      {"ERROR", PrivilegeCheck::kError, ""},
      {"Off", PrivilegeCheck::kOff, ""},
      {nullptr, PrivilegeCheck::kError, ""},  // null keeps what was set before
      {"strict", PrivilegeCheck::kError,
       "invalid verify_privileges: \"strict\" is not one of warn, error, off"},
      {nlohmann::json::array(), PrivilegeCheck::kError,
       "1 error(s) decoding:\n\n* 'verify_privileges' expected type 'string', got unconvertible "
       "type 'array'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Settings settings;
    settings.verify_privileges = PrivilegeCheck::kError;
    fault::Error e =
        DecodeSettings(configmap::FromJson({{"verify_privileges", c.value}}), settings);
    EXPECT_EQ(e.Text(), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(settings.verify_privileges, c.want);
  }
  Settings fresh;
  EXPECT_EQ(fresh.verify_privileges, PrivilegeCheck::kWarn);
}

}  // namespace
}  // namespace oracle
