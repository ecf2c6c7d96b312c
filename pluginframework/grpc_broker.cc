/*
 * Announces extra connections over one bidirectional gRPC stream and matches them to callers by
 * service id. Accept opens a listener and sends its address through the streamer; on the peer, Run
 * receives it, files it under its id and wakes Dial, which connects there. Both stream ends use
 * the same State type, where Send and Recv callers meet the threads of RunStream. A closed State
 * stays closed, and the end of the stream also closes the broker.
 */
#include "pluginframework/grpc_broker.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <deque>
#include <functional>

#include "logging/global.h"
#include "pluginframework/grpc_creds.h"
#include "pluginframework/grpc_server.h"

namespace plugin {

const fault::Error ErrBrokerClosed = fault::New("broker closed");
const fault::Error ErrBrokerDialTimeout = fault::New("timeout waiting for connection info");

namespace {

constexpr char kStartStreamMethod[] = "/plugin.GRPCBroker/StartStream";
constexpr auto kBrokerWait = std::chrono::seconds(5);

// Shared by the waiting Send and the sending thread. The flags and result change under mu; info is
// read without it, as Send leaves it alone once queued.
struct SendRequest {
  ConnInfo info;
  bool taken = false;
  bool done = false;
  fault::Error result;
};

}  // namespace

// The queues of one stream end, shared by its Send/Recv callers and the stream tasks.
struct GRPCBrokerServer::State {
  locks::Mutex mu;
  locks::CondVar cv;
  bool quit ABSL_GUARDED_BY(mu) = false;
  std::deque<std::shared_ptr<SendRequest>> sends ABSL_GUARDED_BY(mu);     // not yet taken
  std::optional<ConnInfo> recv ABSL_GUARDED_BY(mu);                       // handed over to Recv
  std::map<uint64_t, std::function<void()>> cancels ABSL_GUARDED_BY(mu);  // running streams
  uint64_t next_cancel ABSL_GUARDED_BY(mu) = 0;

  // The cancels run under mu, so RunStream can withdraw its own and know that no late call
  // follows.
  void Close() {
    locks::MutexLock lock(mu);
    if (quit) return;
    quit = true;
    for (auto& [id, cancel] : cancels) cancel();
    cv.notify_all();
  }

  fault::Result<ConnInfo> Recv() {
    locks::UniqueLock lock(mu);
    cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return quit || recv.has_value(); });
    if (quit) return ErrBrokerClosed;
    ConnInfo info = std::move(*recv);
    recv.reset();
    cv.notify_all();
    return info;
  }

  fault::Error Send(const ConnInfo& info) {
    auto req = std::make_shared<SendRequest>();
    req->info = info;
    locks::UniqueLock lock(mu);
    if (quit) return ErrBrokerClosed;
    sends.push_back(req);
    cv.notify_all();
    // A request already taken is waited for even after quit, because its write is running and will
    // set done. One still queued is never taken after quit, so it is withdrawn and fails.
    cv.wait(lock,
            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return req->done || (quit && !req->taken); });
    if (req->done) return req->result;
    std::erase(sends, req);
    return ErrBrokerClosed;
  }

  // Runs one stream: a sending thread writes queued announcements, this thread reads the
  // peer's and hands each to Recv. Closes the end on every way out. `cancel` unblocks the
  // stream's reads and writes. Reports nothing: a failed read tells no more than that the stream
  // ended, and the call's gRPC status says why.
  template <typename Stream>
  void RunStream(Stream* stream, std::function<void()> cancel) {
    uint64_t cancel_id;
    {
      // The quit test and the registration share one lock hold: Close runs only the cancels it
      // finds, so a stream added later would never be cancelled.
      locks::MutexLock lock(mu);
      if (quit) return;
      cancel_id = next_cancel++;
      cancels.emplace(cancel_id, std::move(cancel));
    }
    std::thread sender([&] {
      locks::UniqueLock lock(mu);
      for (;;) {
        cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return quit || !sends.empty(); });
        if (quit) return;
        std::shared_ptr<SendRequest> req = sends.front();
        sends.pop_front();
        req->taken = true;
        // Write may block, and Close needs mu to cancel it. This thread is the only writer, as
        // gRPC allows one write at a time beside one read.
        lock.unlock();
        bool ok = stream->Write(req->info);
        lock.lock();
        if (!ok) req->result = fault::New("broker stream closed while sending");
        req->done = true;
        cv.notify_all();
      }
    });
    for (;;) {
      ConnInfo msg;
      if (!stream->Read(&msg)) break;
      locks::UniqueLock lock(mu);
      // Another stream on the same State may have filled the slot, so it must empty first. The
      // second wait stops reading ahead: the next Read follows once Recv has taken this message.
      cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return quit || !recv.has_value(); });
      if (quit) break;
      recv = std::move(msg);
      cv.notify_all();
      cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return quit || !recv.has_value(); });
      if (quit) break;
    }
    {
      // From here Close cannot call the cancel, whose captured call context may end once RunStream
      // returns. Close must precede the join, since the sender leaves its loop only on quit.
      locks::MutexLock lock(mu);
      cancels.erase(cancel_id);
    }
    Close();
    sender.join();
  }
};

