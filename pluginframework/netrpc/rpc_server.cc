/*
 * Runs the plugin's end of the connections. Each accepted connection gets a thread in `Serve`,
 * which makes the socket blocking, puts TLS on it if configured and hands it to `ServeConn`; that
 * sets up the session and then stays in the control RPC loop until the control stream ends. The
 * threads share `conns_`, `threads_` and `stopping_` under `conns_mu_`. A quit call fires the done
 * signal, which closes the listener and so ends the accept loop, after which open connections get
 * a short grace period.
 */
#include "pluginframework/netrpc/rpc_server.h"

#include <fcntl.h>

#include <vector>

#include "logging/global.h"
#include "muxer/frame.h"
#include "muxer/mux.h"
#include "muxer/session.h"
#include "muxer/stream.h"
#include "netrpc.pb.h"
#include "netrpc/rpc.h"
#include "pluginframework/netrpc/mux_broker.h"
#include "pluginframework/netrpc/plugin.h"
#include "pluginframework/netrpc/stream.h"
#include "pluginframework/netrpc/tls_conn.h"

namespace plugin {

namespace {

constexpr auto kDrainGrace = std::chrono::seconds(2);

using netrpc::wire::BoolValue;
using netrpc::wire::Empty;
using netrpc::wire::StringValue;
using netrpc::wire::Uint32Value;

// Threads of one served connection, joined together.
class ThreadGroup {
 public:
  ~ThreadGroup() { JoinAll(); }
  void Start(std::function<void()> fn) {
    locks::MutexLock lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  // Swaps the list out under the lock and joins outside it, so a thread that calls `Start`
  // meanwhile is not blocked by the join; one started after the swap waits for the next `JoinAll`.
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      locks::MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  locks::Mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace

RPCServer::RPCServer(PluginSet plugins, int stdout_fd, int stderr_fd, callctx::Context done,
                     callctx::CancelFunc fire_done, std::optional<TLSConfig> tls)
    : plugins_(std::move(plugins)),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd),
      done_(std::move(done)),
      tls_(std::move(tls)),
      done_ch_(std::move(fire_done)) {}

RPCServer::~RPCServer() {
  std::list<ConnThread> threads;
  {
    locks::MutexLock lock(conns_mu_);
    stopping_ = true;
    for (const auto& c : conns_) (void)c->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

void RPCServer::Quit() {
  locks::MutexLock lock(lock_);
  if (done_ch_) {
    (*done_ch_)();
    done_ch_.reset();
  }
}

void RPCServer::Serve(Listener& listener) {
  // The done signal ends the accept loop.
  callctx::Registration on_done = done_.OnDone([&listener] { (void)listener.Close(); });
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted.ok()) {
      // Closing the listener on the done signal makes `Accept` fail as well, so only a failure
      // without that signal is logged.
      if (!done_.Done()) {
        logging::PlainLogf("[ERR] plugin: plugin server: %s", accepted.error().Text());
      }
      break;
    }
    UniqueFd fd = std::move(*accepted);
    locks::MutexLock lock(conns_mu_);
    // Forget connections that have ended.
    for (auto it = threads_.begin(); it != threads_.end();) {
      // `finished` is set in a thread's last locked step, so joining with `conns_mu_` held cannot
      // wait for a thread that still needs the mutex.
      if (it->finished) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.emplace_back();
    // A list keeps its elements in place, so this pointer stays valid through later insertions,
    // erasures of other slots and the swap at shutdown. The lock held here also keeps the new
    // thread from marking the slot finished before `thread` is assigned.
    ConnThread* slot = &threads_.back();
    slot->thread = std::thread([this, slot, raw = fd.Release()] {
      UniqueFd owned(raw);
      std::shared_ptr<muxer::Conn> conn;
      int flags = ::fcntl(owned.get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(owned.get(), F_SETFL, flags & ~O_NONBLOCK);
      if (tls_) {
        auto secured = TLSServer(std::move(owned), *tls_);
        if (!secured.ok()) {
          logging::PlainLogf("[ERR] plugin: plugin server: %s", secured.error().Text());
        } else {
          conn = *secured;
        }
      } else {
        conn = std::make_shared<muxer::FdConn>(owned.Release());
      }
      if (conn) ServeConn(conn);
      locks::MutexLock lock(conns_mu_);
      slot->finished = true;
      conns_cv_.notify_all();
    });
  }
  on_done.Release();

  // The host closes its connections after its quit call; give it a moment, then close them.
  locks::UniqueLock lock(conns_mu_);
  // The wait ends as soon as each thread has finished, or after the grace period with some still
  // running. A thread busy with a TLS handshake counts as running although its connection is not
  // in `conns_`.
  conns_cv_.wait_for(lock, kDrainGrace, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(conns_mu_) {
    for (const auto& t : threads_) {
      if (!t.finished) return false;
    }
    return true;
  });
  stopping_ = true;
  for (const auto& c : conns_) (void)c->Close();
  std::list<ConnThread> threads;
  threads.swap(threads_);
  // Joining must happen unlocked, because the threads take `conns_mu_` to leave `conns_` and to
  // set `finished`.
  lock.unlock();
  for (auto& t : threads) t.thread.join();
}

void RPCServer::ServeConn(const std::shared_ptr<muxer::Conn>& conn) {
  {
    locks::MutexLock lock(conns_mu_);
    // Catches a connection whose handshake ended after shutdown had already gone through `conns_`;
    // the shutdown pass would not come back to close it.
    if (stopping_) {
      (void)conn->Close();
      return;
    }
    conns_.insert(conn);
  }
  struct Unregister {
    RPCServer* self;
    std::shared_ptr<muxer::Conn> conn;
    ~Unregister() {
      locks::MutexLock lock(self->conns_mu_);
      self->conns_.erase(conn);
    }
  } unregister{this, conn};

  auto session_or = muxer::Server(conn);
  if (!session_or.ok()) {
    (void)conn->Close();
    logging::PlainLogf("[ERR] plugin: error creating trelk server: %s", session_or.error().Text());
    return;
  }
  std::shared_ptr<muxer::Session> session = *session_or;

  auto control = session->AcceptStream();
  if (!control.ok()) {
    (void)session->Close();
    if (control.error() != muxer::ErrEOF) {
      logging::PlainLogf("[ERR] plugin: error accepting control connection: %s",
                         control.error().Text());
    }
    return;
  }
  std::shared_ptr<muxer::Stream> outputs[2];
  for (int i = 0; i < 2; ++i) {
    auto s = session->AcceptStream();
    if (!s.ok()) {
      (void)session->Close();
      logging::PlainLogf("[ERR] plugin: accepting stream %d: %s", i, s.error().Text());
      return;
    }
    outputs[i] = *s;
  }

  ThreadGroup threads;
  // The copy threads hold pointers to these readers, which are destroyed before `threads` is; the
  // explicit join at the end therefore cannot be left to the group's destructor.
  PipeReader out_reader(stdout_fd_), err_reader(stderr_fd_);
  auto copy = [&threads](const char* label, PipeReader* reader,
                         const std::shared_ptr<muxer::Stream>& sink) {
    threads.Start([label, reader, sink] {
      CopyStream(
          label, [reader](std::span<char> b) { return reader->Read(b); },
          [sink](std::string_view b) { return sink->Write(b).err; });
    });
  };
  copy("stdout", &out_reader, outputs[0]);
  copy("stderr", &err_reader, outputs[1]);

  auto broker = std::make_shared<MuxBroker>(session);
  threads.Start([broker] { broker->Run(); });

  // Dispensed objects are served on threads of their own, joined with the connection.
  ThreadGroup dispensed;
  auto control_svc = std::make_shared<netrpc::Receiver>();
  control_svc->HandleMessage<BoolValue, Empty>(
      "Ping", [](const callctx::Context&, const BoolValue&, Empty*) { return fault::Error(); });
  control_svc->HandleMessage<BoolValue, Empty>(
      "Quit", [this](const callctx::Context&, const BoolValue&, Empty*) {
        Quit();
        return fault::Error();
      });
  auto dispenser = std::make_shared<netrpc::Receiver>();
  dispenser->HandleMessage<StringValue, Uint32Value>(
      "Dispense",
      [this, broker, &dispensed](const callctx::Context&, const StringValue& name,
                                 Uint32Value* id) -> fault::Error {
        auto it = plugins_.find(name.value());
        if (it == plugins_.end() || !it->second) {
          return fault::Errorf("unknown plugin type: %s", name.value());
        }
        NetRPCPlugin* side = NetRPCSide(*it->second);
        if (side == nullptr) return ErrNetRPCUnsupported;
        auto impl = side->Server(*broker);
        if (!impl.ok()) return fault::New(impl.error().Text());
        // The number is reserved first and accepted on a separate thread, because the host learns
        // it only from this call's reply; accepting here would wait for a dial that cannot come
        // yet.
        uint32_t next = broker->NextId();
        dispensed.Start([broker, next, object = std::move(*impl), plugin_name = name.value()] {
          auto stream = broker->Accept(next);
          if (!stream.ok()) {
            logging::PlainLogf("[ERR] nobrel: plugin dispense error: %s: %s", plugin_name,
                               stream.error().Text());
            return;
          }
          ServeObject("Plugin", object, *stream);
        });
        id->set_value(next);
        return {};
      });

  netrpc::Server rpc;
  (void)rpc.Register("Control", control_svc);
  (void)rpc.Register("Dispenser", dispenser);
  rpc.ServeConn(*control);

  // The control stream has ended: so has this connection.
  (void)broker->Close();
  // A copy thread may be waiting on a quiet pipe, which closing the broker does not wake, so both
  // readers are stopped before the join.
  out_reader.Stop();
  err_reader.Stop();
  threads.JoinAll();
  dispensed.JoinAll();
}

}  // namespace plugin
