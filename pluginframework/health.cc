/*
 * Serves health checks from a table of names and statuses, and pushes new statuses to open
 * watches. Check reads the table once; Watch puts a reactor in a set and sends the present status;
 * SetServingStatus writes the table and passes the status on through Changed. One mutex guards the
 * table, the set and the write state of the reactors, so Watch registers and looks up in one step
 * and no status set in between is lost. A reactor stays in the set until gRPC is done with it.
 */
#include "pluginframework/health.h"

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "grpc_health.grpc.pb.h"
#include "helper/locks/locks.h"

namespace plugin {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

class WatchReactor;

// Shared by the HealthServer, the holders of what Service returns and every open reactor, so it
// can outlive the HealthServer.
struct HealthServer::Impl : public grpc::health::v1::Health::CallbackService,
                            public std::enable_shared_from_this<HealthServer::Impl> {
  locks::Mutex mu;
  std::map<std::string, HealthCheckResponse::ServingStatus> table ABSL_GUARDED_BY(mu);
  std::set<WatchReactor*> watches ABSL_GUARDED_BY(mu);
  bool shutdown ABSL_GUARDED_BY(mu) = false;

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx, const HealthCheckRequest* req,
                                  HealthCheckResponse* resp) override;
  grpc::ServerWriteReactor<HealthCheckResponse>* Watch(grpc::CallbackServerContext* ctx,
                                                       const HealthCheckRequest* req) override;
  void Changed(const std::string& service) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

// One Watch call; the reactor deletes itself in OnDone.
class WatchReactor : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchReactor(std::shared_ptr<HealthServer::Impl> impl, std::string service)
      : impl_(std::move(impl)), service_(std::move(service)) {}

  void Start(HealthCheckResponse::ServingStatus status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) {
    if (impl_->shutdown) {
      FinishLocked(grpc::Status::OK);
      return;
    }
    Push(status);
  }
  // gRPC allows one write at a time, so a status that comes during a write is parked, and a newer
  // one replaces it. With 1 being written, 2 and then 1 arriving send just 1 and 1: the reader
  // gets the latest status, not each step.
  void Push(HealthCheckResponse::ServingStatus status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) {
    if (finished_) return;
    if (writing_) {
      pending_ = status;
      return;
    }
    writing_ = true;
    // StartWrite keeps the pointer, so current_ must not change until OnWriteDone.
    current_.set_status(status);
    StartWrite(&current_);
  }
  // Finish may be called once per call, but a cancel, a failed write and Shutdown can all lead
  // here; the first one decides the status.
  void FinishLocked(const grpc::Status& status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) {
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }
  const std::string& service() const { return service_; }
  // Tells the analysis that this reactor's lock is held: for a caller that holds the lock of the
  // Impl the reactor belongs to (every reactor of one Impl shares its lock).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK(impl_->mu) {}

  void OnWriteDone(bool ok) override {
    locks::MutexLock lock(impl_->mu);
    // Cleared first, or the Push below would park the status again with no write left to send it.
    writing_ = false;
    if (!ok) {
      FinishLocked(grpc::Status::CANCELLED);
      return;
    }
    if (pending_) {
      auto next = *pending_;
      pending_.reset();
      Push(next);
    }
  }
  void OnCancel() override {
    locks::MutexLock lock(impl_->mu);
    FinishLocked(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    {
      // The lock must be released before the delete: this reactor may hold the last reference to
      // the Impl, and with it the mutex.
      locks::MutexLock lock(impl_->mu);
      impl_->watches.erase(this);
    }
    delete this;
  }

 private:
  std::shared_ptr<HealthServer::Impl> impl_;
  const std::string service_;
  HealthCheckResponse current_ ABSL_GUARDED_BY(impl_->mu);
  std::optional<HealthCheckResponse::ServingStatus> pending_ ABSL_GUARDED_BY(impl_->mu);
  bool writing_ ABSL_GUARDED_BY(impl_->mu) = false;
  bool finished_ ABSL_GUARDED_BY(impl_->mu) = false;
};

grpc::ServerUnaryReactor* HealthServer::Impl::Check(grpc::CallbackServerContext* ctx,
                                                    const HealthCheckRequest* req,
                                                    HealthCheckResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  locks::MutexLock lock(mu);
  auto it = table.find(req->service());
  if (it == table.end()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    resp->set_status(it->second);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthServer::Impl::Watch(
    grpc::CallbackServerContext*, const HealthCheckRequest* req) {
  auto* reactor = new WatchReactor(shared_from_this(), req->service());
  locks::MutexLock lock(mu);
  watches.insert(reactor);
  auto it = table.find(req->service());
  reactor->AssertHeld();
  reactor->Start(it == table.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second);
  return reactor;
}

void HealthServer::Impl::Changed(const std::string& service) {
  // The entry must exist, as [] would add one for an unknown name; SetServingStatus writes it
  // first.
  auto status = table[service];
  for (WatchReactor* w : watches) {
    w->AssertHeld();
    if (w->service() == service) w->Push(status);
  }
}

HealthServer::HealthServer() : impl_(std::make_shared<Impl>()) {
  impl_->table[""] = HealthCheckResponse::SERVING;
}

HealthServer::~HealthServer() = default;

void HealthServer::SetServingStatus(const std::string& service, int status) {
  locks::MutexLock lock(impl_->mu);
  impl_->table[service] = static_cast<HealthCheckResponse::ServingStatus>(status);
  impl_->Changed(service);
}

void HealthServer::Shutdown() {
  locks::MutexLock lock(impl_->mu);
  // Never cleared, so a later Watch finishes in Start without a status. The table is left alone,
  // and Check goes on answering from it.
  impl_->shutdown = true;
  for (WatchReactor* w : impl_->watches) {
    w->AssertHeld();
    w->FinishLocked(grpc::Status::OK);
  }
}

std::shared_ptr<grpc::Service> HealthServer::Service() { return impl_; }

}  // namespace plugin
