#include "tools/host/sweep.h"

#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "dbhelper/connutil/connutil.h"
#include "sql/oci8/oci8.h"
#include "sql/sql.h"

namespace host {

namespace {

// The role and the grantee are bound, never spliced.
constexpr const char* kGrantees =
    "SELECT grantee, admin_option FROM dba_role_privs WHERE granted_role = :1";
constexpr const char* kRoles = "SELECT role FROM dba_roles";
constexpr const char* kUser = "SELECT USER FROM dual";

}  // namespace

std::string StoredName(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    return std::string(name.substr(1, name.size() - 2));
  }
  return absl::AsciiStrToUpper(std::string(name));
}

std::set<std::string> LeaseList(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    absl::StripAsciiWhitespace(&line);
    if (!line.empty()) out.insert(StoredName(line));
  }
  return out;
}

fault::Result<std::vector<std::string>> MarkedAccounts(const callctx::Context& ctx,
                                                       const configmap::ConfigMap& config,
                                                       const std::string& role) {
  oci8::Register();
  connutil::SQLConnectionProducer producer("oci8");
  auto inited = producer.Init(ctx, config, true);
  if (!inited.ok()) return fault::Wrapf("connecting as the plugin does: {{err}}", inited.error());
  std::vector<std::vector<std::string>> grantees, roles, user;
  fault::Error failure;
  {
    connutil::BackendReaderLock lock(producer.mutex());
    auto db = producer.Connection(ctx);
    if (!db.ok()) {
      failure = db.error();
    } else {
      auto g = sql::QueryTexts(ctx, **db, kGrantees, 2, {sql::Value(StoredName(role))});
      auto r = g.ok() ? sql::QueryTexts(ctx, **db, kRoles, 1, {}) : g.error();
      auto u = r.ok() ? sql::QueryTexts(ctx, **db, kUser, 1, {}) : r.error();
      if (!u.ok()) {
        failure = u.error();
      } else {
        grantees = *std::move(g);
        roles = *std::move(r);
        user = *std::move(u);
      }
    }
  }
  fault::Error closed = producer.Close();
  if (failure) return fault::Wrapf("reading the holders of role " + role + ": {{err}}", failure);
  if (closed) return closed;
  std::set<std::string> not_accounts;
  for (const auto& row : roles) not_accounts.insert(row[0]);
  for (const auto& row : user) not_accounts.insert(row[0]);
  std::vector<std::string> out;
  for (const auto& row : grantees) {
    if (row[1] == "YES" || not_accounts.contains(row[0])) continue;
    out.push_back(row[0]);
  }
  return out;
}

std::vector<std::string> Orphans(const std::vector<std::string>& marked,
                                 const std::set<std::string>& leases) {
  std::vector<std::string> out;
  for (const std::string& name : marked) {
    if (!leases.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace host
