// yamux frames as a host writes them, for the tests of this folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"

namespace serialport {

inline std::string Frame(uint8_t type, uint16_t flags, uint32_t id, const std::string& body = "", uint8_t version = 0) {
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(version), static_cast<char>(type), static_cast<char>(flags >> 8),
                   static_cast<char>(flags & 0xff)};
  for (uint32_t v : {id, len})
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((v >> shift) & 0xff));
  return f + body;
}
// A Window Update that opens stream id, and a Data frame on it.
inline std::string Syn(uint32_t id) { return Frame(1, 1, id); }
inline std::string Data(uint32_t id, const std::string& body) { return Frame(0, 0, id, body); }

// Writes all of bytes to fd.
inline bool Send(int fd, const std::string& bytes) { return base::WriteAll(fd, bytes.data(), bytes.size()).ok(); }

}  // namespace serialport
