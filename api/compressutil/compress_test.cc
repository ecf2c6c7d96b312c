/*
 * Builds marked inputs in memory and checks what Decompress returns for them: round trips in all
 * four forms, plain input and broken input. The helpers write LZW streams and Snappy frames by
 * hand, so that code widths, clears and chunk types are under the tests' control. The loops over
 * the case tables put each case's name in the failure trace.
 */
#include "api/compressutil/compress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <snappy.h>

#include <map>

#include "tests/testutil/gzip.h"

namespace compressutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Gzip;

// A plain LZW encoder with the decoder's code-width schedule: code k after a clear is written
// with the smallest width (9 to 12) whose range exceeds 257 + k.
std::string LZW(std::string_view in) {
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  int k = 0;
  auto emit = [&](uint32_t code) {
    // k counts the codes since the last clear, and the width has to grow exactly when the
    // decoder's does: k = 254 gives 511 and 9 bits, k = 255 gives 512 and 10 bits.
    int width = 9;
    while (width < 12 && (1u << width) <= 257u + static_cast<uint32_t>(k)) ++width;
    bits |= code << nbits;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
    ++k;
  };
  std::map<std::string, uint32_t> dict;
  uint32_t next = 258;
  auto reset = [&] {
    dict.clear();
    for (uint32_t i = 0; i < 256; ++i) dict[std::string(1, static_cast<char>(i))] = i;
    next = 258;
  };
  reset();
  emit(256);
  // emit has just counted the clear code itself, but the width schedule starts at the code after
  // it.
  k = 0;
  std::string w;
  for (char c : in) {
    std::string wc = w + c;
    if (dict.count(wc)) {
      w = wc;
      continue;
    }
    emit(dict[w]);
    dict[wc] = next++;
    w = std::string(1, c);
    // Clearing at 4001, before the 4096 codes of 12 bits run out, keeps the decoder's table from
    // filling up and makes it handle clears in mid-stream.
    if (next > 4000) {
      emit(256);
      k = 0;
      reset();
    }
  }
  if (!w.empty()) emit(dict[w]);
  emit(257);
  if (nbits > 0) out.push_back(static_cast<char>(bits & 0xff));
  return out;
}

