// Small system-call helpers: errno is captured right at the call and turned
// into an Error; EINTR is retried; short writes are finished.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/result.h"

namespace base {

// Reads up to n bytes; 0 means end of stream. Retries EINTR.
Result<size_t> ReadSome(int fd, void* buf, size_t n);

// Reads exactly n bytes. End of stream before n bytes: an error whose text is
// "EOF" when nothing was read and "unexpected EOF" otherwise.
Status ReadFull(int fd, void* buf, size_t n);

// Writes all n bytes, finishing short writes and retrying EINTR. Uses send()
// with MSG_NOSIGNAL on sockets, so a hung-up peer gives EPIPE, not SIGPIPE.
Status WriteAll(int fd, const void* buf, size_t n);

}  // namespace base
