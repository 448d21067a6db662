// The yamux wire format: a 12-byte header in network byte order, followed by
// a body only for Data frames. This header holds the constants, the codec
// and the error texts a session reports; it has no state.
//
//   offset 0  version   always 0
//          1  type      Data 0, Window Update 1, Ping 2, Go Away 3
//          2  flags     SYN 1, ACK 2, FIN 4, RST 8 (u16)
//          4  stream id 0 is the session itself
//          8  length    Data: body bytes; Window Update: credit delta;
//                       Ping: opaque value; Go Away: error code
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yamux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this window in both directions.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum FrameType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum FrameFlag : uint16_t {
  kFlagSYN = 0x1,
  kFlagACK = 0x2,
  kFlagFIN = 0x4,
  kFlagRST = 0x8,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

// Writes the 12 header bytes to out.
void EncodeHeader(const Header& h, uint8_t* out);
// Reads 12 header bytes; any byte pattern decodes (validation is the
// session's job).
Header DecodeHeader(const uint8_t* in);
// A whole header-only frame as bytes.
std::string EncodeFrame(const Header& h);
// "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", as diagnostics print it.
std::string HeaderText(const Header& h);

// Error texts a session or stream reports. Peers and logs compare them, so
// they are fixed.
inline constexpr char kErrInvalidVersion[] = "invalid protocol version";
inline constexpr char kErrInvalidMsgType[] = "invalid msg type";
inline constexpr char kErrSessionShutdown[] = "session shutdown";
inline constexpr char kErrStreamsExhausted[] = "streams exhausted";
inline constexpr char kErrDuplicateStream[] = "duplicate stream initiated";
inline constexpr char kErrRecvWindowExceeded[] = "recv window exceeded";
inline constexpr char kErrTimeout[] = "i/o deadline reached";
inline constexpr char kErrStreamClosed[] = "stream closed";
inline constexpr char kErrUnexpectedFlag[] = "unexpected flag";
inline constexpr char kErrRemoteGoAway[] = "remote end is not accepting connections";
inline constexpr char kErrConnectionReset[] = "connection reset";
inline constexpr char kErrConnectionWriteTimeout[] = "connection write timeout";
inline constexpr char kErrKeepAliveTimeout[] = "keepalive timeout";
inline constexpr char kErrGoAwayProtocol[] = "yamux protocol error";
inline constexpr char kErrGoAwayInternal[] = "remote yamux internal error";
inline constexpr char kErrGoAwayUnexpected[] = "unexpected go away received";
// A SYN for id 0 or for an id of this side's own parity.
inline constexpr char kErrInvalidStreamId[] = "invalid stream id";
inline constexpr char kErrEOF[] = "EOF";
inline constexpr char kErrUnexpectedEOF[] = "unexpected EOF";

}  // namespace yamux
