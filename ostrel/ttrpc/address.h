// Listening addresses of the ttrpc server:
//   "vsock://HOST:PORT"  vsock stream socket on any context id and PORT (the
//                        HOST text is not used; PORT is an unsigned 32-bit
//                        decimal number)
//   "unix://PATH"        Unix-domain stream socket at PATH
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace ttrpc {

struct ListenAddress {
  enum class Kind { kVsock, kUnix };
  Kind kind = Kind::kVsock;
  uint32_t port = 0;  // kVsock
  std::string path;   // kUnix
};

base::Result<ListenAddress> ParseAddress(std::string_view address);

// A bound, listening (backlog 10), non-blocking, close-on-exec socket with
// SO_REUSEADDR set. A stale Unix socket file at the path is replaced.
base::Result<base::Fd> Listen(const ListenAddress& address);

}  // namespace ttrpc
