/*
 * Answers echo calls over gRPC and exercises the broker in both directions: one call serves a
 * second echo service under a given id, another dials an id and forwards its text there. The
 * plugin passes its broker to the registered service on one side and to the client object on the
 * other.
 */
#include "echo_plugin.h"

#include <grpcpp/grpcpp.h>

#include "helper/iox/writer.h"

namespace plugintest {

EchoService::~EchoService() {
  // Close comes before the joins, which wait for each AcceptAndServe call to return.
  if (broker_) broker_->Close();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : served_) t.join();
}

grpc::Status EchoService::Say(grpc::ServerContext*, const SayRequest* req, SayReply* resp) {
  resp->set_text("echo: " + req->text());
  return grpc::Status::OK;
}

grpc::Status EchoService::ServeBroker(grpc::ServerContext*, const BrokerRequest* req, Empty*) {
  if (!broker_) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no broker");
  std::lock_guard<std::mutex> lock(mu_);
  // The thread captures its own broker reference and a copy of the id, since the request may be
  // gone once this call returns. OK means only that the thread was started.
  served_.emplace_back([broker = broker_, id = req->id()] {
    broker->AcceptAndServe(id, [](const plugin::GRPCServerOptions& opts) {
      auto server = plugin::DefaultGRPCServer(opts);
      // This inner service has no broker, so its ServeBroker and DialBroker return
      // FAILED_PRECONDITION.
      server->RegisterService(std::make_shared<EchoService>());
      return server;
    });
  });
  return grpc::Status::OK;
}

grpc::Status EchoService::DialBroker(grpc::ServerContext*, const BrokerRequest* req,
                                     SayReply* resp) {
  if (!broker_) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no broker");
  auto conn = broker_->Dial(req->id());
  if (!conn.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, conn.error().Text());
  auto stub = Echo::NewStub(*conn);
  grpc::ClientContext ctx;
  SayRequest say;
  say.set_text(req->text());
  // The far side fills the caller's reply directly, and its status is passed on unchanged.
  return stub->Say(&ctx, say, resp);
}

grpc::Status EchoService::Print(grpc::ServerContext*, const SayRequest* req, Empty*) {
  (void)iox::Stdout()->Write(req->text());
  (void)iox::Stderr()->Write(req->text());
  return grpc::Status::OK;
}

fault::Result<std::any> EchoPlugin::GRPCClient(const callctx::Context&,
                                               std::shared_ptr<plugin::GRPCBroker> broker,
                                               std::shared_ptr<grpc::Channel> conn) {
  auto client = std::make_shared<EchoClient>();
  client->stub = Echo::NewStub(conn);
  client->broker = std::move(broker);
  return std::any(client);
}

fault::Error EchoPlugin::GRPCServer(std::shared_ptr<plugin::GRPCBroker> broker,
                                    plugin::GRPCServerHandle& server) {
  server.RegisterService(std::make_shared<EchoService>(std::move(broker)));
  return {};
}

}  // namespace plugintest
