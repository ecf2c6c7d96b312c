// The plain records of the database contract: statement templates, naming inputs and the
// credentials a creation hands back. A leaf header (standard library only), so the SQL helpers
// below the contract and the contract itself may both include it.
#pragma once

#include <string>
#include <vector>

namespace plugindb {

// The SQL statement templates of one role: four deprecated single texts and their list forms.
// A backend reconciles the two forms before it uses them; the protocol passes all eight through.
struct Statements {
  std::string CreationStatements;
  std::string RevocationStatements;
  std::string RollbackStatements;
  std::string RenewStatements;
  std::vector<std::string> Creation;
  std::vector<std::string> Revocation;
  std::vector<std::string> Rollback;
  std::vector<std::string> Renewal;

  friend bool operator==(const Statements&, const Statements&) = default;
};

// The naming inputs of a new account, both supplied by the host.
struct UsernameConfig {
  std::string DisplayName;
  std::string RoleName;

  friend bool operator==(const UsernameConfig&, const UsernameConfig&) = default;
};

// What `CreateUser` hands back.
struct UserCredentials {
  std::string username;
  std::string password;

  friend bool operator==(const UserCredentials&, const UserCredentials&) = default;
};

}  // namespace plugindb
