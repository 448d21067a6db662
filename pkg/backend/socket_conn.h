// Conn and Listener over stream sockets (Unix, vsock). The vsock backend and
// the tests' Unix-socket backend both use these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/socket.h"
#include "pkg/backend/conn.h"
#include "pkg/backend/stream.h"
#include "pkg/backend/transport.h"

namespace backend {

// A connected stream socket, as a Conn (gRPC connections) or as the
// Transport under a yamux session. Close() shuts the socket down (waking
// blocked readers and writers); the descriptor is closed by the destructor
// only. The socket stays in blocking mode: calls that must not wait use
// MSG_DONTWAIT, and waits go through poll(), so they also wake at Close()
// (and at WakeReader()).
//
// Delivery (StartDelivery) registers the socket with the process's Poller:
// its one thread reads every delivered socket, so an idle connection costs
// no thread. The end: OK at end of stream, the read's error (errno kept,
// e.g. "connection reset by peer"), or "use of closed network connection"
// after Close() here.
class SocketConn : public Conn, public Transport {
 public:
  explicit SocketConn(base::Fd fd) : fd_(std::move(fd)) {}
  ~SocketConn() override;

  // Conn.
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  base::Result<size_t> TryWrite(const void* buf, size_t n) override;
  base::Status StartDelivery(ConnHandler* h) override;
  void StopDelivery() override;

  // Transport.
  base::Result<size_t> ReadV(const iovec* iov, int n) override;
  size_t TryReadV(const iovec* iov, int n) override;
  void WakeReader() override;
  base::Status WriteV(const iovec* iov, int n) override;
  size_t TryWriteV(const iovec* iov, int n) override;

  // Both.
  void Close() override;
  int fd() const { return fd_.get(); }

 private:
  // Between the poller and the handler: turns the end after Close() into
  // the closed error, as Read reports it.
  class Forwarder : public ConnHandler {
   public:
    explicit Forwarder(SocketConn* c) : c_(c) {}
    void OnBytes(const uint8_t* data, size_t n) override;
    void OnEnd(base::Status why) override;

   private:
    SocketConn* const c_;
  };

  // One sendmsg of iov; 0 when the socket takes nothing now (dontwait).
  base::Result<size_t> SendOnce(const iovec* iov, int n, bool dontwait);
  // Waits until the socket is writable or shut down.
  base::Status WaitWritable();
  // The eventfd WakeReader signals, made at the first use (a connection
  // that never serves a session needs none); -1 when it cannot be made.
  int WakeFd();

  const base::Fd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int> wake_fd_{-1};  // closed by the destructor
  // Delivery: set once by StartDelivery (under start_mu_), before the
  // poller can call the forwarder.
  base::Mutex start_mu_;
  ConnHandler* handler_ = nullptr;
  std::atomic<uint64_t> poll_key_{0};  // the Poller's key; 0 before delivery
  Forwarder forwarder_{this};
};

// A listening stream socket. Accept waits in poll() on the socket and on an
// eventfd that Close() signals, so closing from another thread is prompt and
// never races with descriptor reuse.
//
// Two ways to serve it: Accept, one Conn at a time (clients, tests); or
// Run, which accepts on the caller's thread and hands every connection, as
// a SocketStream of the socket loop (SocketLoop()), to a StreamSink on that
// loop. Passing accept failures (out of descriptors or memory, an aborted
// connection) are retried after a pause of 5 ms doubling up to 1 s.
class SocketListener : public Listener, public StreamListener {
 public:
  // Whether an accepted connection is served; one refused is closed at
  // once (the function says why, in a record of its own).
  using Admit = std::function<bool(int fd)>;

  // Takes a socket that is already bound and listening. With admit, only
  // the connections it admits are handed out.
  static base::Result<std::unique_ptr<SocketListener>> Make(base::Fd listening, std::string local_address,
                                                            Admit admit = nullptr);

  base::Result<std::unique_ptr<Conn>> Accept() override;
  // Accept with the concrete type (e.g. to run a yamux session over it).
  base::Result<std::unique_ptr<SocketConn>> AcceptSocket();
  // The next admitted connection's descriptor, for a caller that serves it
  // itself (e.g. as a SocketStream of a loop of its own).
  base::Result<base::Fd> AcceptFd() { return AcceptAdmitted(); }
  base::Status Run(StreamSink& sink) override;
  StreamListener* AsStreams() override { return this; }
  void Close() override;
  std::string LocalAddress() const override { return local_address_; }

 private:
  // Run's accept loop; every adoption it posts is counted in pending.
  base::Status Accepting(StreamSink& sink, class PendingAdopts& pending);
  SocketListener(std::unique_ptr<base::Acceptor> acceptor, std::string addr, Admit admit)
      : acceptor_(std::move(acceptor)), local_address_(std::move(addr)), admit_(std::move(admit)) {}
  // The next admitted connection.
  base::Result<base::Fd> AcceptAdmitted();

  const std::unique_ptr<base::Acceptor> acceptor_;
  const std::string local_address_;
  const Admit admit_;
};

// Whether an accept failure passes (out of descriptors or memory, an
// aborted connection): accepting goes on after a pause.
bool TemporaryAcceptError(int err);

// Binds and listens on a Unix-domain stream socket at path (removing a stale
// socket file first). Used by tests and host tools.
base::Result<std::unique_ptr<SocketListener>> ListenUnix(const std::string& path, int backlog = 4096);

// Connects to a Unix-domain stream socket.
base::Result<std::unique_ptr<SocketConn>> DialUnix(const std::string& path);

}  // namespace backend
