// The Snappy framing format: a stream identifier chunk, then chunks of compressed or
// uncompressed data (each with the masked CRC-32C of its uncompressed bytes), padding and
// skippable chunks. Block decoding is libsnappy's.
#include <snappy.h>

#include <algorithm>
#include <array>

#include "api/compressutil/compress.h"

namespace compressutil {

namespace {

const fault::Error ErrSnappyCorrupt = fault::New("snappy: corrupt data");
const fault::Error ErrSnappyUnsupported = fault::New("snappy: unsupported chunk");

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
constexpr std::string_view kMagicBody = "sNaPpY";
constexpr size_t kMaxBlockSize = 65536;
constexpr size_t kChecksumSize = 4;

// Builds the byte-wise table for a CRC that shifts right: each entry is its index pushed through
// eight single-bit steps. Entry 0 stays 0 and entry 1 becomes 0xf26b8303.
std::array<uint32_t, 256> MakeCRC32CTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    table[i] = c;
  }
  return table;
}

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32, the form in which the stream
// stores it. Empty data has CRC 0, so its masked value is 0xa282ead8.
uint32_t MaskedCRC(std::string_view data) {
  const uint32_t c = CRC32C(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace

uint32_t CRC32C(std::string_view data) {
  // Built on the first call. The language makes this initialisation thread-safe, so concurrent
  // decoders can share the table.
  static const std::array<uint32_t, 256> kTable = MakeCRC32CTable();
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

fault::Error DecodeSnappyFramed(std::string_view in, std::string* out, size_t limit) {
  size_t pos = 0;
  bool seen_identifier = false;
  std::string block;
  while (pos < in.size()) {
    if (in.size() - pos < 4) return ErrSnappyCorrupt;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
    const uint8_t type = h[0];
    // The chunk length takes three little-endian bytes and excludes the 4-byte chunk header. Bytes
    // 06 00 00 mean 6, the size of the identifier's body.
    const size_t length = size_t{h[1]} | size_t{h[2]} << 8 | size_t{h[3]} << 16;
    pos += 4;
    if (in.size() - pos < length) return ErrSnappyCorrupt;
    const std::string_view chunk = in.substr(pos, length);
    // Moving past the chunk before looking at its type is what lets skippable chunks need no code
    // of their own.
    pos += length;

    if (!seen_identifier && type != kChunkStreamIdentifier) return ErrSnappyCorrupt;
    switch (type) {
      case kChunkStreamIdentifier:
        if (chunk != kMagicBody) return ErrSnappyCorrupt;
        // The identifier may appear again later, so concatenated streams decode as one.
        seen_identifier = true;
        break;
      case kChunkCompressed:
      case kChunkUncompressed: {
        if (chunk.size() < kChecksumSize) return ErrSnappyCorrupt;
        const auto* c = reinterpret_cast<const unsigned char*>(chunk.data());
        const uint32_t want =
            uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
        std::string_view payload = chunk.substr(kChecksumSize);
        std::string_view data;
        if (type == kChunkCompressed) {
          size_t n = 0;
          // The length the block declares is checked before decompression, so a tiny chunk cannot
          // make the library allocate more than 65536 bytes.
          if (!snappy::GetUncompressedLength(payload.data(), payload.size(), &n) ||
              n > kMaxBlockSize) {
            return ErrSnappyCorrupt;
          }
          block.clear();
          if (!snappy::Uncompress(payload.data(), payload.size(), &block)) return ErrSnappyCorrupt;
          // A view into block, valid only until the next compressed chunk clears it; the bytes are
          // appended to the output before that.
          data = block;
        } else {
          if (payload.size() > kMaxBlockSize) return ErrSnappyCorrupt;
          data = payload;
        }
        // The CRC covers the uncompressed bytes, so it can be checked only after decompression,
        // and nothing unverified is appended.
        if (MaskedCRC(data) != want) return ErrSnappyCorrupt;
        if (!internal::FitsWithin(*out, data.size(), limit)) return ErrTooLarge;
        out->append(data);
        break;
      }
      default:
        // 0x02 to 0x7f are reserved and must not be skipped; 0x80 to 0xfe may be.
        if (type < 0x80) return ErrSnappyUnsupported;
        // Padding has no case of its own; this ensures its type stays in the range that is
        // skipped.
        static_assert(kChunkPadding >= 0x80);
        break;
    }
  }
  return {};
}

}  // namespace compressutil
