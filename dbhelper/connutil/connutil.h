// The connection producer of a SQL database backend: the connection settings decoded from the
// configuration map of `Init`, the pooled connection handle, and the backend's lock.
//
// Locking: the backend's lock (`BackendLock`) is held shared by operations that only use the
// pool, so they run side by side up to the pool's limit, and exclusively by `Init`, `Close` and
// whatever changes the settings (a root rotation, through `PasswordRotated`). An operation
// therefore sees one configuration from its start to its end, and a change waits for the
// operations in flight and keeps new ones out until it is done. `Init` and `Close` take the
// lock themselves; `Connection`, `InitLocked` and `PasswordRotated` expect the caller to hold
// it (shared is enough for `Connection`). The lock is not re-entrant. The settings are guarded
// by it: their accessors are read under either mode, and they change only under the exclusive
// one; the password is in addition guarded by an inner lock so that `SecretValues`, which takes
// no backend lock, may run while an `Init` runs on another thread.
//
// The pool: opened on first use, with the settings of the moment. A change of what it was
// opened with (the filled connection string, user name, password, limits or connection age)
// retires it: `Init` closes it (no operation is in flight then) and the next use opens a new
// one. A rotation (`PasswordRotated`) hands the old pool to a retirer that closes it on a thread
// of its own, so that the call that changed the password answers without waiting for the old
// connections' logoffs (a password change ends no open session); `Close` and the destructor wait
// for that, so that no connection is left open after them. `Connection` checks the pool with a ping
// only once it has sat idle for longer than "ping_interval" (a duration, default 1s; 0 checks on
// every call), and replaces a pool that fails the check; a pool in steady use costs no extra round
// trip. A connection that breaks while in use is dropped by the pool and replaced on the next
// request.
//
// Ownership: the producer owns its pool handle; `Connection` hands out shared references to it,
// and a replaced pool closes when the last of them goes. `raw_config()` is the very map given to
// the last `Init`, shared with whoever gave it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "dbhelper/connutil/backend_lock.h"
#include "dbhelper/connutil/retirer.h"
#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "sql/sql.h"

namespace connutil {

// The value of a configuration key: an exact match, else the first key equal to it ignoring
// ASCII case; nullptr when absent or null.
const configmap::Json* FindKey(const configmap::Json& obj, std::string_view key);

// A duration key's value: a JSON number of whole seconds (5 or 5.0; 2.5 is refused), or a text
// as parseutil::ParseDurationSecond reads it ("30s", "2.5s", "1h", or whole seconds "5"); fails
// with "invalid <key>: ...". The sign is the caller's to check.
fault::Result<std::chrono::nanoseconds> ParseDurationKey(std::string_view key,
                                                         const configmap::Json& raw);

// "connection has not been initialized"
extern const fault::Error ErrNotInitialized;

class SQLConnectionProducer {
 public:
  // How long the pool may sit idle before it is checked, unless "ping_interval" says otherwise.
  static constexpr std::chrono::nanoseconds kDefaultPingInterval = std::chrono::seconds(1);

  // A producer for the SQL-layer driver `type` (for example "oci8"), not yet initialised.
  explicit SQLConnectionProducer(std::string type = "") : type_(std::move(type)) {}
  ~SQLConnectionProducer();
  SQLConnectionProducer(const SQLConnectionProducer&) = delete;
  SQLConnectionProducer& operator=(const SQLConnectionProducer&) = delete;

