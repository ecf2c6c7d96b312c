/*
 * Gives the multiplexer's fixed errors their texts and converts a frame header between its fields
 * and its wire bytes. Encoding and decoding share one layout: version at offset 0, type at 1,
 * flags at 2 and 3, stream id at 4 to 7, length at 8 to 11. Neither direction checks a value, so
 * an unknown version or type passes through unchanged.
 */
#include "muxer/const.h"

#include "absl/strings/str_format.h"

namespace muxer {

const errwrap::Error ErrInvalidVersion = errwrap::New("invalid protocol version");
const errwrap::Error ErrInvalidMsgType = errwrap::New("invalid msg type");
const errwrap::Error ErrSessionShutdown = errwrap::New("session shutdown");
const errwrap::Error ErrStreamsExhausted = errwrap::New("streams exhausted");
const errwrap::Error ErrDuplicateStream = errwrap::New("duplicate stream initiated");
const errwrap::Error ErrRecvWindowExceeded = errwrap::New("recv window exceeded");
const errwrap::Error ErrTimeout = errwrap::New("i/o deadline reached");
const errwrap::Error ErrStreamClosed = errwrap::New("stream closed");
const errwrap::Error ErrUnexpectedFlag = errwrap::New("unexpected flag");
const errwrap::Error ErrRemoteGoAway = errwrap::New("remote end is not accepting connections");
const errwrap::Error ErrConnectionReset = errwrap::New("connection reset");
const errwrap::Error ErrConnectionWriteTimeout = errwrap::New("connection write timeout");
const errwrap::Error ErrKeepAliveTimeout = errwrap::New("keepalive timeout");
const errwrap::Error ErrEOF = errwrap::New("end of input");
const errwrap::Error ErrConnClosed = errwrap::New("use of closed network connection");

// Writes offsets 0 to 11 without a bounds check, so the caller must supply at least 12 bytes.
void Header::EncodeTo(uint8_t* out) const {
  out[0] = version;
  out[1] = type;
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  // One loop fills both 32-bit fields, with shifts of 24, 16, 8 and 0: a length of 0x00040000
  // becomes 00 04 00 00.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::array<uint8_t, kHeaderSize> Header::Encode() const {
  std::array<uint8_t, kHeaderSize> out;
  EncodeTo(out.data());
  return out;
}

Header Header::Decode(const uint8_t* in) {
  auto u32 = [](const uint8_t* p) {
    // Each byte is widened before the shift, because a plain uint8_t promotes to signed int and
    // 0x80 shifted by 24 would reach the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = u32(in + 4);
  h.length = u32(in + 8);
  return h;
}

std::string Header::String() const {
  return absl::StrFormat("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", version, type, flags,
                         stream_id, length);
}

}  // namespace muxer
