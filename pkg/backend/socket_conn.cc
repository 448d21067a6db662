/*
 * Moves bytes over a stream socket in two ways: calls that wait on the caller's own thread, and
 * delivery, where the poller's thread feeds a handler. Both share closed_, which Close sets before
 * it shuts the socket down, so that whoever the shutdown wakes finds the flag and reports the
 * closed error instead of an end of stream. ReadV also waits on an eventfd, through which
 * WakeReader can interrupt it without closing anything. The listener and the dial function turn
 * new descriptors into such connections.
 */
#include "pkg/backend/socket_conn.h"

#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io.h"
#include "base/socket.h"
#include "pkg/backend/poller.h"

namespace backend {

using base::Error;
using base::Fd;
using base::Result;
using base::Status;

namespace {
const char kClosedText[] = "use of closed network connection";

}  // namespace

// Delivery stops first: a running callback still uses this object and its descriptor, and
// StopDelivery waits for it. fd_ closes itself after this body.
SocketConn::~SocketConn() {
  StopDelivery();
  if (int w = wake_fd_.load(); w >= 0) ::close(w);
}

Result<size_t> SocketConn::Read(void* buf, size_t n) {
  if (closed_.load()) return Error(kClosedText);
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, n, 0);
    // After Close, recv returns 0 just as it does at the peer's end of stream; this second look at
    // the flag tells the two apart.
    if (closed_.load()) return Error(kClosedText);
    if (r >= 0) return static_cast<size_t>(r);
    const int err = base::LastErrno();
    if (err == EINTR) continue;
    if (err != EAGAIN) return Error::Sys(err);
    // Non-blocking after all (set by someone else): wait, as a blocking
    // read would.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && base::LastErrno() != EINTR) return base::LastSysError();
  }
}

Result<size_t> SocketConn::SendOnce(const iovec* iov, int n, bool dontwait) {
  return base::SendV(fd_.get(), iov, n, dontwait);
}

Status SocketConn::WaitWritable() {
  pollfd p{fd_.get(), POLLOUT, 0};
  for (;;) {
    // A shutdown makes poll return as well, with nothing writable gained; WriteV's loop then meets
    // closed_ and stops.
    if (::poll(&p, 1, -1) >= 0) return base::Ok();
    if (base::LastErrno() != EINTR) return base::LastSysError();
  }
}

Status SocketConn::Write(const void* buf, size_t n) {
  iovec v{const_cast<void*>(buf), n};
  return WriteV(&v, 1);
}

Status SocketConn::WriteV(const iovec* iov, int n) {
  // A copy to advance through: at most IOV_MAX entries go per call anyway.
  iovec local[16];
  std::vector<iovec> heap;
  iovec* v = local;
  if (n > 16) {
    heap.assign(iov, iov + n);
    v = heap.data();
  } else {
    std::copy(iov, iov + n, local);
  }
  base::AdvanceIov(&v, &n, 0);
  // With entries of 10 and 20 bytes and 15 bytes sent, the next round starts 5 bytes into the
  // second entry. On an error, what earlier rounds sent stays sent, and the caller is not told how
  // much that was.
  while (n > 0) {
    if (closed_.load()) return Error(kClosedText);
    auto r = SendOnce(v, n, false);
    if (!r.ok()) return std::move(r).error();
    // Only a socket someone made non-blocking takes nothing here.
    if (*r == 0) BASE_RETURN_IF_ERROR(WaitWritable());
    base::AdvanceIov(&v, &n, *r);
  }
  return base::Ok();
}

Result<size_t> SocketConn::TryWrite(const void* buf, size_t n) {
  if (closed_.load()) return Error(kClosedText);
  // Comes after the closed check, so an empty write on a closed connection still fails.
  if (n == 0) return size_t{0};
  iovec v{const_cast<void*>(buf), n};
  return SendOnce(&v, 1, true);
}

// A result of 0 means closed, failed or full alike; it carries no reason.
size_t SocketConn::TryWriteV(const iovec* iov, int n) {
  if (closed_.load()) return 0;
  auto r = SendOnce(iov, n, true);
  return r.ok() ? *r : 0;
}

// Works without a lock: threads may race to create the eventfd, and the compare-exchange from -1
// lets one of them win.
int SocketConn::WakeFd() {
  int fd = wake_fd_.load();
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  int expected = -1;
  if (wake_fd_.compare_exchange_strong(expected, made)) return made;
  ::close(made);  // another thread made one first
  // The failed exchange stored the winner's descriptor in expected.
  return expected;
}

// The eventfd keeps its count, so a wake sent before ReadV reaches poll is not lost; that poll
// returns at once.
void SocketConn::WakeReader() {
  int w = WakeFd();
  if (w < 0) return;  // then no ReadV can have started either
  uint64_t one = 1;
  ssize_t ignored = ::write(w, &one, sizeof one);
  (void)ignored;
}