  // Takes the lock exclusively and runs `InitLocked`.
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap conf,
                                           bool verify_connection) ABSL_LOCKS_EXCLUDED(mu_);
  // Decodes `conf` into the settings (merging: keys absent or null keep the current values),
  // fills the connection string's "{{username}}" and "{{password}}" (percent-encoded as user
  // information, which the connection string's decoding undoes), applies the pool defaults,
  // retires a pool opened with other settings and, with `verify_connection`, pings the pool of
  // the new settings (opening it). Returns `conf` itself. The caller holds the lock exclusively.
  fault::Result<configmap::ConfigMap> InitLocked(const callctx::Context& ctx,
                                                 configmap::ConfigMap conf, bool verify_connection)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap conf,
                          bool verify_connection) ABSL_LOCKS_EXCLUDED(mu_);

  // The pool handle (never null), opened on first use, checked after an idle spell and replaced
  // when it fails the check. The caller holds the lock, shared or exclusive; callers may run it
  // at once.
  fault::Result<std::shared_ptr<sql::DB>> Connection(const callctx::Context& ctx)
      ABSL_SHARED_LOCKS_REQUIRED(mu_);

  // The root password was changed to `password` in the database: it becomes `password()`, the
  // connection string is filled again from its template, and the pool (logged in with the old
  // one) is let go, so that the next operation logs in with the new one. The old pool is closed
  // after this returns, on the retirer's thread (its sessions stay open until then). The caller
  // holds the lock exclusively.
  void PasswordRotated(const std::string& password) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // While `hold` is true, pools let go by `PasswordRotated` stay open until it is lifted or
  // `Close` runs: for tests that look at what a rotation did before its old pool went.
  void HoldRetirement(bool hold) { retirer_.Hold(hold); }

  // Logs in once with the current user name and `password` (the connection string filled from
  // its template with them) on a connection of its own, closed again before it returns; the
  // pool is left alone. No error: the database took that password. For a rotation whose outcome
  // is in doubt. The caller holds the lock (shared is enough).
  fault::Error CheckLogin(const callctx::Context& ctx, const std::string& password) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_);

  // Whether the filled connection string logs in with external credentials (a wallet,
  // Kerberos, the operating system) instead of a user name and password, as its driver reads
  // it: a password in the settings is then not the one the database checks, and changing it in
  // the database would not change the login. False before Init. The caller holds the lock.
  bool UsesExternalCredentials() const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  // Closes the pool handle, if any, and waits until the pools let go before are closed; the
  // settings stay and the next Connection opens a new pool.
  fault::Error Close() ABSL_LOCKS_EXCLUDED(mu_);

  // The current password mapped to "[password]" (the empty text when none is configured).
  std::map<std::string, std::string> SecretValues() const;

  // The backend's lock, taken and released exclusively.
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.unlock(); }
  // The lock itself, for a scoped BackendWriterLock or BackendReaderLock.
  BackendLock& mutex() const ABSL_LOCK_RETURNED(mu_) { return mu_; }

  // The settings, in the order of the configuration record; read under either mode of the lock.
  // "connection_url" with "{{username}}" and "{{password}}" filled.
  const std::string& connection_url() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return connection_url_;
  }
  int64_t max_open_connections() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return max_open_connections_;
  }
  int64_t max_idle_connections() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return max_idle_connections_;
  }
  // "max_connection_lifetime" as given ("0s" after an Init without it; null before one).
  const configmap::Json& max_connection_lifetime_raw() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return max_connection_lifetime_raw_;
  }

  // The pool limit the producer settled on ("max_open_connections" as decoded, 0 read as the
  // default of 2): positive, or negative for no limit; 0 until an `Init` has got that far. It is
  // what the next pool opens with. Takes no lock, so a caller may ask at any time (the service
  // sizes its workers by it after each successful `Init`).
  int64_t SettledMaxOpenConnections() const {
    return settled_max_open_.load(std::memory_order_acquire);
  }

  std::chrono::nanoseconds max_connection_lifetime() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return max_connection_lifetime_;
  }
  const std::string& username() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return username_; }
  const std::string& password() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return password_; }
  // "ping_interval": how long the pool may sit idle before `Connection` checks it.
  std::chrono::nanoseconds ping_interval() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return ping_interval_;
  }
  // The SQL-layer driver name given at construction.
  const std::string& type() const { return type_; }
  // The very map of the last Init (null before one, or when it was given none).
  const configmap::ConfigMap& raw_config() const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return raw_config_;
  }
  // Whether an Init got as far as a usable connection string and limits.
  bool initialized() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return initialized_; }

 private:
  // What a pool is opened with; a pool whose settings differ from the current ones is retired.
  struct PoolSettings {
    std::string url;
    std::string username;
    std::string password;
    int64_t max_open = 0;
    int64_t max_idle = 0;
    std::chrono::nanoseconds lifetime{0};
    bool operator==(const PoolSettings&) const = default;
  };

  fault::Error Decode(const configmap::ConfigMap& conf) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  PoolSettings CurrentPoolSettings() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Closes the pool when `only_if_changed` is false or its settings are no longer the current
  // ones. The caller holds the lock exclusively.
  void RetirePool(bool only_if_changed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // connection_url_ from its template, with the current user name and password.
  void FillConnectionURL() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The connection string's template filled with the current user name and `password`.
  std::string FilledURL(const std::string& password) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // The SQL layer's name of the driver `type_` names.
  std::string DriverName() const;
  fault::Result<std::shared_ptr<sql::DB>> Pool(const callctx::Context& ctx, bool check)
      ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const std::string type_;                           // the SQL-layer driver name
  mutable BackendLock mu_;                           // the backend's lock
  std::string url_template_ ABSL_GUARDED_BY(mu_);    // "connection_url" as given
  std::string connection_url_ ABSL_GUARDED_BY(mu_);  // url_template_, filled
  int64_t max_open_connections_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t max_idle_connections_ ABSL_GUARDED_BY(mu_) = 0;
  configmap::Json max_connection_lifetime_raw_ ABSL_GUARDED_BY(mu_);  // null = absent
  std::chrono::nanoseconds max_connection_lifetime_ ABSL_GUARDED_BY(mu_){0};
  std::string username_ ABSL_GUARDED_BY(mu_);
  std::string password_ ABSL_GUARDED_BY(mu_);  // written under secret_mu_ too
  configmap::ConfigMap raw_config_ ABSL_GUARDED_BY(mu_);
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
  configmap::Json ping_interval_raw_ ABSL_GUARDED_BY(mu_);  // null = absent
  std::chrono::nanoseconds ping_interval_ ABSL_GUARDED_BY(mu_) = kDefaultPingInterval;

  // The pool and its checks, which operations holding the lock shared may change at once.
  mutable locks::Mutex pool_mu_ ABSL_ACQUIRED_AFTER(mu_);
  std::shared_ptr<sql::DB> db_ ABSL_GUARDED_BY(pool_mu_);
  PoolSettings db_settings_ ABSL_GUARDED_BY(pool_mu_);  // what db_ was opened with
  std::chrono::steady_clock::time_point last_check_ ABSL_GUARDED_BY(pool_mu_);

  mutable locks::Mutex secret_mu_;  // guards password_ against SecretValues

  PoolRetirer retirer_;  // closes the pools that rotations let go

  // max_open_connections_ once defaulted, published for readers that hold no lock; written only
  // under the exclusive backend lock.
  std::atomic<int64_t> settled_max_open_{0};
};

// Reads further keys of a configuration map the way `Init` reads the producer's own, for
// backends that take settings of their own: a key matches exactly, else ignoring case; an
// absent or null value leaves the caller's field alone; texts and integers convert weakly as in
// `Init`. Every value that does not convert adds one reason, and `Error` gathers them into the
// same "N error(s) decoding:" error that `Init` reports. Shares the map (reading it only); use
// one decoder from one thread.
class LenientDecoder {
 public:
  explicit LenientDecoder(const configmap::ConfigMap& conf) : conf_(conf) {}

  // True when `key` is present and its value converted into `*out`; `*out` is untouched
  // otherwise.
  bool Text(const char* key, std::string* out);
  bool Int(const char* key, int64_t* out);
  // With the lenient boolean rules of parseutil::ParseBool.
  bool Bool(const char* key, bool* out);

  // The decoding error of every value that did not convert; none when all did.
  fault::Error Error() const;

 private:
  const configmap::ConfigMap conf_;
  std::vector<std::string> failures_;
};

}  // namespace connutil