namespace {

class BrokerService : public grpc::Service {
 public:
  explicit BrokerService(std::shared_ptr<GRPCBrokerServer::State> state)
      : state_(std::move(state)) {
    // Registered by hand under the path the client end also uses. The handler keeps a plain
    // pointer to this service, which must outlive its calls.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kStartStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<BrokerService, ConnInfo, ConnInfo>(
            [](BrokerService* service, grpc::ServerContext* ctx,
               grpc::ServerReaderWriter<ConnInfo, ConnInfo>* stream) {
              return service->StartStream(ctx, stream);
            },
            this)));
  }

  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<ConnInfo, ConnInfo>* stream) {
    state_->RunStream(stream, [ctx] { ctx->TryCancel(); });
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<GRPCBrokerServer::State> state_;
};

}  // namespace

GRPCBrokerServer::GRPCBrokerServer()
    : state_(std::make_shared<State>()), service_(std::make_shared<BrokerService>(state_)) {}
GRPCBrokerServer::~GRPCBrokerServer() { Close(); }
void GRPCBrokerServer::Close() { state_->Close(); }
fault::Result<ConnInfo> GRPCBrokerServer::Recv() { return state_->Recv(); }
fault::Error GRPCBrokerServer::Send(const ConnInfo& info) { return state_->Send(info); }
std::shared_ptr<grpc::Service> GRPCBrokerServer::Service() { return service_; }

void RegisterGRPCBrokerServer(GRPCServerHandle& server, GRPCBrokerServer& impl) {
  server.RegisterService(impl.Service());
}

GRPCBrokerClient::GRPCBrokerClient(std::shared_ptr<grpc::Channel> channel)
    : state_(std::make_shared<GRPCBrokerServer::State>()), channel_(std::move(channel)) {}
GRPCBrokerClient::~GRPCBrokerClient() { Close(); }
void GRPCBrokerClient::Close() { state_->Close(); }
fault::Result<ConnInfo> GRPCBrokerClient::Recv() { return state_->Recv(); }
fault::Error GRPCBrokerClient::Send(const ConnInfo& info) { return state_->Send(info); }

fault::Error GRPCBrokerClient::StartStream() {
  grpc::ClientContext ctx;
  grpc::internal::RpcMethod method(kStartStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
                                   channel_);
  std::unique_ptr<grpc::ClientReaderWriter<ConnInfo, ConnInfo>> stream(
      grpc::internal::ClientReaderWriterFactory<ConnInfo, ConnInfo>::Create(channel_.get(), method,
                                                                            &ctx));
  state_->RunStream(stream.get(), [&ctx] { ctx.TryCancel(); });
  // If this end was closed before RunStream began, the call is still open and Finish would wait
  // for the plugin. Cancelling first prevents that, and CANCELLED then counts as a normal end.
  ctx.TryCancel();
  grpc::Status status = stream->Finish();
  state_->Close();
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    return fault::New(status.error_message());
  }
  return {};
}

GRPCBroker::GRPCBroker(std::shared_ptr<BrokerStreamer> streamer, std::optional<TLSConfig> tls)
    : streamer_(std::move(streamer)), tls_(std::move(tls)) {
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  done_ = ctx;
  fire_done_ = cancel;
  reaper_ = std::thread([this] { ReapLoop(); });
}

