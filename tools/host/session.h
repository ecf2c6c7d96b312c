// A database session held open through the project's own "oci8" driver, to show that an
// account can log in and to give revocation a live session to end.
//
// `Open` logs in as `user` on `connect` (an Oracle connect identifier) and proves the session
// with "SELECT USER FROM dual" inside a transaction, which pins the one connection for as long
// as the session is held. A watcher thread repeats that query every `probe` interval; the first
// failure (for instance "ORA-00028: your session has been killed") ends the hold and is
// reported once through `report`. The hold also ends after `hold_for` (zero: until `Close`).
//
// Ownership: the object owns the pool, the transaction and the watcher thread; `Close` (or the
// destructor) stops the watcher, joins it, rolls back and closes the pool. The password is kept
// only inside the driver's connection string and never reported.
//
// Thread-safety: `Alive`, `Ended` and `Close` may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "sql/sql.h"

namespace host {

// The oci8 connection string "user/password@connect" with both credentials percent-encoded.
std::string SessionDSN(const std::string& user, const std::string& password,
                       const std::string& connect);

class HeldSession {
 public:
  using Report = std::function<void(const std::string& line)>;

  static fault::Result<std::unique_ptr<HeldSession>> Open(
      const std::string& user, const std::string& password, const std::string& connect,
      std::chrono::milliseconds hold_for, Report report,
      std::chrono::milliseconds probe = std::chrono::milliseconds(100));
  ~HeldSession();
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

  // The name the database reported for the session's user.
  const std::string& DatabaseUser() const { return db_user_; }
  bool Alive() const;
  // Waits until the hold has ended (or `timeout` passed); returns the error that ended it, if
  // the database ended it.
  std::optional<fault::Error> WaitEnded(std::chrono::milliseconds timeout) const;
  void Close();

 private:
  HeldSession() = default;
  void Watch(std::chrono::milliseconds hold_for, std::chrono::milliseconds probe);

  std::string user_;
  std::string db_user_;
  Report report_;
  std::shared_ptr<sql::DB> db_;
  std::optional<sql::Tx> tx_;  // only the watcher thread uses it once started

  callctx::Context ctx_;
  callctx::CancelFunc cancel_;

  mutable locks::Mutex mu_;
  mutable locks::CondVar cv_;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<fault::Error> why_ ABSL_GUARDED_BY(mu_);

  locks::Mutex close_mu_;  // serialises Close
  std::thread watcher_;
};

}  // namespace host
