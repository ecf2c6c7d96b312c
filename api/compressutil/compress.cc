/*
 * Turns a marked body into its original bytes: the first byte picks a decoder, and the remaining
 * bytes go to it. For gzip, control passes member by member through a header parser and then an
 * inflater, each reporting how many bytes it consumed so that the next one knows where to start.
 * LZ4 frames go through one library context in a similar loop. The decoders append to the caller's
 * string as they go, so the size limit covers all members or frames together, and a failure can
 * leave partial output that the dispatcher discards.
 */
#include "api/compressutil/compress.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace compressutil {

const fault::Error ErrEmptyData = fault::New("'data' being decompressed is empty");
const fault::Error ErrInvalidAfterCanary = fault::New("invalid 'data' after the canary");
const fault::Error ErrTooLarge = fault::New("decompressed data exceeds its size limit");

namespace {

const fault::Error ErrGzipHeader = fault::New("gzip: not a gzip member header");
const fault::Error ErrGzipChecksum = fault::New("gzip: the checksum does not match the data");
const fault::Error ErrUnexpectedEOF = fault::New("unexpected end of input");

constexpr uint8_t kGzipFlagHCRC = 1 << 1;
constexpr uint8_t kGzipFlagExtra = 1 << 2;
constexpr uint8_t kGzipFlagName = 1 << 3;
constexpr uint8_t kGzipFlagComment = 1 << 4;

// Each byte is widened to 32 bits before its shift, so a high top byte never lands in the sign bit
// of an int. Bytes 78 56 34 12 give 0x12345678.
uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Parses one gzip member header at the start of `in`; sets `*length` to its size.
fault::Error ParseGzipHeader(std::string_view in, size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (in.size() < 10) return ErrUnexpectedEOF;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return ErrGzipHeader;
  const uint8_t flags = p[3];
  // The top three flag bits are reserved in gzip. A set one could announce a field this parser
  // cannot step over, so the header is refused.
  if (flags & 0xe0) return ErrGzipHeader;
  size_t pos = 10;
  if (flags & kGzipFlagExtra) {
    if (in.size() < pos + 2) return ErrUnexpectedEOF;
    // The optional fields are read in the fixed order gzip stores them, each starting where the
    // last one ended. This length is little-endian: bytes 05 01 mean 5 + 256 = 261 bytes to skip.
    const size_t extra = size_t{p[pos]} | size_t{p[pos + 1]} << 8;
    pos += 2;
    if (in.size() - pos < extra) return ErrUnexpectedEOF;
    pos += extra;
  }
  for (uint8_t flag : {kGzipFlagName, kGzipFlagComment}) {
    if (!(flags & flag)) continue;
    const size_t end = in.find('\0', pos);
    if (end == std::string_view::npos) return ErrUnexpectedEOF;
    pos = end + 1;
  }
  if (flags & kGzipFlagHCRC) {
    if (in.size() < pos + 2) return ErrUnexpectedEOF;
    const uint32_t want = uint32_t{p[pos]} | uint32_t{p[pos + 1]} << 8;
    // The header checksum is the low 16 bits of the CRC-32 over the header bytes before it, so it
    // must be computed before pos moves on.
    const uint32_t got = crc32(0, p, static_cast<uInt>(pos)) & 0xffff;
    if (want != got) return ErrGzipHeader;
    pos += 2;
  }
  *length = pos;
  return {};
}

// Owns the zlib state, so every early return of the inflater releases it. The flag keeps
// inflateEnd away from a stream whose initialisation failed.
struct InflateStream {
  z_stream strm{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&strm);
  }
};

