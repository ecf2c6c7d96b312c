// Wire constants of the stream multiplexer: the 12-byte frame header, frame types and flags,
// go-away reason codes, and the package's fixed error values.
//
// All multi-byte header fields are unsigned and big-endian. `Header` is a plain value type;
// encoding and decoding never fail (any 12 bytes decode to some header; validation of the
// version and type is the receive task's job).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "helper/fault/error.h"

namespace muxer {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

// Frame types.
enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Frame flags (bit set in the 16-bit flags field).
inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;

// Go-away reason codes, carried in the length field of a go-away frame.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

// Every stream starts with this window in each direction.
inline constexpr uint32_t kInitialStreamWindow = 262144;

// Stream IDs at or above this value are never used.
inline constexpr uint32_t kMaxStreamID = 4294967294u;

// The fixed errors of the multiplexer.
extern const fault::Error ErrInvalidVersion;          // "invalid protocol version"
extern const fault::Error ErrInvalidMsgType;          // "invalid msg type"
extern const fault::Error ErrSessionShutdown;         // "session shutdown"
extern const fault::Error ErrStreamsExhausted;        // "streams exhausted"
extern const fault::Error ErrDuplicateStream;         // "duplicate stream initiated"
extern const fault::Error ErrRecvWindowExceeded;      // "recv window exceeded"
extern const fault::Error ErrTimeout;                 // "i/o deadline reached"
extern const fault::Error ErrStreamClosed;            // "stream closed"
extern const fault::Error ErrUnexpectedFlag;          // "unexpected flag"
extern const fault::Error ErrRemoteGoAway;            // "remote end is not accepting connections"
extern const fault::Error ErrConnectionReset;         // "connection reset"
extern const fault::Error ErrConnectionWriteTimeout;  // "connection write timeout"
extern const fault::Error ErrKeepAliveTimeout;        // "keepalive timeout"

// End of input on a connection or a stream: "EOF".
extern const fault::Error ErrEOF;
// An operation on a connection after it was closed: "use of closed network connection".
extern const fault::Error ErrConnClosed;

// A decoded frame header.
struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  // The 12 wire bytes.
  std::array<uint8_t, kHeaderSize> Encode() const;
  void EncodeTo(uint8_t* out) const;
  static Header Decode(const uint8_t* in);

  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;
};

inline Header MakeHeader(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  return Header{kProtoVersion, static_cast<uint8_t>(type), flags, stream_id, length};
}

}  // namespace muxer
