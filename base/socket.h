// Stream sockets on Unix paths and vsock addresses: the set-up steps that
// listeners and clients of both daemons and of the host tools share, an
// accept that another thread can interrupt, and vectored sends.
//
// Failures of Listen and Dial are the system error wrapped with the name of
// the step that failed ("socket", "set SO_REUSEADDR", "bind", "listen",
// "connect"), so callers can word them their own way (StepCause gives the
// system error alone). Every descriptor is close-on-exec.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace base {

// The longest path a Unix socket address holds.
inline constexpr size_t kMaxUnixPath = 107;

class SocketAddress {
public:
  // path must be at most kMaxUnixPath bytes (callers refuse longer ones in
  // their own words).
  static SocketAddress Unix(std::string_view path);
  static SocketAddress Vsock(uint32_t cid, uint32_t port);

  int family() const { return storage_.ss_family; }
  const sockaddr *get() const {
    return reinterpret_cast<const sockaddr *>(&storage_);
  }
  socklen_t size() const { return size_; }
  // For a vsock address; 0 for others.
  uint32_t vsock_cid() const;
  uint32_t vsock_port() const;

private:
  friend Result<SocketAddress> BoundAddress(int fd);
  friend Result<SocketAddress> PeerAddress(int fd);
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

struct ListenOptions {
  int backlog = 4096;
  bool reuse_address = false; // SO_REUSEADDR before bind
  bool nonblocking = false;   // the listening socket itself non-blocking
};

// A bound, listening stream socket. A Unix path is not removed first: that
// is the caller's decision.
Result<Fd> Listen(const SocketAddress &address, const ListenOptions &options);

// The address fd is bound to (for vsock: the port the kernel picked when
// asked for any).
Result<SocketAddress> BoundAddress(int fd);

// The address of a connected socket's peer (for vsock: its context id).
Result<SocketAddress> PeerAddress(int fd);

// The text of Dial's failure when the deadline passed.
inline constexpr char kDialDeadline[] = "connect deadline passed";

// A connected, blocking stream socket. With a timeout the connect gives up
// after it (Error(kDialDeadline)); a Unix listener whose backlog is full is
// retried until then. Without one, connect waits as long as the kernel
// lets it.
Result<Fd> Dial(const SocketAddress &address,
                std::chrono::milliseconds timeout = {});

// The system error under a step's name (the error itself if it has none).
const Error &StepCause(const Error &e);

// Accepts connections of a listening socket. Close() (from any thread)
// makes a waiting Accept, and every later one, fail with closed_text.
// Wake() (from any thread) has the accepting thread run its on_wake: work
// that belongs on that thread without being a connection.
class Acceptor {
public:
  // Fails only when its wake-up descriptor cannot be made.
  static Result<std::unique_ptr<Acceptor>> Make(Fd listening,
                                                const char *closed_text);

  // The next connection, blocking and close-on-exec. Connections that
  // vanish before they are taken are skipped. A Wake() meanwhile runs
  // on_wake (when given) on this thread, and waiting goes on.
  Result<Fd> Accept(const std::function<void()> &on_wake = {});

  // Waits up to timeout without accepting, e.g. after a failed Accept
  // while descriptors are short. A Wake() ends it early after running
  // on_wake. False once closed.
  bool Pause(std::chrono::milliseconds timeout,
             const std::function<void()> &on_wake = {});

  void Wake();
  void Close();
  int fd() const { return fd_.get(); }

private:
  Acceptor(Fd fd, Fd wake, const char *closed_text)
      : fd_(std::move(fd)), wake_(std::move(wake)), closed_text_(closed_text) {}

  // Takes a pending wake-up and runs on_wake for it. False once closed.
  bool TakeWake(const std::function<void()> &on_wake);

  const Fd fd_;
  const Fd wake_;
  const char *const closed_text_;
  std::atomic<bool> closed_{false};
};

// One sendmsg of iov[0, n) (at most IOV_MAX entries), never raising
// SIGPIPE, retrying EINTR: the bytes taken, 0 when the socket would block
// (dontwait, or a socket someone made non-blocking).
Result<size_t> SendV(int fd, const iovec *iov, int n, bool dontwait);

// Moves *iov and *n past k bytes sent (the first entry left may start
// inside its buffer).
void AdvanceIov(iovec **iov, int *n, size_t k);

} // namespace base
