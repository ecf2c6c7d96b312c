/*
 * Defines the error values that the multiplexer compares and reports, and packs a frame header
 * into 12 big-endian bytes or unpacks it again. Encode wraps EncodeTo for callers without a buffer
 * of their own, and Decode must mirror EncodeTo's offsets, so a layout change has to be made in
 * both.
 */
#include "muxer/frame.h"

#include "absl/strings/str_format.h"

namespace muxer {

const fault::Error ErrInvalidVersion = fault::New("invalid protocol version");
const fault::Error ErrInvalidMsgType = fault::New("invalid msg type");
const fault::Error ErrSessionShutdown = fault::New("session shutdown");
const fault::Error ErrStreamsExhausted = fault::New("streams exhausted");
const fault::Error ErrDuplicateStream = fault::New("duplicate stream initiated");
const fault::Error ErrRecvWindowExceeded = fault::New("recv window exceeded");
const fault::Error ErrTimeout = fault::New("i/o deadline reached");
const fault::Error ErrStreamClosed = fault::New("stream closed");
const fault::Error ErrUnexpectedFlag = fault::New("unexpected flag");
const fault::Error ErrRemoteGoAway = fault::New("remote end is not accepting connections");
const fault::Error ErrConnectionReset = fault::New("connection reset");
const fault::Error ErrConnectionWriteTimeout = fault::New("connection write timeout");
const fault::Error ErrKeepAliveTimeout = fault::New("keepalive timeout");
const fault::Error ErrEOF = fault::New("EOF");
const fault::Error ErrConnClosed = fault::New("use of closed network connection");

void Header::EncodeTo(uint8_t* out) const {
  out[0] = version;
  out[1] = type;
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  // The stream id fills bytes 4 to 7 and the length bytes 8 to 11, high byte first: stream id
  // 0x01020304 gives 01 02 03 04.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::array<uint8_t, kHeaderSize> Header::Encode() const {
  // Left uninitialised on purpose-free grounds of cost: EncodeTo sets all 12 bytes before the
  // array is read.
  std::array<uint8_t, kHeaderSize> out;
  EncodeTo(out.data());
  return out;
}

Header Header::Decode(const uint8_t* in) {
  auto u32 = [](const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  // The high byte comes first, so 0x12 followed by 0x34 gives 0x1234.
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = u32(in + 4);
  h.length = u32(in + 8);
  return h;
}

std::string Header::String() const {
  // The format follows the argument types, so the one-byte fields print as numbers and a stream id
  // above the signed range stays positive.
  return absl::StrFormat("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", version, type, flags,
                         stream_id, length);
}

}  // namespace muxer
