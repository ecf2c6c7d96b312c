#include "netrpc/rpc.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "muxer/frame.h"
#include "muxer/primitives.h"
#include "netrpc.pb.h"

namespace netrpc {

const fault::Error ErrShutdown = fault::New("connection is shut down");

namespace {

const fault::Error kErrFrameTooLarge = fault::New("rpc: frame too large");

// Length prefix and payload in one buffer, so that a frame is one write.
std::string EncodeFrame(const google::protobuf::MessageLite& msg) {
  std::string payload = msg.SerializeAsString();
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(payload);
  return frame;
}

// One frame's payload; `muxer::ErrEOF` at a clean end of input between frames.
fault::Result<std::string> ReadFrame(muxer::Conn& conn) {
  char len[4];
  if (fault::Error err = ReadFull(conn, len)) return err;
  const uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                     (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
  if (n > kMaxFrameSize) return kErrFrameTooLarge;
  // The buffer grows with the bytes that arrive, so that a prefix alone, from a peer that then
  // sends nothing, makes us hold no more than one chunk.
  constexpr size_t kChunk = size_t{64} * 1024;
  std::string payload;
  while (payload.size() < n) {
    const size_t have = payload.size();
    const size_t want = std::min<size_t>(n - have, std::max(kChunk, have));
    payload.resize(have + want);
    if (fault::Error err = ReadFull(conn, std::span<char>(payload).subspan(have))) {
      return err == muxer::ErrEOF ? muxer::ErrUnexpectedEOF : err;
    }
  }
  return payload;
}

// The handler threads of one served connection, at most `limit` at once: Start waits for a
// free place, so a peer that sends requests faster than they are served stops being read (and
// the stream's flow control holds it back) instead of making us start a thread per request.
// Finished threads are joined as new ones start, the rest when the connection is done.
class HandlerThreads {
 public:
  explicit HandlerThreads(size_t limit) : limit_(limit) {}
  ~HandlerThreads() { JoinAll(); }
  void Start(std::function<void()> fn) {
    {
      locks::UniqueLock lock(mu_);
      free_cv_.wait(lock,
                    [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ < limit_; });
      ++running_;
    }
    sweep();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, fn = std::move(fn), done] {
                          fn();
                          done->store(true, std::memory_order_release);
                          locks::MutexLock lock(mu_);
                          --running_;
                          free_cv_.notify_one();
                        }),
                        done});
  }
  void JoinAll() {
    for (auto& t : threads_) t.thread.join();
    threads_.clear();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void sweep() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const size_t limit_;
  locks::Mutex mu_;
  locks::CondVar free_cv_;
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Entry> threads_;
};

}  // namespace

fault::Error ReadFull(muxer::Conn& conn, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    muxer::IoResult r = conn.Read(buf.subspan(done));
    done += r.n;
    if (done == buf.size()) return {};
    if (r.err) {
      if (done > 0 && r.err == muxer::ErrEOF) return muxer::ErrUnexpectedEOF;
      return r.err;
    }
  }
  return {};
}

// ---- Server ----

fault::Error Server::Register(const std::string& name, std::shared_ptr<const Receiver> receiver) {
  if (name.empty() || name.find('.') != std::string::npos) {
    return fault::Errorf("rpc.Register: invalid service name %s", name);
  }
  if (!receiver || receiver->Empty()) {
    return fault::Errorf("rpc.Register: service %s has no methods", name);
  }
  if (!services_.emplace(name, std::move(receiver)).second) {
    return fault::Errorf("rpc: a service named %s is already registered", name);
  }
  return {};
}

void Server::ServeConn(std::shared_ptr<muxer::Conn> conn) {
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  std::mutex write_mu;
  HandlerThreads handlers(kMaxConcurrentRequests);

  auto reply = [&conn, &write_mu](const wire::RequestHeader& req, const std::string& error,
                                  std::string body) {
    wire::Response resp;
    resp.mutable_header()->set_service_method(req.service_method());
    resp.mutable_header()->set_seq(req.seq());
    resp.mutable_header()->set_error(error);
    if (error.empty()) resp.set_body(std::move(body));
    std::string frame = EncodeFrame(resp);
    std::lock_guard<std::mutex> lock(write_mu);
    // A failed write means the connection is gone; the reader sees that too.
    (void)conn->Write(frame);
  };

  for (;;) {
    auto payload = ReadFrame(*conn);
    if (!payload.ok()) break;
    auto req = std::make_shared<wire::Request>();
    if (!req->ParseFromString(*payload)) break;  // the stream can no longer be trusted
    const std::string& sm = req->header().service_method();
    size_t dot = sm.rfind('.');
    if (dot == std::string::npos) {
      reply(req->header(), "rpc: the call name " + sm + " is not of the form Service.Method", "");
      continue;
    }
    auto svc = services_.find(sm.substr(0, dot));
    if (svc == services_.end()) {
      reply(req->header(), "rpc: no service for " + sm, "");
      continue;
    }
    const Method* method = svc->second->Find(sm.substr(dot + 1));
    if (method == nullptr) {
      reply(req->header(), "rpc: no method " + sm, "");
      continue;
    }
    handlers.Start([&reply, method, req, ctx = ctx] {
      fault::Result<std::string> out = fault::New("rpc: method failed");
      try {
        out = (*method)(ctx, req->body());
      } catch (const std::exception& e) {
        out = fault::Errorf("rpc: method %s failed: %s", req->header().service_method(), e.what());
      } catch (...) {
        out = fault::Errorf("rpc: method %s failed", req->header().service_method());
      }
      if (!out.ok()) {
        std::string text = out.error().Text();
        // An empty text would read as success at the caller.
        reply(req->header(), text.empty() ? "rpc: method failed" : text, "");
      } else {
        reply(req->header(), "", std::move(out).value());
      }
    });
  }
  cancel();
  handlers.JoinAll();
  (void)conn->Close();
}

