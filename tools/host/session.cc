/*
 * Opens a transaction on a pool limited to one connection, asks the database who is logged in, and
 * then hands the transaction to a thread that keeps asking. That thread sleeps on the session's
 * context, so cancelling the context both wakes it and tells it that the end was requested. The
 * outcome passes to callers through two fields under a mutex. Closing must join the thread before
 * touching the transaction, since the two would otherwise use it at once.
 */
#include "tools/host/session.h"

#include <cctype>
#include <condition_variable>
#include <utility>

#include "sql/oci8/oci8.h"

namespace host {
namespace {

// Keeps "/" and "@" inside a credential from being read as separators: "p@s/1" becomes
// "p%40s%2F1". Iterating as unsigned char keeps bytes above 127 valid for isalnum and makes the
// shift by 4 an index from 0 to 15.
std::string Escape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

fault::Result<std::string> QueryUser(const callctx::Context& ctx, sql::Tx& tx) {
  auto rows = tx.Query(ctx, "SELECT USER FROM dual");
  if (!rows.ok()) return rows.error();
  std::string name;
  // No row can mean a failed query or an empty result, so the stored error is checked first.
  if (!rows->Next()) {
    if (auto err = rows->Err()) return err;
    return fault::New("the session query returned no row");
  }
  if (auto err = rows->Scan({&name})) return err;
  if (auto err = rows->Close()) return err;
  return name;
}

}  // namespace

std::string SessionDSN(const std::string& user, const std::string& password,
                       const std::string& connect) {
  return Escape(user) + "/" + Escape(password) + "@" + connect;
}

fault::Result<std::unique_ptr<HeldSession>> HeldSession::Open(
    const std::string& user, const std::string& password, const std::string& connect,
    std::chrono::milliseconds hold_for, Report report, std::chrono::milliseconds probe) {
  oci8::Register();
  std::unique_ptr<HeldSession> s(new HeldSession());
  s->user_ = user;
  s->report_ = std::move(report);
  auto db = sql::DB::Open("oci8", SessionDSN(user, password, connect));
  if (!db.ok()) return db.error();
  s->db_ = *db;
  s->db_->SetMaxOpenConns(1);
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;

  // One 30-second limit covers both the login and the first query.
  auto open_ctx = callctx::WithTimeout(ctx, std::chrono::seconds(30));
  auto tx = s->db_->BeginTx(open_ctx.first);
  if (!tx.ok()) {
    open_ctx.second();
    s->Close();
    return tx.error();
  }
  s->tx_.emplace(std::move(tx).value());
  auto name = QueryUser(open_ctx.first, *s->tx_);
  open_ctx.second();
  if (!name.ok()) {
    s->Close();
    return name.error();
  }
  s->db_user_ = *name;
  // Started last, when every field it reads is set. The raw pointer stays valid because the
  // destructor joins the thread.
  s->watcher_ = std::thread([raw = s.get(), hold_for, probe] { raw->Watch(hold_for, probe); });
  return s;
}

void HeldSession::Watch(std::chrono::milliseconds hold_for, std::chrono::milliseconds probe) {
  const auto until =
      hold_for.count() > 0 ? callctx::Clock::now() + hold_for : callctx::Clock::time_point::max();
  std::optional<fault::Error> why;
  for (;;) {
    // Sleeps to the next probe or the deadline, whichever is nearer. With a hold of 250 ms, a
    // probe of 100 ms and instant queries, it wakes at 100, 200 and 250 ms; the last wake ends the
    // hold without a query.
    auto next = std::min(until, callctx::Clock::now() + probe);
    if (ctx_.WaitUntil(next)) break;  // Close
    if (callctx::Clock::now() >= until) break;
    auto name = QueryUser(ctx_, *tx_);
    if (!name.ok()) {
      // A query that fails because Close cancelled the context is not the database's doing, so no
      // reason is recorded.
      if (!ctx_.Err()) why = name.error();
      break;
    }
  }
  // Runs on the watcher thread without holding mu_, so the callback may call Alive, which still
  // returns true at this point.
  if (why && report_) report_("session of " + user_ + " ended: " + why->Text());
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  why_ = why;
  cv_.notify_all();
}

bool HeldSession::Alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !ended_;
}

// An empty result is ambiguous: the timeout passed, the hold ran out, or Close was called. Alive
// tells the first case from the others.
std::optional<fault::Error> HeldSession::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return ended_; });
  return why_;
}

void HeldSession::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  cancel_();
  if (watcher_.joinable()) watcher_.join();
  if (tx_) {
    (void)tx_->Rollback();
    tx_.reset();
  }
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  std::lock_guard<std::mutex> state(mu_);
  ended_ = true;
}

HeldSession::~HeldSession() { Close(); }

}  // namespace host
