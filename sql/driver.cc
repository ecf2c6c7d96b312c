/*
 * Keeps a process-wide table of SQL drivers by name, with one mutex guarding registration, lookup
 * and listing.
 */
#include "sql/driver.h"

#include <map>
#include <mutex>

namespace sql {

const fault::Error ErrBadConn = fault::New("driver: bad connection");

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<driver::Driver>> drivers;  // guarded by mu
};

Registry& GetRegistry() {
  // Built on first use, so drivers may register from static initialisers in other source files.
  static Registry registry;
  return registry;
}

}  // namespace

fault::Error Register(const std::string& name, std::shared_ptr<driver::Driver> drv) {
  if (!drv) return fault::New("sql: Register driver is nil");
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // emplace does not replace an existing entry, so the first driver stays registered when a name
  // is repeated.
  if (!r.drivers.emplace(name, std::move(drv)).second) {
    return fault::Errorf("sql: Register called twice for driver %s", name);
  }
  return {};
}

std::shared_ptr<driver::Driver> LookupDriver(const std::string& name) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> Drivers() {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, drv] : r.drivers) names.push_back(name);
  return names;
}

}  // namespace sql
