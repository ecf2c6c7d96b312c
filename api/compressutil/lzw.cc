// LZW decoding as GIF-style streams write it with 8-bit literals: codes packed least significant
// bit first, starting at 9 bits and growing to 12, code 256 clears the table, code 257 ends the
// stream.
#include <algorithm>
#include <array>
#include <cstdint>

#include "api/compressutil/compress.h"

namespace compressutil {

namespace {

constexpr int kLitWidth = 8;
constexpr int kMaxWidth = 12;
constexpr uint16_t kClear = 1 << kLitWidth;
constexpr uint16_t kEOF = kClear + 1;
constexpr uint16_t kInvalidCode = 0xffff;
constexpr int kTableSize = 1 << kMaxWidth;

}  // namespace

fault::Error DecodeLZW(std::string_view in, std::string* out, size_t limit) {
  std::array<uint8_t, kTableSize> suffix{};
  std::array<uint16_t, kTableSize> prefix{};
  std::array<uint8_t, kTableSize> scratch{};

  uint32_t bits = 0;
  int nbits = 0;
  size_t pos = 0;
  int width = kLitWidth + 1;
  uint16_t hi = kEOF;
  uint32_t overflow = 1u << width;
  uint16_t last = kInvalidCode;

  for (;;) {
    while (nbits < width) {
      if (pos == in.size()) return fault::New("unexpected end of input");
      bits |= uint32_t{static_cast<uint8_t>(in[pos++])} << nbits;
      nbits += 8;
    }
    const uint16_t code = static_cast<uint16_t>(bits & ((1u << width) - 1));
    bits >>= width;
    nbits -= width;

    if (code < kClear) {
      if (out->size() >= limit) return ErrTooLarge;
      out->push_back(static_cast<char>(code));
      if (last != kInvalidCode) {
        suffix[hi] = static_cast<uint8_t>(code);
        prefix[hi] = last;
      }
    } else if (code == kClear) {
      width = kLitWidth + 1;
      hi = kEOF;
      overflow = 1u << width;
      last = kInvalidCode;
      continue;
    } else if (code == kEOF) {
      return {};
    } else if (code <= hi) {
      // Expand the code backwards into scratch, then append it.
      size_t i = scratch.size();
      uint16_t c = code;
      if (code == hi && last != kInvalidCode) {
        // The code being defined: its string is last's string plus last's first byte.
        c = last;
        while (c >= kClear) c = prefix[c];
        scratch[--i] = static_cast<uint8_t>(c);
        c = last;
      }
      while (c >= kClear) {
        if (i == 0) return fault::New("lzw: a code beyond the table");
        scratch[--i] = suffix[c];
        c = prefix[c];
      }
      if (i == 0) return fault::New("lzw: a code beyond the table");
      scratch[--i] = static_cast<uint8_t>(c);
      if (!internal::FitsWithin(*out, scratch.size() - i, limit)) return ErrTooLarge;
      out->append(reinterpret_cast<const char*>(scratch.data() + i), scratch.size() - i);
      if (last != kInvalidCode) {
        suffix[hi] = static_cast<uint8_t>(c);
        prefix[hi] = last;
      }
    } else {
      return fault::New("lzw: a code beyond the table");
    }
    last = code;
    ++hi;
    if (hi >= overflow) {
      if (width == kMaxWidth) {
        // The table is full: keep decoding with it as it is until the next clear code.
        last = kInvalidCode;
        --hi;
      } else {
        ++width;
        overflow = 1u << width;
      }
    }
  }
}

}  // namespace compressutil