// Rotates the checksum right by 15 bits and adds a constant modulo 2^32, as the framing format
// asks: a checksum of 1 becomes 0x00020000 + 0xa282ead8 = 0xa284ead8.
uint32_t Masked(std::string_view data) {
  const uint32_t c = CRC32C(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// The length takes three bytes, low byte first, and leaves out the four header bytes: a 6-byte
// body of type 0xff starts with ff 06 00 00.
std::string Chunk(uint8_t type, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.push_back(static_cast<char>((body.size() >> 8) & 0xff));
  out.push_back(static_cast<char>((body.size() >> 16) & 0xff));
  return out.append(body);
}

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Takes the decoder through identifier, compressed, padding and uncompressed chunks in one stream.
// The checksums cover the raw bytes, for the packed chunk too.
std::string SnappyFramed(std::string_view compressed_part, std::string_view raw_part) {
  std::string packed;
  snappy::Compress(compressed_part.data(), compressed_part.size(), &packed);
  return Chunk(0xff, "sNaPpY") + Chunk(0x00, LE32(Masked(compressed_part)) + packed) +
         Chunk(0xfe, std::string(3, '\0')) +
         Chunk(0x01, LE32(Masked(raw_part)) + std::string(raw_part));
}

std::string LZ4(std::string_view in) {
  std::string out(LZ4F_compressFrameBound(in.size(), nullptr), '\0');
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// A record takes at least 8 bytes, so the text has at least 160,000 and outgrows the 64 KiB
// buffers of the gzip and LZ4 decoders. Record 1 is {"k1":828}, since 7919 % 1013 is 828.
std::string BigText() {
  std::string s;
  for (int i = 0; i < 20000; ++i)
    s += "{\"k" + std::to_string(i % 97) + "\":" + std::to_string(i * 7919 % 1013) + "}";
  return s;
}

// The 5000 repeated letters make the encoder use code 258 right after defining it, when the
// decoder has not yet completed that entry, which is the special case in DecodeLZW.
TEST(DecompressTest, RoundTripsEveryForm) {
  const std::string json = R"({"data":{"a":1,"b":"text"}})";
  const std::string big = BigText();
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"gzip", "G" + Gzip(json), json},
      {"gzip two members", "G" + Gzip("{\"a\":") + Gzip("1}"), "{\"a\":1}"},
      {"gzip big", "G" + Gzip(big), big},
      {"lzw", "L" + LZW(json), json},
      {"lzw repeats", "L" + LZW(std::string(5000, 'a')), std::string(5000, 'a')},
      {"lzw big with clears", "L" + LZW(big), big},
      {"snappy", "S" + SnappyFramed(json, "tail"), json + "tail"},
      {"lz4", "4" + LZ4(json), json},
      {"lz4 big", "4" + LZ4(big), big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decompressed got = Decompress(c.input);
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_FALSE(got.not_compressed);
    EXPECT_EQ(got.data, c.want);
  }
}

TEST(DecompressTest, PlainInputIsNotCompressed) {
  for (std::string in : {"{\"a\":1}", "[1]", " {}", "\"s\"", "x"}) {
    SCOPED_TRACE(in);
    Decompressed got = Decompress(in);
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.not_compressed);
    EXPECT_TRUE(got.data.empty());
  }
}

TEST(DecompressTest, Failures) {
  const std::string gz = Gzip("{\"a\":1}");
  std::string bad_crc = gz;
  // A gzip member ends in four checksum bytes and four size bytes, so this flips bits in the third
  // checksum byte and leaves the size right.
  bad_crc[bad_crc.size() - 6] ^= 0x5a;
  std::string snappy_bad_crc = Chunk(0xff, "sNaPpY") + Chunk(0x01, LE32(1) + "abc");
  // Ordinary text can begin with a marker: the S of Service and the 4 of 42 send those inputs to a
  // decoder, which has to reject them.
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // exact text, or a prefix when ending in "*"
  } cases[] = {
      {"empty", "", "'data' being decompressed is empty"},
      {"gzip marker only", "G", "invalid 'data' after the canary"},
      {"lz4 marker only", "4", "invalid 'data' after the canary"},
      {"gzip bad header", "Gnot gzip at all",
       "failed to create a compression reader: gzip: invalid header"},
      {"gzip short header", "G\x1f\x8b", "failed to create a compression reader: unexpected EOF"},
      {"gzip truncated", "G" + gz.substr(0, gz.size() - 3), "unexpected EOF"},
      {"gzip bad checksum", "G" + bad_crc, "*"},
      {"gzip trailing junk", "G" + gz + "junk after the member", "gzip: invalid header"},
      {"lzw truncated", "L" + LZW("hello hello hello").substr(0, 4), "unexpected EOF"},
      {"lzw invalid code", std::string("L\xff\xff\xff\xff", 5), "lzw: invalid code"},
      {"snappy plain text", "Service Unavailable", "snappy: corrupt input"},
      {"snappy bad crc", "S" + snappy_bad_crc, "snappy: corrupt input"},
      {"snappy reserved chunk", "S" + Chunk(0xff, "sNaPpY") + Chunk(0x05, "x"),
       "snappy: unsupported input"},
      {"snappy truncated chunk", "S" + Chunk(0xff, "sNaPpY") + "\x01\x09", "snappy: corrupt input"},
      {"lz4 plain number", "42, not a frame", "lz4: *"},
      {"lz4 truncated", "4" + LZ4("{\"a\":1}").substr(0, 9), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decompressed got = Decompress(c.input);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(got.not_compressed);
    if (c.want.back() == '*') {
      EXPECT_THAT(got.error.Text(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(got.error.Text(), c.want);
    }
  }
}

TEST(DecompressTest, BadGzipHeaderKeepsTheReaderErrorReachable) {
  Decompressed got = Decompress("Gnope, not gzip");
  std::vector<fault::Error> inner;
  fault::Walk(got.error, [&](const fault::Error& e) { inner.push_back(e); });
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[1].Text(), "gzip: invalid header");
}

// SnappyFramed computes its checksums with the same CRC32C as the decoder, so a mistake there
// would pass the round trip; this fixed value would catch it.
TEST(CRC32CTest, KnownValue) {
  // The check value of CRC-32C.
  EXPECT_EQ(CRC32C("123456789"), 0xe3069283u);
}

}  // namespace
}  // namespace compressutil
