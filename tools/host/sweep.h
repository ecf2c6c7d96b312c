// The sweep: the accounts that carry the managed role and that the server no longer knows.
//
// The plugin's contract has no call that lists accounts, so the host reads them itself, over a
// connection opened exactly as the plugin opens its own: the same connection producer and
// driver, given the configuration the last Init returned (so a rotated root password is used).
// It reads dba_role_privs for the role, bound by name, and leaves out roles that hold the role,
// grantees that hold it WITH ADMIN OPTION (those who manage it, not accounts made with it) and
// the connection's own user. Revoking is the caller's: through the plugin's RevokeUser.
//
// Free of shared state; each call opens and closes its own connection.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"

namespace host {

// Oracle's rule for a name written in a statement: quoted kept as written, else upper-cased.
std::string StoredName(std::string_view name);

// The leases the server still knows: one user name per line of `text`, blanks around a name
// and empty lines ignored, each as Oracle stores it.
std::set<std::string> LeaseList(std::string_view text);

// The accounts that hold `role` (as written in configuration) directly, read over a connection
// made from `config` (an Init configuration of the plugin) through the "oci8" driver; names as
// Oracle stores them, in order.
fault::Result<std::vector<std::string>> MarkedAccounts(const callctx::Context& ctx,
                                                       const configmap::ConfigMap& config,
                                                       const std::string& role);

// The marked accounts that no lease names, in order.
std::vector<std::string> Orphans(const std::vector<std::string>& marked,
                                 const std::set<std::string>& leases);

}  // namespace host
