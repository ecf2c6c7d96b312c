// Detection and decoding of compressed JSON bodies.
//
// A compressed body starts with one marker byte ("canary") that names its form: "G" gzip,
// "L" LZW (least significant bit first, 8-bit literals), "S" the Snappy framing format, "4" the
// LZ4 frame format. Any other first byte means the bytes are not compressed.
//
// `Decompress` is a pure function: it keeps no state and may be called from any thread. On
// failure it returns no bytes and the error; the input is never changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace compressutil {

inline constexpr char kCompressionCanaryGzip = 'G';
inline constexpr char kCompressionCanaryLZW = 'L';
inline constexpr char kCompressionCanarySnappy = 'S';
inline constexpr char kCompressionCanaryLZ4 = '4';

// "'data' being decompressed is empty"
extern const fault::Error ErrEmptyData;
// "invalid 'data' after the canary"
extern const fault::Error ErrInvalidAfterCanary;
// The decoded bytes would exceed the output limit (a compressed body can expand a thousandfold
// or more, so every decoder stops at the limit instead of filling memory).
extern const fault::Error ErrTooLarge;

// The default output limit of `Decompress` and the decoders: far above any answer of the
// server's API, far below what would hurt the plugin.
inline constexpr size_t kMaxDecompressedSize = 64u << 20;

struct Decompressed {
  std::string data;             // the decompressed bytes (empty when not compressed or failed)
  bool not_compressed = false;  // true when the first byte is none of the markers
  fault::Error error;
};

// Decodes `data` according to its first byte. Errors of the decoders are returned unchanged,
// except a bad gzip header: "failed to create a compression reader: {{err}}".
// Fails with `ErrTooLarge` once the output would exceed `limit` bytes.
Decompressed Decompress(std::string_view data, size_t limit = kMaxDecompressedSize);

// The individual decoders, over the bytes after the marker. Exposed for tests and tools. Each
// appends to `out` and fails with `ErrTooLarge` once `out` would exceed `limit` bytes.
fault::Error DecodeGzip(std::string_view in, std::string* out, size_t limit = kMaxDecompressedSize);
fault::Error DecodeLZW(std::string_view in, std::string* out, size_t limit = kMaxDecompressedSize);
fault::Error DecodeSnappyFramed(std::string_view in, std::string* out,
                                size_t limit = kMaxDecompressedSize);
fault::Error DecodeLZ4Frame(std::string_view in, std::string* out,
                            size_t limit = kMaxDecompressedSize);

// CRC-32C (Castagnoli) of `data`, as the Snappy framing format checks it.
uint32_t CRC32C(std::string_view data);

namespace internal {
// Whether `n` more bytes keep `out` within `limit` bytes (the decoders' one check of the limit).
inline bool FitsWithin(const std::string& out, size_t n, size_t limit) {
  return n <= limit - std::min(limit, out.size());
}
}  // namespace internal

}  // namespace compressutil