// ---- Client ----

struct Client::Pending {
  locks::CondVar cv;
  bool done = false;
  fault::Error err;
  std::string body;
};

Client::Client(std::shared_ptr<muxer::Conn> conn) : conn_(std::move(conn)) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  (void)Close();
  locks::MutexLock lock(join_mu_);
  if (reader_.joinable()) reader_.join();
}

fault::Error Client::Close() {
  bool ended;
  {
    locks::MutexLock lock(mu_);
    if (closing_) return ErrShutdown;
    closing_ = true;
    ended = shutdown_;
  }
  fault::Error err = conn_->Close();
  locks::MutexLock lock(join_mu_);
  if (reader_.joinable()) reader_.join();
  // A connection that had already ended was closed by the reader; closing it is no failure.
  return ended ? fault::Error() : err;
}

void Client::FailAll(const fault::Error& err) {
  locks::MutexLock lock(mu_);
  shutdown_ = true;
  for (auto& [seq, call] : pending_) {
    call->done = true;
    call->err = err;
    call->cv.notify_all();
  }
  pending_.clear();
}

void Client::ReadLoop() {
  for (;;) {
    auto payload = ReadFrame(*conn_);
    if (!payload.ok()) break;
    wire::Response resp;
    if (!resp.ParseFromString(*payload)) break;
    locks::MutexLock lock(mu_);
    auto it = pending_.find(resp.header().seq());
    if (it == pending_.end()) continue;  // a call given up by its caller
    std::shared_ptr<Pending> call = std::move(it->second);
    pending_.erase(it);
    call->done = true;
    if (!resp.header().error().empty()) {
      call->err = fault::Make<ServerError>(resp.header().error());
    } else {
      call->body = std::move(*resp.mutable_body());
    }
    call->cv.notify_all();
  }
  FailAll(ErrShutdown);
  // Nothing more can be read; writers must not block on a dead connection either.
  (void)conn_->Close();
}

fault::Result<std::string> Client::CallRaw(const callctx::Context& ctx,
                                           const std::string& service_method, std::string body) {
  if (ctx.Done()) return ctx.Err();
  auto call = std::make_shared<Pending>();
  wire::Request req;
  {
    locks::MutexLock lock(mu_);
    if (shutdown_ || closing_) return ErrShutdown;
    req.mutable_header()->set_seq(seq_);
    pending_[seq_] = call;
    ++seq_;
  }
  const uint64_t seq = req.header().seq();
  req.mutable_header()->set_service_method(service_method);
  req.set_body(std::move(body));
  std::string frame = EncodeFrame(req);
  fault::Error write_err;
  {
    locks::MutexLock lock(write_mu_);
    write_err = conn_->Write(frame).err;
  }
  if (write_err) {
    locks::MutexLock lock(mu_);
    if (!call->done) {
      pending_.erase(seq);
      return write_err;
    }
  }

  callctx::Registration reg;
  if (ctx.CanEnd()) {
    reg = ctx.OnDone([this, call] {
      locks::MutexLock lock(mu_);
      call->cv.notify_all();
    });
  }
  locks::UniqueLock lock(mu_);
  call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
  if (!call->done) {
    pending_.erase(seq);
    lock.unlock();
    return ctx.Err();
  }
  lock.unlock();
  reg.Release();
  if (call->err) return call->err;
  return std::move(call->body);
}

fault::Error Client::Call(const callctx::Context& ctx, const std::string& service_method,
                          const google::protobuf::MessageLite& args,
                          google::protobuf::MessageLite* reply) {
  auto out = CallRaw(ctx, service_method, args.SerializeAsString());
  if (!out.ok()) return out.error();
  if (reply != nullptr && !reply->ParseFromString(*out)) {
    return fault::New("rpc: cannot decode reply");
  }
  return {};
}

}  // namespace netrpc
