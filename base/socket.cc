/*
 * Wraps the Linux socket calls for listening, dialling, accepting and sending, and turns their
 * failures into Result errors. Dial connects directly when it has no timeout and otherwise goes
 * through ConnectBounded, which shares one absolute deadline with FinishConnect. An Acceptor pairs
 * the listening socket with an eventfd: Accept and Pause poll it, Wake and Close write to it from
 * other threads, and the closed_ flag tells the two apart. AdvanceIov moves an iovec array past
 * what SendV reports as sent.
 */
#include "base/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>
// linux/vm_sockets.h needs sys/socket.h first.
#include <linux/vm_sockets.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/io.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

Error StepError(const char *step) { return Error::Wrap(step, LastSysError()); }

int RemainingMs(Clock::time_point deadline) {
  // The cast drops fractions, so less than 1 ms left counts as 0. Negative values must not reach
  // poll, which would take them as no time limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Waits for a non-blocking connect to finish; its own error as "connect".
Status FinishConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, RemainingMs(deadline));
  } while (n < 0 && LastErrno() == EINTR && RemainingMs(deadline) > 0);
  if (n < 0)
    return StepError("connect");
  if (n == 0)
    return Error(kDialDeadline);
  // A writable socket only means the connect has ended; SO_ERROR tells whether it succeeded.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0)
    return StepError("connect");
  if (so_error != 0)
    return Error::Wrap("connect", Error::Sys(so_error));
  return Ok();
}

// Connects with a deadline: non-blocking while connecting, blocking after.
// A Unix socket whose listener's backlog is full answers EAGAIN at once;
// that is retried until the deadline, since the server may still drain it.
Status ConnectBounded(int fd, const SocketAddress &a,
                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Kept so that the socket gets its exact former mode back after connecting. On a failure it is
  // not restored, and Dial drops the descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return StepError("connect");
  for (;;) {
    if (::connect(fd, a.get(), a.size()) == 0)
      break;
    const int err = LastErrno();
    if (err == EINTR)
      continue;
    if (err == EAGAIN) {
      // With 25 ms to spend and a backlog that stays full, connect is tried at about 0, 10, 20 and
      // 30 ms; the last try finds no time left.
      if (RemainingMs(deadline) == 0)
        return Error(kDialDeadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (err != EINPROGRESS)
      return Error::Wrap("connect", Error::Sys(err));
    BASE_RETURN_IF_ERROR(FinishConnect(fd, deadline));
    break;
  }
  if (::fcntl(fd, F_SETFL, flags) < 0)
    return StepError("connect");
  return Ok();
}

} // namespace

SocketAddress SocketAddress::Unix(std::string_view path) {
  SocketAddress a;
  auto *un = reinterpret_cast<sockaddr_un *>(&a.storage_);
  un->sun_family = AF_UNIX;
  // storage_ starts zeroed and sun_path has 108 bytes, so even a path of 107 stays NUL-terminated.
  const size_t n = std::min(path.size(), kMaxUnixPath);
  memcpy(un->sun_path, path.data(), n);
  a.size_ = sizeof(sockaddr_un);
  return a;
}

SocketAddress SocketAddress::Vsock(uint32_t cid, uint32_t port) {
  SocketAddress a;
  auto *vm = reinterpret_cast<sockaddr_vm *>(&a.storage_);
  vm->svm_family = AF_VSOCK;
  vm->svm_cid = cid;
  vm->svm_port = port;
  a.size_ = sizeof(sockaddr_vm);
  return a;
}

uint32_t SocketAddress::vsock_cid() const {
  return family() == AF_VSOCK
             ? reinterpret_cast<const sockaddr_vm *>(&storage_)->svm_cid
             : 0;
}

uint32_t SocketAddress::vsock_port() const {
  return family() == AF_VSOCK
             ? reinterpret_cast<const sockaddr_vm *>(&storage_)->svm_port
             : 0;
}

Result<Fd> Listen(const SocketAddress &address, const ListenOptions &options) {
  const int type =
      SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  Fd fd(::socket(address.family(), type, 0));
  if (!fd)
    return StepError("socket");
  if (options.reuse_address) {
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return StepError("set SO_REUSEADDR");
  }
  if (::bind(fd.get(), address.get(), address.size()) != 0)
    return StepError("bind");
  if (::listen(fd.get(), options.backlog) != 0)
    return StepError("listen");
  return fd;
}

Result<SocketAddress> BoundAddress(int fd) {
  SocketAddress a;
  // In and out: the room available going in, the real address length coming back.
  a.size_ = sizeof a.storage_;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a.storage_), &a.size_) !=
      0)
    return LastSysError();
  return a;
}

