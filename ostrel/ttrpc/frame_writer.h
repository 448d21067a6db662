// Writing response frames to a stream socket whose peer may stop reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "base/result.h"

namespace ttrpc {

struct ResponseFrame {
  uint32_t stream_id = 0;
  std::string body;
};

// Sends the frames in order (type response, flags 0), a few per system call,
// finishing short writes. Never blocks in the kernel: it waits for room in
// the socket and fails once the peer has taken no byte for stall_timeout.
// The socket's own blocking mode is left alone (MSG_DONTWAIT per call).
// Errors: the send error (errno kept), or ETIMEDOUT for a stalled peer.
base::Status WriteResponses(int fd, const std::deque<ResponseFrame>& frames, std::chrono::milliseconds stall_timeout);

// The bytes a frame with a body of body_size bytes takes on the wire.
uint64_t WireSize(uint64_t body_size);

}  // namespace ttrpc