Result<size_t> SocketConn::ReadV(const iovec* iov, int n) {
  const int wake = WakeFd();
  if (wake < 0) return Error::Wrap("eventfd", base::LastSysError());
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  // The kernel refuses more than IOV_MAX entries in one call. Entries past the cap stay unfilled,
  // which looks like any short read.
  m.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
  for (;;) {
    if (closed_.load()) return Error(kClosedText);
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      const int err = base::LastErrno();
      if (err == EINTR) continue;
      return Error::Sys(err);
    }
    // A wake goes before waiting bytes, which stay in the socket for the next call. One read
    // resets the count, so three wakes sent before it end one ReadV, not three. EAGAIN tells the
    // caller it was woken, not that the connection failed.
    if (p[1].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = ::read(wake, &count, sizeof count);
      (void)ignored;
      return Error::Sys(EAGAIN);
    }
    if (p[0].revents == 0) continue;
    // MSG_DONTWAIT keeps the wait in poll: if the bytes are gone by now, a blocking recvmsg would
    // sleep where WakeReader cannot reach it.
    ssize_t r = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT);
    const int err = r < 0 ? base::LastErrno() : 0;
    if (closed_.load()) return Error(kClosedText);
    if (r >= 0) return static_cast<size_t>(r);
    if (err == EINTR || err == EAGAIN) continue;
    return Error::Sys(err);
  }
}

// End of stream and errors also give 0, so a caller must not take 0 for the end; ReadV reports
// those apart.
size_t SocketConn::TryReadV(const iovec* iov, int n) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
  for (;;) {
    ssize_t r = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && base::LastErrno() == EINTR) continue;
    return 0;
  }
}

void SocketConn::Close() {
  // The exchange lets one caller alone do the shutdown. The descriptor stays open, since its
  // number could otherwise be reused while another thread still waits on it.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

Status SocketConn::StartDelivery(ConnHandler* h) {
  base::MutexLock l(start_mu_);
  if (handler_ != nullptr) return Error("delivery already started");
  // Set before Add, because the poller may call the forwarder before Add returns. It stays set
  // after StopDelivery, so delivery cannot be started a second time.
  handler_ = h;
  Status st = Poller::Get().Add(fd_.get(), &forwarder_, &poll_key_);
  if (!st.ok()) handler_ = nullptr;  // no callback ran
  return st;
}

void SocketConn::StopDelivery() {
  // Not under start_mu_: Remove waits for a running callback, which may
  // itself call StopDelivery. Removing twice is harmless, and each caller
  // waits for the callback.
  if (uint64_t key = poll_key_.load(); key != 0) Poller::Get().Remove(key);
}

void SocketConn::Forwarder::OnBytes(const uint8_t* data, size_t n) { c_->handler_->OnBytes(data, n); }

void SocketConn::Forwarder::OnEnd(Status why) {
  if (c_->closed_.load()) why = Error(kClosedText);
  c_->handler_->OnEnd(std::move(why));
}
Result<std::unique_ptr<SocketListener>> SocketListener::Make(Fd listening, std::string local_address, Admit admit) {
  auto acceptor = base::Acceptor::Make(std::move(listening), kClosedText);
  if (!acceptor.ok()) return std::move(acceptor).error();
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(*acceptor), std::move(local_address), std::move(admit)));
}

Result<Fd> SocketListener::AcceptAdmitted() {
  for (;;) {
    auto fd = acceptor_->Accept();
    // Without an admit function every connection passes. A refused descriptor is closed as fd
    // leaves scope, before the next Accept.
    if (!fd.ok() || !admit_ || admit_(fd->get())) return fd;
  }
}

Result<std::unique_ptr<Conn>> SocketListener::Accept() {
  auto c = AcceptSocket();
  if (!c.ok()) return std::move(c).error();
  return std::unique_ptr<Conn>(std::move(*c));
}

Result<std::unique_ptr<SocketConn>> SocketListener::AcceptSocket() {
  auto fd = AcceptAdmitted();
  if (!fd.ok()) return std::move(fd).error();
  return std::make_unique<SocketConn>(std::move(*fd));
}

void SocketListener::Close() { acceptor_->Close(); }

Result<std::unique_ptr<SocketListener>> ListenUnix(const std::string& path, int backlog) {
  // Checked before the unlink, so a path too long to bind removes nothing.
  if (path.size() > base::kMaxUnixPath) return Error("unix socket path too long: " + path);
  ::unlink(path.c_str());
  auto fd = base::Listen(base::SocketAddress::Unix(path), {.backlog = backlog});
  if (!fd.ok()) {
    const Error& e = fd.error();
    // Creating the socket does not involve the path, so that error goes out without it.
    if (e.Message() == "socket") return std::move(fd).error();
    return Error::Wrap(e.Message() + " " + path, base::StepCause(e));  // "bind <path>: ..."
  }
  return SocketListener::Make(std::move(*fd), path);
}

Result<std::unique_ptr<SocketConn>> DialUnix(const std::string& path) {
  if (path.size() > base::kMaxUnixPath) return Error("unix socket path too long: " + path);
  auto fd = base::Dial(base::SocketAddress::Unix(path));
  if (!fd.ok()) {
    const Error& e = fd.error();
    if (e.Message() == "socket") return std::move(fd).error();
    // The failed step's name is replaced by "dial" and the path; only its cause is kept.
    return Error::Wrap("dial " + path, base::StepCause(e));
  }
  return std::make_unique<SocketConn>(std::move(*fd));
}

}  // namespace backend
