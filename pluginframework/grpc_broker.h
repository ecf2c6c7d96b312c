// The gRPC connection broker: extra connections between plugin and host, each named by a
// 32-bit service id and announced over one long-lived bidirectional stream
// ("/plugin.GRPCBroker/StartStream").
//
// The offering side calls `Accept(id)` (a fresh framework listener, announced to the peer) or
// `AcceptAndServe(id, factory)`; the other side calls `Dial(id)`, which waits up to 5 seconds for
// the announcement. An announcement nobody dials is forgotten 5 seconds after it arrives.
//
// Thread-safety: every operation may be called from any thread. `Run` is the receive loop; the
// creator runs it on a thread it owns. `Close` ends the stream end, makes `Run` return, stops
// every `AcceptAndServe` server gracefully, and may be called any number of times. The
// destructor closes the broker and joins its internal timer thread; `Run` and every
// `AcceptAndServe` call must have returned before it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "grpc_broker.pb.h"
#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "pluginframework/listener.h"
#include "pluginframework/plugin.h"
#include "pluginframework/tls_config.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace plugin {

// "broker closed"
extern const fault::Error ErrBrokerClosed;
// "timeout waiting for connection info"
extern const fault::Error ErrBrokerDialTimeout;

// One end of the broker stream.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Shuts the end down; idempotent. Pending and later Send/Recv fail with ErrBrokerClosed.
  virtual void Close() = 0;
  // The next announcement from the peer.
  virtual fault::Result<ConnInfo> Recv() = 0;
  // Sends an announcement; returns the stream's write error.
  virtual fault::Error Send(const ConnInfo& info) = 0;
};

// The plugin-side end: the "plugin.GRPCBroker" service. `Service()` is registered on the
// plugin's gRPC server; the stream handler runs for as long as the host keeps the stream open.
class GRPCBrokerServer : public BrokerStreamer {
 public:
  GRPCBrokerServer();
  ~GRPCBrokerServer() override;
  void Close() override;
  fault::Result<ConnInfo> Recv() override;
  fault::Error Send(const ConnInfo& info) override;
  // The service to register (shared ownership; it refers back to this end).
  std::shared_ptr<grpc::Service> Service();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<grpc::Service> service_;
};

// The host-side end: opens the stream on `channel` from `StartStream`, which the host runs on a
// thread it owns and which returns once the stream ends (after `Close`, or when the plugin
// goes away).
class GRPCBrokerClient : public BrokerStreamer {
 public:
  explicit GRPCBrokerClient(std::shared_ptr<grpc::Channel> channel);
  ~GRPCBrokerClient() override;
  void Close() override;
  fault::Result<ConnInfo> Recv() override;
  fault::Error Send(const ConnInfo& info) override;
  fault::Error StartStream();

 private:
  std::shared_ptr<GRPCBrokerServer::State> state_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Registers the broker service of `impl` on a server being assembled.
void RegisterGRPCBrokerServer(GRPCServerHandle& server, GRPCBrokerServer& impl);

class GRPCBroker {
 public:
  GRPCBroker(std::shared_ptr<BrokerStreamer> streamer, std::optional<TLSConfig> tls);
  ~GRPCBroker();
  GRPCBroker(const GRPCBroker&) = delete;
  GRPCBroker& operator=(const GRPCBroker&) = delete;

  // The next id, starting at 1; wraps after 2^32-1.
  uint32_t NextId();
  // A fresh listener announced under `id`; the caller owns it. On a failed announcement the
  // listener is closed (its socket file removed) and the error returned.
  fault::Result<std::unique_ptr<Listener>> Accept(uint32_t id);
  // Serves a server from `factory` on the id's listener until the broker closes or the server
  // stops; failures are reported on the plain line logger.
  void AcceptAndServe(uint32_t id, const GRPCServerFactory& factory);
  // A connection to the peer's listener announced under `id` (waits up to 5 seconds).
  fault::Result<std::shared_ptr<grpc::Channel>> Dial(uint32_t id);
  // The receive loop; returns once the stream end fails or closes.
  void Run();
  // Always succeeds.
  fault::Error Close();

 private:
  struct Pending {
    std::optional<ConnInfo> info;                      // the first announcement
    std::optional<callctx::Clock::time_point> expiry;  // 5 s after it arrived
  };
  std::shared_ptr<Pending> GetStream(uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReapLoop();

  std::atomic<uint32_t> next_id_{0};
  const std::shared_ptr<BrokerStreamer> streamer_;
  const std::optional<TLSConfig> tls_;
  callctx::Context done_;
  callctx::CancelFunc fire_done_;

  locks::Mutex mu_;
  locks::CondVar cv_;
  std::map<uint32_t, std::shared_ptr<Pending>> streams_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread reaper_;  // forgets undialled announcements; last member, joined first
};

}  // namespace plugin
