/*
 * Converts frame headers to and from their 10 wire bytes with explicit shifts, so the result is
 * the same on hosts of either byte order, and builds response frames and size-limit texts on top.
 */
#include "ostrel/ttrpc/frame.h"

namespace ttrpc {
namespace {

void PutU32(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before the shift; left as a promoted int, 0x80 or more shifted
// by 24 would reach the sign bit.
uint32_t GetU32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

}  // namespace

void EncodeHeader(const FrameHeader& header, uint8_t* out) {
  PutU32(header.length, out);
  PutU32(header.stream_id, out + 4);
  out[8] = header.type;
  out[9] = header.flags;
}

FrameHeader DecodeHeader(const uint8_t* in) {
  return FrameHeader{GetU32(in), GetU32(in + 4), in[8], in[9]};
}

std::string EncodeResponseFrame(uint32_t stream_id, const std::string& body) {
  std::string frame(kHeaderLength, '\0');
  // Writes over the ten zero bytes already in the string, so the body can simply be appended.
  EncodeHeader({static_cast<uint32_t>(body.size()), stream_id, kTypeResponse, 0},
               reinterpret_cast<uint8_t*>(frame.data()));
  frame += body;
  return frame;
}

std::string OversizeRequestText(uint64_t length) {
  return "message length " + std::to_string(length) + " exceed maximum message size of " +
         std::to_string(kMaxMessageLength);
}

std::string OversizeAnswerText(uint64_t length) {
  return "answer message length " + std::to_string(length) + " exceeds maximum message size of " +
         std::to_string(kMaxMessageLength);
}

}  // namespace ttrpc
