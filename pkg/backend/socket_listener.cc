// SocketListener::Run: accepted sockets become streams of the socket loop.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "pkg/backend/socket_conn.h"
#include "pkg/backend/socket_stream.h"
#include "base/mutex.h"

namespace backend {

// Accept failures that pass: a full table of descriptors must not end a
// serve cycle.
bool TemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// Adoptions posted to the loop and not yet run: Run waits for them, so the
// sink is never used after Run returned.
class PendingAdopts {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    n_++;
  }
  void Done() {
    base::MutexLock lock(mu_);
    if (--n_ == 0) cv_.NotifyAll();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    while (n_ != 0) cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

base::Status SocketListener::Run(StreamSink& sink) {
  auto pending = std::make_shared<PendingAdopts>();
  base::Status st = Accepting(sink, *pending);
  pending->Wait();
  return st;
}

base::Status SocketListener::Accepting(StreamSink& sink, PendingAdopts& pending) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    base::Result<base::Fd> fd = AcceptAdmitted();
    if (!fd.ok() && TemporaryAcceptError(fd.error().Errno())) {
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      if (!acceptor_->Pause(pause)) return base::Error("use of closed network connection");
      continue;
    }
    if (!fd.ok()) return std::move(fd).error();
    pause = std::chrono::milliseconds(0);
    base::Result<std::shared_ptr<loop::Loop>> l = SocketLoop();
    if (!l.ok()) {
      // No loop thread now: this connection is closed, a later one may be served.
      sink.Refused(l.error());
      continue;
    }
    // std::function wants a copyable closure: the stream travels in a
    // shared holder.
    auto holder = std::make_shared<std::unique_ptr<Stream>>(
        std::make_unique<SocketStream>(*l, std::move(*fd), local_address_));
    pending.Add();
    (*l)->Post([&sink, &pending, holder] {
      sink.Adopt(std::move(*holder));
      pending.Done();
    });
  }
}

}  // namespace backend
