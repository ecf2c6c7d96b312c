// Our "grpc.health.v1.Health" service.
//
// The status table starts with "" SERVING; `SetServingStatus` adds or changes entries. `Check` of
// a name in the table answers its status; any other name fails with NOT_FOUND
// "unknown service". `Watch` sends the current status (SERVICE_UNKNOWN for a name not in the
// table), then every change, until the client cancels or `Shutdown` ends all watches.
// Thread-safe; the table is guarded by the service's own lock.
#pragma once

#include <memory>
#include <string>

namespace grpc {
class Service;
}

namespace plugin {

class HealthServer {
 public:
  HealthServer();
  ~HealthServer();
  // 1 = SERVING, 2 = NOT_SERVING (the wire values).
  void SetServingStatus(const std::string& service, int status);
  // Ends every running Watch; later ones end at once.
  void Shutdown();
  // The service to register.
  std::shared_ptr<grpc::Service> Service();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plugin
