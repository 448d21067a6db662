#include "pkg/backend/socket_conn.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/io.h"

namespace backend {

using base::Error;
using base::Fd;
using base::Result;
using base::Status;

namespace {
const char kClosedText[] = "use of closed network connection";
}

Result<size_t> SocketConn::Read(void* buf, size_t n) {
  if (closed_.load()) return Error(kClosedText);
  auto r = base::ReadSome(fd_.get(), buf, n);
  if (closed_.load()) return Error(kClosedText);
  return r;
}

Status SocketConn::Write(const void* buf, size_t n) {
  if (closed_.load()) return Error(kClosedText);
  return base::WriteAll(fd_.get(), buf, n);
}

void SocketConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<SocketListener>> SocketListener::Make(Fd listening, std::string local_address) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::LastSysError();
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(listening), std::move(wake), std::move(local_address)));
}

Result<std::unique_ptr<Conn>> SocketListener::Accept() {
  for (;;) {
    if (closed_.load()) return Error(kClosedText);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::LastSysError();
    }
    if (closed_.load() || (fds[1].revents & POLLIN)) return Error(kClosedText);
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      // Transient conditions: the connection vanished before we took it.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      return Error::Sys(err);
    }
    return std::unique_ptr<Conn>(new SocketConn(Fd(c)));
  }
}

void SocketListener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

namespace {
Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("unix socket path too long: " + path);
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}
}  // namespace

Result<std::unique_ptr<SocketListener>> ListenUnix(const std::string& path, int backlog) {
  auto addr = UnixAddress(path);
  if (!addr.ok()) return std::move(addr).error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::Wrap("socket", base::LastSysError());
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) < 0)
    return Error::Wrap("bind " + path, base::LastSysError());
  if (::listen(fd.get(), backlog) < 0) return Error::Wrap("listen " + path, base::LastSysError());
  return SocketListener::Make(std::move(fd), path);
}

Result<std::unique_ptr<SocketConn>> DialUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr.ok()) return std::move(addr).error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::Wrap("socket", base::LastSysError());
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::Wrap("dial " + path, base::LastSysError());
  return std::make_unique<SocketConn>(std::move(fd));
}

}  // namespace backend
