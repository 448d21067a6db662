// Connecting the host tools to a guest: Unix-domain sockets (a serial
// port's host-side socket, a test server) and vsock (CID and port), both
// bounded by a time-out so an unreachable guest fails promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace tools {

struct VsockAddress {
  uint32_t cid = 0;
  uint32_t port = 0;
};

// Parses "CID:PORT", or "CID" alone when default_port is given (non-zero).
// Errors: "bad vsock address \"<text>\" (want CID:PORT)" and the like.
base::Result<VsockAddress> ParseVsockAddress(std::string_view text, uint32_t default_port = 0);

// A connected, blocking, close-on-exec stream socket. The connection
// attempt waits at most timeout. Error texts name the target, e.g.
// "connect unix:/tmp/x.sock: no such file or directory",
// "connect vsock:3:2048: connection timed out after 10s".
base::Result<base::Fd> DialUnixTimeout(const std::string& path, std::chrono::milliseconds timeout);
base::Result<base::Fd> DialVsock(const VsockAddress& address, std::chrono::milliseconds timeout);

// "10s", "1.5s", "500ms", "2m", or a bare number of seconds.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// "10s", "1.5s", "250ms" for messages.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace tools
