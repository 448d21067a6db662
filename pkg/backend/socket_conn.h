// Conn and Listener over stream sockets (Unix, vsock). The vsock backend and
// the tests' Unix-socket backend both use these.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/fd.h"
#include "pkg/backend/conn.h"

namespace backend {

// A connected stream socket. Close() shuts the socket down (waking blocked
// readers and writers); the descriptor is closed by the destructor only.
class SocketConn : public Conn {
 public:
  explicit SocketConn(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  void Close() override;
  int fd() const { return fd_.get(); }

 private:
  const base::Fd fd_;
  std::atomic<bool> closed_{false};
};

// A listening stream socket. Accept waits in poll() on the socket and on an
// eventfd that Close() signals, so closing from another thread is prompt and
// never races with descriptor reuse.
class SocketListener : public Listener {
 public:
  // Takes a socket that is already bound and listening.
  static base::Result<std::unique_ptr<SocketListener>> Make(base::Fd listening, std::string local_address);

  base::Result<std::unique_ptr<Conn>> Accept() override;
  void Close() override;
  std::string LocalAddress() const override { return local_address_; }

 private:
  SocketListener(base::Fd fd, base::Fd wake, std::string addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), local_address_(std::move(addr)) {}

  const base::Fd fd_;
  const base::Fd wake_;
  const std::string local_address_;
  std::atomic<bool> closed_{false};
};

// Binds and listens on a Unix-domain stream socket at path (removing a stale
// socket file first). Used by tests and host tools.
base::Result<std::unique_ptr<SocketListener>> ListenUnix(const std::string& path, int backlog = 4096);

// Connects to a Unix-domain stream socket.
base::Result<std::unique_ptr<SocketConn>> DialUnix(const std::string& path);

}  // namespace backend
