// The connection producer of a SQL database backend: the connection settings decoded from the
// configuration map of `Init`, the pooled connection handle, and the lock that serialises the
// backend's work.
//
// Locking: `Init` and `Close` take the producer's lock; `Connection` expects its caller to hold
// it (the lock is not re-entrant, and `Init` calls `Connection` under it). The public fields are
// checked against that lock as well; `Password` is in addition written under an inner lock so
// that `SecretValues`, which takes no producer lock, may run while an `Init` runs on another
// thread (write `Password` only through `Init`).
//
// Ownership: the producer owns its pool handle; `Connection` hands out shared references to it
// (a `std::shared_ptr<sql::DB>` inside the `std::any`). `RawConfig` is the very map given to the
// last `Init`, shared with whoever gave it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/configmap/config_map.h"
#include "helper/context/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "sql/sql.h"

namespace connutil {

// "connection has not been initialized"
extern const fault::Error ErrNotInitialized;

class SQLConnectionProducer {
 public:
  // A producer for the SQL-layer driver `type` (for example "oci8"), not yet initialised.
  explicit SQLConnectionProducer(std::string type = "") : Type(std::move(type)) {}
  ~SQLConnectionProducer();
  SQLConnectionProducer(const SQLConnectionProducer&) = delete;
  SQLConnectionProducer& operator=(const SQLConnectionProducer&) = delete;

  // Decodes `conf` into the settings (merging: keys absent or null keep the current values),
  // fills the connection string's "{{username}}" and "{{password}}", applies the pool defaults
  // and, with `verify_connection`, opens the pool and pings it. Returns `conf` itself.
  fault::Result<configmap::ConfigMap> Init(const callctx::Context& ctx, configmap::ConfigMap conf,
                                           bool verify_connection) ABSL_LOCKS_EXCLUDED(mu_);
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap conf,
                          bool verify_connection) ABSL_LOCKS_EXCLUDED(mu_);

  // The pool handle (a std::shared_ptr<sql::DB> in the std::any), opened on first use and
  // reopened when the current one fails a ping.
  fault::Result<std::any> Connection(const callctx::Context& ctx)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Closes the pool handle, if any; the settings stay and the next Connection opens a new pool.
  fault::Error Close() ABSL_LOCKS_EXCLUDED(mu_);

  // The current password mapped to "[password]" (the empty text when none is configured).
  std::map<std::string, std::string> SecretValues() const;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.unlock(); }
  // For std::lock_guard and friends.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { Lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION(mu_) { Unlock(); }
  // The producer's lock itself, for a scoped locks::MutexLock.
  locks::Mutex& mutex() ABSL_LOCK_RETURNED(mu_) { return mu_; }

  // The settings, in the order of the configuration record.
  std::string ConnectionURL ABSL_GUARDED_BY(mu_);                 // "connection_url"
  int64_t MaxOpenConnections ABSL_GUARDED_BY(mu_) = 0;            // "max_open_connections"
  int64_t MaxIdleConnections ABSL_GUARDED_BY(mu_) = 0;            // "max_idle_connections"
  configmap::Json MaxConnectionLifetimeRaw ABSL_GUARDED_BY(mu_);  // "max_connection_lifetime"
  std::string Username ABSL_GUARDED_BY(mu_);                      // "username"
  std::string Password ABSL_GUARDED_BY(mu_);                      // "password"
  std::string Type ABSL_GUARDED_BY(mu_);                          // the SQL-layer driver name
  configmap::ConfigMap RawConfig ABSL_GUARDED_BY(mu_);            // the map of the last Init
  bool Initialized ABSL_GUARDED_BY(mu_) = false;

  std::chrono::nanoseconds max_connection_lifetime() const { return max_connection_lifetime_; }

 private:
  fault::Error Decode(const configmap::ConfigMap& conf) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::chrono::nanoseconds max_connection_lifetime_{0};
  std::shared_ptr<sql::DB> db_ ABSL_GUARDED_BY(mu_);
  locks::Mutex mu_;                 // the backend's lock
  mutable locks::Mutex secret_mu_;  // taken with mu_ to write Password, alone to read it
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

  // The decoding error of every value that did not convert; none when all did.
  fault::Error Error() const;

 private:
  const configmap::ConfigMap conf_;
  std::vector<std::string> failures_;
};

}  // namespace connutil
