/*
 * Pairs streams opened by the peer with local callers that want them, using a broker ID as the
 * key. Dial is the opening side; Run reads the ID of each incoming stream and parks it in an
 * Entry, where Accept picks it up and sends the ID back. Whichever of Run and Accept comes first
 * creates the shared Entry, and one condition variable wakes both Accept and ClaimLoop when it
 * changes. ClaimLoop discards entries that were claimed or ran out of time. The maps, entries and
 * the closed flag are used under mu_, while stream reads and writes of the ID happen outside it.
 */
#include "pluginframework/netrpc/mux_broker.h"

#include "logging/global.h"
#include "muxer/frame.h"
#include "netrpc/rpc.h"

namespace plugin {

const fault::Error ErrAcceptTimeout = fault::New("timeout waiting for accept");

namespace {

void PutID(char* out, uint32_t id) {
  // Lowest byte first: 258 is written as the bytes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(id >> (8 * i));
}

uint32_t GetID(const char* in) {
  uint32_t id = 0;
  // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed, which would set all the higher bits of the ID.
  for (int i = 0; i < 4; ++i) id |= uint32_t(uint8_t(in[i])) << (8 * i);
  return id;
}

}  // namespace

MuxBroker::MuxBroker(std::shared_ptr<muxer::Session> session) : session_(std::move(session)) {
  claim_thread_ = std::thread([this] { ClaimLoop(); });
}

MuxBroker::~MuxBroker() { (void)Close(); }

// fetch_add returns the old value, so the added 1 makes the first result 0 + 1 = 1.
uint32_t MuxBroker::NextId() { return next_id_.fetch_add(1) + 1; }

fault::Result<std::shared_ptr<muxer::Stream>> MuxBroker::Dial(uint32_t id) {
  auto opened = session_->OpenStream();
  if (!opened.ok()) return opened.error();
  std::shared_ptr<muxer::Stream> stream = *opened;
  char buf[4];
  PutID(buf, id);
  if (fault::Error err = stream->Write(buf).err) {
    (void)stream->Close();
    return err;
  }
  if (fault::Error err = netrpc::ReadFull(*stream, buf)) {
    (void)stream->Close();
    return err;
  }
  // The peer echoes the ID it accepted, so a different number means that the two ends disagree
  // about this stream, and it is not handed out.
  if (uint32_t ack = GetID(buf); ack != id) {
    (void)stream->Close();
    return fault::Errorf("bad ack: %d (expected %d)", ack, id);
  }
  return stream;
}

std::shared_ptr<MuxBroker::Entry> MuxBroker::GetLocked(uint32_t id) {
  std::shared_ptr<Entry>& e = streams_[id];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void MuxBroker::RemoveLocked(uint32_t id, const std::shared_ptr<Entry>& entry) {
  auto it = streams_.find(id);
  // The pointer is compared because the ID may meanwhile belong to a newer entry, which a late
  // cleanup of the old one must not erase.
  if (it != streams_.end() && it->second == entry) streams_.erase(it);
}

fault::Result<std::shared_ptr<muxer::Stream>> MuxBroker::Accept(uint32_t id) {
  std::shared_ptr<muxer::Stream> stream;
  {
    locks::UniqueLock lock(mu_);
    if (closed_) return muxer::ErrSessionShutdown;
    std::shared_ptr<Entry> entry = GetLocked(id);
    bool arrived = cv_.wait_for(lock, kBrokerWait, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      // Both conditions count: once another Accept has taken the stream, arrived stays true but
      // the pointer is null, and this caller keeps waiting.
      return (entry->arrived && entry->stream) || closed_;
    });
    if (!arrived || !entry->stream) {
      RemoveLocked(id, entry);
      return closed_ ? muxer::ErrSessionShutdown : ErrAcceptTimeout;
    }
    stream = std::move(entry->stream);
    // Set under the same lock as the move, so ClaimLoop sees a claimed entry and drops it without
    // closing the stream; the notification makes it do so at once.
    entry->done = true;
    cv_.notify_all();
  }
  char buf[4];
  // The acknowledgement is written after mu_ is released, so a slow peer cannot stall the other
  // broker operations.
  PutID(buf, id);
  if (fault::Error err = stream->Write(buf).err) {
    (void)stream->Close();
    return err;
  }
  return stream;
}

void MuxBroker::AcceptAndServe(uint32_t id, const std::any& object) {
  auto stream = Accept(id);
  if (!stream.ok()) {
    logging::PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", stream.error().Text());
    return;
  }
  ServeObject("Plugin", object, *stream);
}

void MuxBroker::Run() {
  for (;;) {
    auto accepted = session_->AcceptStream();
    if (!accepted.ok()) return;
    std::shared_ptr<muxer::Stream> stream = *accepted;
    // A peer that never sends the ID must not hold up every later stream.
    stream->SetReadDeadline(muxer::Clock::now() + kBrokerWait);
    char buf[4];
    fault::Error err = netrpc::ReadFull(*stream, buf);
    // The deadline covers only the ID; left in place, it would cut off later reads by whoever
    // claims the stream.
    stream->SetReadDeadline({});
    if (err) {
      (void)stream->Close();
      continue;
    }
    uint32_t id = GetID(buf);
    locks::MutexLock lock(mu_);
    // ClaimLoop may have ended by now, so a stream stored after closing would have nobody to time
    // it out.
    if (closed_) {
      (void)stream->Close();
      return;
    }
    std::shared_ptr<Entry> entry = GetLocked(id);
    if (entry->arrived) {
      (void)stream->Close();  // the ID already has its stream
      continue;
    }
    entry->arrived = true;
    entry->stream = std::move(stream);
    // Each deadline is the current time plus the same wait, taken under mu_, so appending keeps
    // the queue sorted and its front is the next to expire.
    claims_.push_back({std::chrono::steady_clock::now() + kBrokerWait, id, entry});
    cv_.notify_all();
  }
}

void MuxBroker::ClaimLoop() {
  locks::UniqueLock lock(mu_);
  for (;;) {
    // Claimed entries are forgotten at once; unclaimed ones when their time is up.
    for (auto it = claims_.begin(); it != claims_.end();) {
      if (it->entry->done) {
        RemoveLocked(it->id, it->entry);
        it = claims_.erase(it);
      } else {
        ++it;
      }
    }
    auto now = std::chrono::steady_clock::now();
    // After closing, the whole queue is drained whatever the deadlines, so parked streams are
    // closed before the thread ends.
    while (!claims_.empty() && (claims_.front().deadline <= now || closed_)) {
      Claim c = std::move(claims_.front());
      claims_.pop_front();
      RemoveLocked(c.id, c.entry);
      if (std::shared_ptr<muxer::Stream> s = std::move(c.entry->stream)) (void)s->Close();
    }
    if (closed_) return;
    if (claims_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, claims_.front().deadline);
    }
  }
}

