/*
 * Converts a Header to and from its 12 wire bytes, and to text for diagnostics. Bytes are moved by
 * shifts, so the result doesn't depend on the host's byte order or on alignment.
 */
#include "pkg/yamux/frame.h"

#include <cstdio>

namespace yamux {

namespace {
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
}  // namespace

void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = Get16(in + 2);
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

std::string EncodeFrame(const Header& h) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string HeaderText(const Header& h) {
  // The longest text is 35 fixed characters and 31 digits, so 96 bytes never truncate.
  char buf[96];
  std::snprintf(buf, sizeof buf, "Vsn:%u Type:%u Flags:%u StreamID:%u Length:%u", unsigned{h.version},
                unsigned{h.type}, unsigned{h.flags}, h.stream_id, h.length);
  return buf;
}

}  // namespace yamux
