/*
 * Serves bytes held in strings through a read position, and drains streams of unknown length. Both
 * in-memory streams keep pos_ at or below data_.size(), so the count of unread bytes cannot wrap
 * below zero.
 */
#include "httpclient/body.h"

#include <algorithm>
#include <cstring>

namespace httpclient {

fault::Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size() - pos_);
  if (count > 0) std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

fault::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = 0;
  switch (whence) {
    case Whence::kStart:
      base = 0;
      break;
    case Whence::kCurrent:
      base = static_cast<int64_t>(pos_);
      break;
    case Whence::kEnd:
      base = static_cast<int64_t>(data_.size());
      break;
  }
  int64_t target = base + offset;
  if (target < 0) return fault::New("bytes.Reader.Seek: negative position");
  // Clamped to keep pos_ inside the data: with 5 bytes, seeking to 8 leaves pos_ at 5 and the next
  // Read returns 0.
  pos_ = std::min(static_cast<size_t>(target), data_.size());
  return target;
}

fault::Result<size_t> ByteBuffer::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size() - pos_);
  if (count > 0) std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  // Once all is read the consumed bytes are dropped, so a buffer filled and drained in turn does
  // not keep growing.
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  return count;
}

fault::Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

fault::Result<int64_t> Discard(Reader& reader, int64_t limit) {
  int64_t total = 0;
  char buf[4096];
  while (total < limit) {
    // Caps the last read so the stream is not consumed past the limit: for 5000, a full 4096 is
    // followed by 904.
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, sizeof buf));
    auto n = reader.Read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  return total;
}

}  // namespace httpclient