fault::Error MuxBroker::Close() {
  {
    locks::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  fault::Error err = session_->Close();
  // The join happens without mu_, which ClaimLoop needs in order to finish. join_mu_ lets repeated
  // or concurrent calls join the thread only once.
  locks::MutexLock lock(join_mu_);
  if (claim_thread_.joinable()) claim_thread_.join();
  return err;
}

void ServeObject(const std::string& name, const std::any& object,
                 std::shared_ptr<muxer::Conn> conn) {
  std::shared_ptr<const netrpc::Receiver> receiver;
  // any_cast matches the exact type, so the const and non-const pointers are tried separately.
  // Anything else, such as an int, leaves receiver null and takes the error path below.
  if (auto* r = std::any_cast<std::shared_ptr<netrpc::Receiver>>(&object)) {
    receiver = *r;
  } else if (auto* c = std::any_cast<std::shared_ptr<const netrpc::Receiver>>(&object)) {
    receiver = *c;
  }
  netrpc::Server server;
  fault::Error err = receiver ? server.Register(name, receiver)
                              : fault::Errorf(
                                    "rpc.Register: the object served as %s is not "
                                    "an RPC receiver",
                                    name);
  if (err) {
    logging::PlainLogf("[ERR] nobrel: plugin dispense error: %s", err.Text());
    (void)conn->Close();
    return;
  }
  server.ServeConn(std::move(conn));
}

}  // namespace plugin