// Inflates one raw deflate stream followed by the gzip trailer; sets `*used` to the bytes read.
fault::Error InflateMember(std::string_view in, std::string* out, size_t limit, size_t* used) {
  InflateStream s;
  // Negative window bits select raw deflate: zlib then expects no header or trailer, since both
  // are handled here.
  if (inflateInit2(&s.strm, -MAX_WBITS) != Z_OK) return fault::New("gzip: cannot start inflate");
  s.open = true;
  s.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.strm.avail_in = static_cast<uInt>(in.size());
  uLong crc = crc32(0, nullptr, 0);
  uint32_t size = 0;
  std::vector<unsigned char> buf(size_t{64} * 1024);
  for (;;) {
    s.strm.next_out = buf.data();
    s.strm.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&s.strm, Z_NO_FLUSH);
    // Output is checked and stored before the return code is looked at, because the call that
    // reports the end of the stream can also deliver its last bytes.
    const size_t produced = buf.size() - s.strm.avail_out;
    if (!internal::FitsWithin(*out, produced, limit)) return ErrTooLarge;
    out->append(reinterpret_cast<const char*>(buf.data()), produced);
    crc = crc32(crc, buf.data(), static_cast<uInt>(produced));
    size += static_cast<uint32_t>(produced);
    if (rc == Z_STREAM_END) break;
    // A full buffer with no input left is not yet an error, as zlib may still hold output. Another
    // pass either drains it or gets Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.strm.avail_in == 0 && produced < buf.size())) {
      return ErrUnexpectedEOF;
    }
    if (rc != Z_OK) {
      return fault::Errorf("gzip: corrupt deflate data before offset %d", s.strm.total_in);
    }
  }
  // What zlib left unread starts with the trailer. With 100 bytes in and 28 unread, the trailer
  // starts at 72 and the member ends at 80.
  const size_t pos = in.size() - s.strm.avail_in;
  if (in.size() - pos < 8) return ErrUnexpectedEOF;
  const auto* trailer = reinterpret_cast<const unsigned char*>(in.data() + pos);
  // The trailer holds the CRC-32 and then the length modulo 2^32, which is why size may wrap.
  if (LittleEndian32(trailer) != static_cast<uint32_t>(crc) ||
      LittleEndian32(trailer + 4) != size) {
    return ErrGzipChecksum;
  }
  *used = pos + 8;
  return {};
}

}  // namespace

fault::Error DecodeGzip(std::string_view in, std::string* out, size_t limit) {
  // Concatenated members form one stream, as gzip itself writes them.
  size_t pos = 0;
  for (;;) {
    size_t header = 0;
    if (auto err = ParseGzipHeader(in.substr(pos), &header)) return err;
    size_t used = 0;
    if (auto err = InflateMember(in.substr(pos + header), out, limit, &used)) return err;
    pos += header + used;
    // Bytes after a member must form another whole member, so trailing junk fails in the header
    // parser.
    if (pos == in.size()) return {};
  }
}

fault::Error DecodeLZ4Frame(std::string_view in, std::string* out, size_t limit) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return fault::New("lz4: cannot create a decompression context");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw, &LZ4F_freeDecompressionContext);
  std::vector<char> buf(size_t{64} * 1024);
  size_t pos = 0;
  // Zero means a frame has just ended. Starting at 1 makes empty input enter the loop and fail
  // rather than pass as an empty result.
  size_t hint = 1;
  // Feed the input (frames may follow each other), then drain what the decoder still holds.
  while (pos < in.size() || hint != 0) {
    size_t dst_size = buf.size();
    size_t src_size = in.size() - pos;
    // Both sizes are capacities going in and the bytes written and consumed coming out, so they
    // are set afresh on each pass.
    hint = LZ4F_decompress(ctx.get(), buf.data(), &dst_size, in.data() + pos, &src_size, nullptr);
    if (LZ4F_isError(hint)) return fault::Errorf("lz4: %s", LZ4F_getErrorName(hint));
    if (!internal::FitsWithin(*out, dst_size, limit)) return ErrTooLarge;
    out->append(buf.data(), dst_size);
    pos += src_size;
    // With the input used up, an unfinished frame and no output, further calls could make no
    // progress, so the frame is truncated.
    if (pos == in.size() && hint != 0 && dst_size == 0) return ErrUnexpectedEOF;
  }
  return {};
}

Decompressed Decompress(std::string_view data, size_t limit) {
  Decompressed result;
  if (data.empty()) {
    result.error = ErrEmptyData;
    return result;
  }
  const char canary = data[0];
  // Tested before the length, so a lone unmarked byte counts as uncompressed, not as an error.
  if (canary != kCompressionCanaryGzip && canary != kCompressionCanaryLZW &&
      canary != kCompressionCanarySnappy && canary != kCompressionCanaryLZ4) {
    result.not_compressed = true;
    return result;
  }
  if (data.size() == 1) {
    result.error = ErrInvalidAfterCanary;
    return result;
  }
  const std::string_view body = data.substr(1);
  fault::Error err;
  switch (canary) {
    case kCompressionCanaryGzip: {
      // A bad first header is a failure to open the reader; later failures are read failures.
      size_t header = 0;
      if (auto header_err = ParseGzipHeader(body, &header)) {
        result.error = fault::Wrapf("failed to create a compression reader: {{err}}", header_err);
        return result;
      }
      err = DecodeGzip(body, &result.data, limit);
      break;
    }
    case kCompressionCanaryLZW:
      err = DecodeLZW(body, &result.data, limit);
      break;
    case kCompressionCanarySnappy:
      err = DecodeSnappyFramed(body, &result.data, limit);
      break;
    default:
      err = DecodeLZ4Frame(body, &result.data, limit);
      break;
  }
  if (err) {
    // Decoders may have appended good bytes before failing; none of them may reach the caller.
    result.data.clear();
    result.error = err;
  }
  return result;
}

}  // namespace compressutil
