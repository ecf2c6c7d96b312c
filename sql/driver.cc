#include "sql/driver.h"

#include <map>

#include "helper/locks/locks.h"

namespace sql {

const fault::Error ErrBadConn = fault::New("bad connection");

namespace {

const callctx::Key<SessionTags> kSessionTagsKey{"sql.session-tags"};

struct Registry {
  locks::Mutex mu;
  std::map<std::string, std::shared_ptr<driver::Driver>> drivers ABSL_GUARDED_BY(mu);
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

callctx::Context WithSessionTags(const callctx::Context& ctx, SessionTags tags) {
  return callctx::WithValue(ctx, kSessionTagsKey, std::move(tags));
}

const SessionTags* SessionTagsOf(const callctx::Context& ctx) { return ctx.Value(kSessionTagsKey); }

fault::Error Register(const std::string& name, std::shared_ptr<driver::Driver> drv) {
  if (!drv) return fault::New("cannot register a null SQL driver");
  Registry& r = GetRegistry();
  locks::MutexLock lock(r.mu);
  if (!r.drivers.emplace(name, std::move(drv)).second) {
    return fault::Errorf("an SQL driver is already registered as \"%s\"", name);
  }
  return {};
}

std::shared_ptr<driver::Driver> LookupDriver(const std::string& name) {
  Registry& r = GetRegistry();
  locks::MutexLock lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> Drivers() {
  Registry& r = GetRegistry();
  locks::MutexLock lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, drv] : r.drivers) names.push_back(name);
  return names;
}

}  // namespace sql