GRPCBroker::~GRPCBroker() {
  (void)Close();  // always succeeds
  {
    locks::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  reaper_.join();
}

// fetch_add returns the old value, so the first call gives 0 + 1 = 1. With the counter at
// 4294967295 the sum wraps and the call gives 0.
uint32_t GRPCBroker::NextId() { return next_id_.fetch_add(1) + 1; }

// The listener is open before its address is sent, so the peer can connect at once. Send blocks
// until the announcement is written or the stream end closes.
fault::Result<std::unique_ptr<Listener>> GRPCBroker::Accept(uint32_t id) {
  auto listener = ServerListener();
  if (!listener.ok()) return listener.error();
  ConnInfo info;
  info.set_service_id(id);
  NetAddr addr = (*listener)->Addr();
  info.set_network(addr.network);
  info.set_address(addr.address);
  if (fault::Error err = streamer_->Send(info)) {
    (void)(*listener)->Close();
    return err;
  }
  return std::move(*listener);
}

void GRPCBroker::AcceptAndServe(uint32_t id, const GRPCServerFactory& factory) {
  auto listener = Accept(id);
  if (!listener.ok()) {
    logging::PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", listener.error().Text());
    return;
  }
  GRPCServerOptions opts;
  auto creds = ServerCredentialsFor(tls_);
  if (!creds.ok()) {
    logging::PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", creds.error().Text());
    (void)(*listener)->Close();
    return;
  }
  opts.tls = tls_;
  std::unique_ptr<GRPCServerHandle> server = factory(opts);
  locks::Mutex mu;
  locks::CondVar cv;
  bool served = false;
  std::thread serving([&] {
    (void)server->Serve(**listener);
    locks::MutexLock lock(mu);
    served = true;
    cv.notify_all();
  });
  {
    // The callback takes mu before notifying, so its signal cannot fall between the test of done_
    // and the sleep. lock is released before reg is destroyed, leaving mu free for the callback.
    callctx::Registration reg = done_.OnDone([&] {
      locks::MutexLock lock(mu);
      cv.notify_all();
    });
    locks::UniqueLock lock(mu);
    cv.wait(lock, [&] { return served || done_.Done(); });
  }
  // Closes the listener so that Serve returns and the join can end; if Serve returned by itself,
  // this still shuts down the gRPC server.
  server->GracefulStop();
  serving.join();
  (void)(*listener)->Close();
}

std::shared_ptr<GRPCBroker::Pending> GRPCBroker::GetStream(uint32_t id) {
  auto& entry = streams_[id];
  if (!entry) entry = std::make_shared<Pending>();
  return entry;
}

fault::Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(uint32_t id) {
  ConnInfo info;
  {
    locks::UniqueLock lock(mu_);
    // The shared pointer keeps the entry valid during the wait, even if the reaper drops it from
    // the map.
    std::shared_ptr<Pending> entry = GetStream(id);
    if (!cv_.wait_for(lock, kBrokerWait, [&] { return entry->info.has_value(); })) {
      return ErrBrokerDialTimeout;
    }
    info = std::move(*entry->info);
    // A second Dial waiting on the same entry must not take the moved-out value: one announcement
    // serves one Dial.
    entry->info.reset();
    // Taken: forget the entry at once, unless a newer one already replaced it.
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == entry) streams_.erase(it);
  }
  NetAddr addr{info.network(), info.address()};
  if (addr.network != "tcp" && addr.network != "unix") {
    return fault::Errorf("Unknown address type: %s", addr.network);
  }
  return DialGRPC(addr, tls_);
}

void GRPCBroker::Run() {
  for (;;) {
    auto info = streamer_->Recv();
    if (!info.ok()) {
      // The stream has ended: the broker is done, and its AcceptAndServe servers stop.
      (void)Close();
      return;
    }
    locks::MutexLock lock(mu_);
    std::shared_ptr<Pending> entry = GetStream(info->service_id());
    // Set once, so duplicates do not extend it: announced at 10 s, an entry expires at 15 s even
    // if a second announcement arrives at 12 s.
    if (!entry->expiry) entry->expiry = callctx::Clock::now() + kBrokerWait;
    if (!entry->info) entry->info = std::move(*info);  // a second one is dropped
    // Also wakes the reaper, which shares cv_ and must fit the new expiry into its sleep.
    cv_.notify_all();
  }
}

// Each pass drops expired entries and sleeps until the earliest expiry left: at 20 s, with
// expiries at 18, 23 and 24 s, it erases the first and sleeps until 23 s. Entries without an
// expiry have had no announcement and stay.
void GRPCBroker::ReapLoop() {
  locks::UniqueLock lock(mu_);
  while (!stopping_) {
    auto now = callctx::Clock::now();
    std::optional<callctx::Clock::time_point> next;
    for (auto it = streams_.begin(); it != streams_.end();) {
      const auto& expiry = it->second->expiry;
      if (expiry && *expiry <= now) {
        it = streams_.erase(it);
        continue;
      }
      if (expiry && (!next || *expiry < *next)) next = *expiry;
      ++it;
    }
    if (next) {
      cv_.wait_until(lock, *next);
    } else {
      cv_.wait(lock);
    }
  }
}

// Closing the streamer makes Recv fail and so ends Run. Run calls this itself, so it must not wait
// for Run.
fault::Error GRPCBroker::Close() {
  streamer_->Close();
  fire_done_();
  return {};
}

}  // namespace plugin
