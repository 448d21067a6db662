/*
 * Loops around read, send and write that hide interrupted calls and partial transfers, so callers
 * see either the outcome or one Error.
 */
#include "base/io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base {

Result<size_t> ReadSome(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (LastErrno() != EINTR) return LastSysError();
  }
}

Status ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(fd, p + got, n - got);
    if (!r.ok()) return std::move(r).error();
    // got tells an end between messages from one inside a message.
    if (*r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return Ok();
}

Status WriteAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  bool use_send = true;
  while (n > 0) {
    ssize_t r = use_send ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (r < 0) {
      const int err = LastErrno();
      if (err == EINTR) continue;
      // send works on sockets only; nothing was written when it fails this way, so the same bytes
      // go to write, which serves the remaining rounds too.
      if (use_send && err == ENOTSOCK) { use_send = false; continue; }
      return Error::Sys(err);
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace base
