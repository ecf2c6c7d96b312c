// The framework's test plugin: a `GRPCPlugin` serving the "plugintest.Echo" service, and its
// host-side object. Used by the test plugin program and by the framework's tests.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "echo.grpc.pb.h"
#include "helper/locks/locks.h"
#include "pluginframework/grpc_broker.h"
#include "pluginframework/grpc_server.h"
#include "pluginframework/plugin.h"

namespace plugintest {

// Say: "echo: " + text.
class EchoService : public Echo::Service {
 public:
  explicit EchoService(std::shared_ptr<plugin::GRPCBroker> broker = nullptr)
      : broker_(std::move(broker)) {}
  ~EchoService() override;
  grpc::Status Say(grpc::ServerContext*, const SayRequest* req, SayReply* resp) override;
  grpc::Status ServeBroker(grpc::ServerContext*, const BrokerRequest* req, Empty*) override;
  grpc::Status DialBroker(grpc::ServerContext*, const BrokerRequest* req, SayReply* resp) override;
  grpc::Status Print(grpc::ServerContext*, const SayRequest* req, Empty*) override;

 private:
  std::shared_ptr<plugin::GRPCBroker> broker_;
  locks::Mutex mu_;
  std::vector<std::thread> served_ ABSL_GUARDED_BY(mu_);  // AcceptAndServe calls
};

// What the host dispenses.
struct EchoClient {
  std::unique_ptr<Echo::Stub> stub;
  std::shared_ptr<plugin::GRPCBroker> broker;
};

class EchoPlugin : public plugin::GRPCPlugin {
 public:
  fault::Result<std::any> GRPCClient(const callctx::Context& done,
                                     std::shared_ptr<plugin::GRPCBroker> broker,
                                     std::shared_ptr<grpc::Channel> conn) override;
  fault::Error GRPCServer(std::shared_ptr<plugin::GRPCBroker> broker,
                          plugin::GRPCServerHandle& server) override;
};

// A plugin without a gRPC side (nor any other): its set is served over net/rpc, where it is
// refused when dispensed.
class NoGRPCPlugin : public plugin::Plugin {};

}  // namespace plugintest
