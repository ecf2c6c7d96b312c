// The connection broker of the net/rpc transport, the same at both ends of a multiplexer
// session: further streams, each announced by a 4-byte broker ID, for dispensed objects.
//
// `Dial(id)` opens a stream, writes the ID (unsigned, little-endian) and waits for the peer to
// write it back. `Run` (the receive task, on a thread the owner provides) reads the ID of each
// stream the peer opens and holds the stream until `Accept(id)` claims it, for 5 seconds at
// most (then the stream is closed). `Accept(id)` waits up to 5 seconds for that stream and
// writes the acknowledgement. Either end may come first.
//
// Thread-safety: every operation may be called from any thread. Ownership: the broker owns one
// thread (the claim timer) and joins it in `Close` and the destructor; `Close` closes the
// session, which ends `Run` and fails waiting `Accept`s. A stream returned to a caller is the
// caller's to close.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "helper/fault/error.h"
#include "helper/locks/locks.h"
#include "muxer/session.h"
#include "muxer/stream.h"

namespace plugin {

// "timeout waiting for accept"
extern const fault::Error ErrAcceptTimeout;

// How long a brokered stream and an `Accept` wait for each other.
inline constexpr std::chrono::seconds kBrokerWait{5};

class MuxBroker {
 public:
  explicit MuxBroker(std::shared_ptr<muxer::Session> session);
  ~MuxBroker();
  MuxBroker(const MuxBroker&) = delete;
  MuxBroker& operator=(const MuxBroker&) = delete;

  // The next broker ID; the first is 1.
  uint32_t NextId();

  fault::Result<std::shared_ptr<muxer::Stream>> Dial(uint32_t id);
  fault::Result<std::shared_ptr<muxer::Stream>> Accept(uint32_t id);
  // Accepts `id` and serves `object` (see Plugin::Server) as "Plugin" on the stream until it
  // ends. Failures are logged through the plain line logger.
  void AcceptAndServe(uint32_t id, const std::any& object);

  // Accepts streams until the session ends.
  void Run();
  fault::Error Close();

 private:
  struct Entry {
    std::shared_ptr<muxer::Stream> stream;  // the arrived stream, until claimed
    bool arrived = false;
    bool done = false;  // claimed by Accept
  };
  struct Claim {
    std::chrono::steady_clock::time_point deadline;
    uint32_t id;
    std::shared_ptr<Entry> entry;
  };

  std::shared_ptr<Entry> GetLocked(uint32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveLocked(uint32_t id, const std::shared_ptr<Entry>& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ClaimLoop();

  const std::shared_ptr<muxer::Session> session_;
  std::atomic<uint32_t> next_id_{0};

  locks::Mutex mu_;
  locks::CondVar cv_;  // entries and claims changed
  std::map<uint32_t, std::shared_ptr<Entry>> streams_ ABSL_GUARDED_BY(mu_);
  std::deque<Claim> claims_ ABSL_GUARDED_BY(mu_);  // by deadline
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

  locks::Mutex join_mu_;
  std::thread claim_thread_;
};

// Serves `object` (a `std::shared_ptr<netrpc::Receiver>`) under `name` on `conn` until the
// stream ends; a registration failure is logged ("[ERR] nobrel: plugin dispense error: %s") and
// closes the stream.
void ServeObject(const std::string& name, const std::any& object,
                 std::shared_ptr<muxer::Conn> conn);

}  // namespace plugin
