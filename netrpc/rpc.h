// The RPC layer of the net/rpc plugin transport: named services with named methods, called over
// one byte stream ("Service.Method"). Requests and replies are Protocol Buffers messages behind a
// 4-byte length prefix (docs/netrpc-wire.md); arguments and replies are serialized messages.
//
// `Server` holds receivers by service name and serves connections: one reader per connection,
// each request handled on its own thread (so handlers run concurrently), replies written one at
// a time. `ServeConn` returns once the connection has ended and every handler it started has
// returned; it closes the connection. Handlers get a context that ends with the connection.
//
// `Client` runs calls over one connection: any number of threads may call at once; replies are
// matched to calls by sequence number. When the connection ends, every pending and later call
// fails with `ErrShutdown`. The client owns its reader thread; `Close` and the destructor close
// the connection and join it.
//
// Errors returned by a method reach the caller as a `ServerError` with the same text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/conn.h"

namespace google::protobuf {
class MessageLite;
}

namespace netrpc {

// "connection is shut down"
extern const fault::Error ErrShutdown;

// The largest frame either end accepts (a longer length prefix ends the connection).
inline constexpr uint32_t kMaxFrameSize = 64u << 20;

// The most requests of one connection that the server runs at once; further requests wait
// unread until one ends. Plugin connections carry a handful of calls at a time; the bound only
// stops a peer from making the server start a thread for every request it sends.
inline constexpr size_t kMaxConcurrentRequests = 32;

// An error reported by the remote method, carrying its text.
class ServerError : public fault::ErrorValue {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A method: the serialized argument in, the serialized reply (or an error) out.
using Method =
    std::function<fault::Result<std::string>(const callctx::Context&, const std::string& body)>;

// The methods of one service, by method name. Filled before it is registered; read-only after.
class Receiver {
 public:
  void Handle(std::string method, Method fn) { methods_[std::move(method)] = std::move(fn); }

  // A method over message types: the argument is parsed into `Args` (a parse failure is the
  // call's error) and `Reply` is serialized back.
  template <typename Args, typename Reply>
  void HandleMessage(std::string method,
                     std::function<fault::Error(const callctx::Context&, const Args&, Reply*)> fn) {
    Method handler = [fn = std::move(fn)](const callctx::Context& ctx,
                                          const std::string& body) -> fault::Result<std::string> {
      Args args;
      if (!args.ParseFromString(body)) return fault::New("rpc: cannot decode argument");
      Reply reply;
      if (fault::Error err = fn(ctx, args, &reply)) return err;
      return reply.SerializeAsString();
    };
    Handle(std::move(method), std::move(handler));
  }

  const Method* Find(const std::string& method) const {
    auto it = methods_.find(method);
    return it == methods_.end() ? nullptr : &it->second;
  }
  bool Empty() const { return methods_.empty(); }

 private:
  std::map<std::string, Method> methods_;
};

class Server {
 public:
  // Registers `receiver` as service `name` (not empty, no "."). Fails for a receiver without
  // methods or a name already taken. Only before serving.
  fault::Error Register(const std::string& name, std::shared_ptr<const Receiver> receiver);

  // Serves `conn` until it ends (see the file comment). May be called for several connections
  // at once.
  void ServeConn(std::shared_ptr<muxer::Conn> conn);

 private:
  std::map<std::string, std::shared_ptr<const Receiver>> services_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<muxer::Conn> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls `service_method` with a serialized argument; returns the serialized reply. Gives up
  // with the context's error when `ctx` ends first (a late reply is dropped).
  fault::Result<std::string> CallRaw(const callctx::Context& ctx, const std::string& service_method,
                                     std::string body);
  fault::Error Call(const callctx::Context& ctx, const std::string& service_method,
                    const google::protobuf::MessageLite& args,
                    google::protobuf::MessageLite* reply);
  fault::Error Call(const std::string& service_method, const google::protobuf::MessageLite& args,
                    google::protobuf::MessageLite* reply) {
    return Call(callctx::Context::Background(), service_method, args, reply);
  }

  // Closes the connection and waits for the reader. A second call returns ErrShutdown.
  fault::Error Close();

 private:
  struct Pending;
  void ReadLoop();
  void FailAll(const fault::Error& err);

  const std::shared_ptr<muxer::Conn> conn_;
  locks::Mutex write_mu_;  // one request frame at a time

  locks::Mutex mu_;
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ ABSL_GUARDED_BY(mu_);
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;

  locks::Mutex join_mu_;
  std::thread reader_ ABSL_GUARDED_BY(join_mu_);
};

// Reads exactly `buf.size()` bytes; `muxer::ErrEOF` when the connection ended before the first.
fault::Error ReadFull(muxer::Conn& conn, std::span<char> buf);

}  // namespace netrpc
