// ttrpc framing: every message on a connection is a 10-byte header followed
// by `length` bytes of body.
//
//   offset 0  u32 big-endian  length of the body (header not counted)
//   offset 4  u32 big-endian  stream id (an answer carries its request's id)
//   offset 8  u8              type: 1 request, 2 response (others: dropped)
//   offset 9  u8              flags: 0 in answers, ignored in requests
//
// Bodies of up to kMaxMessageLength bytes are accepted and sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ttrpc {

inline constexpr size_t kHeaderLength = 10;
inline constexpr uint32_t kMaxMessageLength = 4u << 20;  // 4194304
inline constexpr uint8_t kTypeRequest = 1;
inline constexpr uint8_t kTypeResponse = 2;

struct FrameHeader {
  uint32_t length = 0;
  uint32_t stream_id = 0;
  uint8_t type = 0;
  uint8_t flags = 0;

  bool operator==(const FrameHeader&) const = default;
};

// Writes the 10 header bytes to out.
void EncodeHeader(const FrameHeader& header, uint8_t* out);

// Reads the header from 10 bytes at in. Every byte pattern is a header.
FrameHeader DecodeHeader(const uint8_t* in);

// The header and body of one response frame, as one string.
std::string EncodeResponseFrame(uint32_t stream_id, const std::string& body);

// The status text for a request frame over the limit, e.g.
// "message length 4194305 exceed maximum message size of 4194304".
std::string OversizeRequestText(uint64_t length);

// The status text for an answer over the limit (it is never sent).
std::string OversizeAnswerText(uint64_t length);

}  // namespace ttrpc