Result<SocketAddress> PeerAddress(int fd) {
  SocketAddress a;
  a.size_ = sizeof a.storage_;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a.storage_), &a.size_) !=
      0)
    return LastSysError();
  return a;
}

Result<Fd> Dial(const SocketAddress &address,
                std::chrono::milliseconds timeout) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return StepError("socket");
  if (timeout.count() <= 0) {
    int r;
    do {
      r = ::connect(fd.get(), address.get(), address.size());
    } while (r < 0 && LastErrno() == EINTR);
    if (r < 0)
      return StepError("connect");
    return fd;
  }
  if (address.family() == AF_VSOCK) {
    // The kernel's own vsock connect time-out (2 s by default) would cut a
    // longer timeout short; make it match.
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 us. A failure to set it is ignored: ConnectBounded still
    // enforces the deadline, though the kernel may then give up sooner.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    (void)::setsockopt(fd.get(), AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT, &tv,
                       sizeof tv);
  }
  BASE_RETURN_IF_ERROR(ConnectBounded(fd.get(), address, timeout));
  return fd;
}

const Error &StepCause(const Error &e) {
  return e.Cause() != nullptr ? *e.Cause() : e;
}

Result<std::unique_ptr<Acceptor>> Acceptor::Make(Fd listening,
                                                 const char *closed_text) {
  // Non-blocking, so that TakeWake cannot hang on a read when no wake-up is pending.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake)
    return LastSysError();
  return std::unique_ptr<Acceptor>(
      new Acceptor(std::move(listening), std::move(wake), closed_text));
}

Result<Fd> Acceptor::Accept(const std::function<void()> &on_wake) {
  for (;;) {
    // Catches a Close whose wake-up was already consumed. One that comes after this check leaves
    // the eventfd readable, so the poll below returns at once.
    if (closed_.load())
      return Error(closed_text_);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      const int err = LastErrno();
      if (err == EINTR)
        continue;
      return Error::Sys(err);
    }
    // Looked at before the listener, so a Close wins over a connection that is already queued.
    if ((fds[1].revents & POLLIN) && !TakeWake(on_wake))
      return Error(closed_text_);
    // Errors and hang-ups go on to accept4 too, which reports the cause; skipping them would make
    // poll return again and again.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
      continue;
    Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c)
      return c;
    const int err = LastErrno();
    // Transient conditions: the connection vanished before it was taken
    // (EAGAIN on a non-blocking listener).
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO)
      continue;
    return Error::Sys(err);
  }
}

bool Acceptor::Pause(std::chrono::milliseconds timeout,
                     const std::function<void()> &on_wake) {
  if (closed_.load())
    return false;
  pollfd p{wake_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && LastErrno() == EINTR);
  return n != 1 || TakeWake(on_wake);
}

bool Acceptor::TakeWake(const std::function<void()> &on_wake) {
  uint64_t count;
  // Reading sets the eventfd's count back to 0, so three Wake() calls made before it lead to one
  // on_wake run. closed_ is checked only afterwards, so a wake-up from Close runs no on_wake.
  ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
  (void)ignored;
  if (closed_.load())
    return false;
  if (on_wake)
    on_wake();
  return true;
}

void Acceptor::Wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void Acceptor::Close() {
  // The flag is set before the wake-up, so the woken thread sees it. Both descriptors stay open,
  // as another thread may still be polling them.
  if (!closed_.exchange(true))
    Wake();
}

Result<size_t> SendV(int fd, const iovec *iov, int n, bool dontwait) {
  msghdr m{};
  m.msg_iov = const_cast<iovec *>(iov);
  // sendmsg refuses more than IOV_MAX entries; the rest is left for a later call.
  m.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
  for (;;) {
    const ssize_t r =
        ::sendmsg(fd, &m, MSG_NOSIGNAL | (dontwait ? MSG_DONTWAIT : 0));
    if (r >= 0)
      return static_cast<size_t>(r);
    const int err = LastErrno();
    if (err == EINTR)
      continue;
    if (err == EAGAIN || err == EWOULDBLOCK)
      return size_t{0};
    return Error::Sys(err);
  }
}

void AdvanceIov(iovec **iov, int *n, size_t k) {
  iovec *v = *iov;
  // With lengths 2, 3, 5 and k = 4 the first entry is dropped and the second loses 2 bytes,
  // leaving two entries, the first of length 1. The >= also drops empty entries, even when k is 0.
  while (*n > 0 && k >= v->iov_len) {
    k -= v->iov_len;
    v++;
    (*n)--;
  }
  if (*n > 0 && k > 0) {
    v->iov_base = static_cast<uint8_t *>(v->iov_base) + k;
    v->iov_len -= k;
  }
  *iov = v;
}

} // namespace base
