/*
 * Both readers go through one atomic source pointer, where null selects getrandom and anything
 * else is called in its place.
 */
#include "helper/randbytes/randbytes.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace randbytes {
namespace {

std::atomic<RandomSource> g_source{nullptr};

fault::Error ReadOS(uint8_t* buf, size_t size) {
  while (size > 0) {
    // The call may deliver fewer bytes than asked, so the loop moves on by n until size is 0. A
    // signal before any byte arrives gives EINTR and a plain retry.
    const ssize_t n = getrandom(buf, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault::Errorf("getrandom: %s", std::strerror(errno));
    }
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

fault::Error ReadRandom(uint8_t* buf, size_t size) {
  if (RandomSource source = g_source.load(std::memory_order_acquire)) return source(buf, size);
  return ReadOS(buf, size);
}

fault::Result<std::vector<uint8_t>> GenerateRandomBytes(int64_t size) {
  // Must precede the cast below, which would turn -1 into a huge size.
  if (size < 0) return fault::Errorf("failed to read random bytes: negative size %d", size);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  if (auto err = ReadRandom(buf.data(), buf.size())) {
    return fault::Errorf("failed to read random bytes: %s", err.Text());
  }
  return buf;
}

RandomSource SetRandomSourceForTesting(RandomSource source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace randbytes
