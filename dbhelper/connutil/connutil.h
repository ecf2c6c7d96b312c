// The connection producer of a SQL database backend: the connection settings decoded from the
// configuration map of `Init`, the pooled connection handle, and the lock that serialises the
// backend's work.
//
// Locking: `Init` and `Close` take the producer's lock; `Connection` expects its caller to hold
// it (the lock is not re-entrant, and `Init` calls `Connection` under it). The public fields are
// guarded by that lock as well; `Password` is in addition guarded by an inner lock so that
// `SecretValues`, which takes no producer lock, may run while an `Init` runs on another thread
// (write `Password` only through `Init`).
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
#include <mutex>
#include <string>

#include "helper/configmap/config_map.h"
#include "helper/context/context.h"
#include "helper/fault/error.h"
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
                                           bool verify_connection);
  fault::Error Initialize(const callctx::Context& ctx, configmap::ConfigMap conf,
                          bool verify_connection);

  // The pool handle (a std::shared_ptr<sql::DB> in the std::any), opened on first use and
  // reopened when the current one fails a ping. The caller holds the lock.
  fault::Result<std::any> Connection(const callctx::Context& ctx);

  // Closes the pool handle, if any; the settings stay and the next Connection opens a new pool.
  fault::Error Close();

  // The current password mapped to "[password]" (the empty text when none is configured).
  std::map<std::string, std::string> SecretValues() const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // For std::lock_guard and friends.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // The settings, in the order of the configuration record.
  std::string ConnectionURL;                 // "connection_url"
  int64_t MaxOpenConnections = 0;            // "max_open_connections"
  int64_t MaxIdleConnections = 0;            // "max_idle_connections"
  configmap::Json MaxConnectionLifetimeRaw;  // "max_connection_lifetime"; null = absent
  std::string Username;                      // "username"
  std::string Password;                      // "password"
  std::string Type;                          // the SQL-layer driver name
  configmap::ConfigMap RawConfig;            // the map of the last Init
  bool Initialized = false;

  std::chrono::nanoseconds max_connection_lifetime() const { return max_connection_lifetime_; }

 private:
  fault::Error Decode(const configmap::ConfigMap& conf);

  std::chrono::nanoseconds max_connection_lifetime_{0};
  std::shared_ptr<sql::DB> db_;
  std::mutex mu_;                 // the backend's lock
  mutable std::mutex secret_mu_;  // guards Password against SecretValues
};

}  // namespace connutil
