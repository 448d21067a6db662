// One serve cycle over the serial port: open, wait for the host, multiplex.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/error.h"
#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"
#include "pkg/yamux/session.h"

namespace serialport {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The session as the cycle's listener. Once the session has ended, Accept
// fails with the reason it ended: a stream taken from the backlog just as
// the host left would otherwise fail with the failure to send its ACK
// ("session shutdown"), and a plain hang-up would be reported as an error.
// That failure is final, so it carries no errno: a reason with one that an
// accept loop takes for passing (out of memory or descriptors, an
// interrupted poll) would keep the loop accepting on a dead session, and
// the host could never connect again.
class sessionListener : public backend::Listener {
 public:
  explicit sessionListener(std::unique_ptr<yamux::Session> session) : session_(std::move(session)) {}
  Result<std::unique_ptr<backend::Conn>> Accept() override {
    auto conn = session_->Accept();
    if (conn.ok()) return conn;
    if (auto reason = session_->EndReason()) return Error(reason->Text());
    return conn;
  }
  void Close() override { session_->Close(); }
  std::string LocalAddress() const override { return session_->LocalAddress(); }

 private:
  std::unique_ptr<yamux::Session> session_;
};

}  // namespace

void Carry::Put(std::string_view bytes, bool search) {
  base::MutexLock l(mu_);
  bytes_.append(bytes);
  search_ = search_ || search;
}

std::string Carry::Take(bool* search) {
  base::MutexLock l(mu_);
  std::string out;
  out.swap(bytes_);
  if (search) *search = search_;
  search_ = false;
  return out;
}

void Carry::PutDevice(base::Fd fd) {
  base::MutexLock l(mu_);
  device_ = std::move(fd);
}

base::Fd Carry::TakeDevice() {
  base::MutexLock l(mu_);
  return std::move(device_);
}

size_t Carry::Size() {
  base::MutexLock l(mu_);
  return bytes_.size();
}

std::unique_ptr<backend::Listener> NewSessionListener(std::unique_ptr<yamux::Session> session) {
  return std::make_unique<sessionListener>(std::move(session));
}

yamux::Config MuxConfig() {
  yamux::Config c = yamux::DefaultServerConfig([](std::string_view line) { yamuxWriter::Write(line); });
  // A host whose gRPC connection fails closes its stream and hangs up at
  // once; an immediate FIN in answer would often reach the next host, on
  // its stream 1, and end that host's first call. By the time the delayed
  // one is due, the session has seen the host leave and drops it.
  c.fin_reply_delay = std::chrono::milliseconds(50);
  return c;
}

serialPortConn::serialPortConn(std::string path, Options options)
    : serialDevPath_(std::move(path)), options_(std::move(options)) {}

Result<std::unique_ptr<backend::Listener>> serialPortConn::Listen() {
  int fd;
  if (base::Fd kept = carry_->TakeDevice(); kept.valid()) {
    // The last session ended with its host leaving; a new host may already
    // be sending (see serialport.h).
    fd = kept.release();
    logging::Logger().Infof("%s kept open for the next host", serialDevPath_.c_str());
  } else {
    do {
      fd = ::open(serialDevPath_.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && base::LastErrno() == EINTR);
    if (fd < 0) return Error::Wrap("open path " + serialDevPath_, base::LastSysError());
    logging::Logger().Infof("open %s success", serialDevPath_.c_str());
  }
  fd_ = fd;
  // No busy polling of its own: the session polls it (TryReadV) before
  // its reader waits.
  serialConn_ = std::make_unique<pureFd>(base::Fd(fd), carry_);

  Status ready = waitForEvent();
  if (!ready.ok()) {
    serialConn_.reset();
    return Error::Wrap("wait serial port device ready to read", std::move(ready).error());
  }
  // From here on the session owns the device and closes it when it ends.
  auto session = yamux::Session::Server(std::move(serialConn_), MuxConfig());
  if (!session.ok()) return std::move(session).error();
  waitCh_ = (*session)->Done();
  return NewSessionListener(std::move(*session));
}

Status serialPortConn::waitForEvent() {
  if (fd_ < 1) return Error("serial port IO closed");
  base::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Error::Wrap("create epoll fd", base::LastSysError());
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLET;
  ev.data.fd = fd_;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd_, &ev) != 0) return Error::Wrap("epoll add", base::LastSysError());
  auto unregister = [&] { ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd_, nullptr); };
  for (;;) {
    epoll_event got[1];
    int n = ::epoll_wait(ep.get(), got, 1, -1);
    // The kernel never restarts epoll_wait after a handled signal, even one
    // installed with SA_RESTART; a stack dump pauses every thread with one,
    // and must not end the wait for the host.
    if (n < 0 && base::LastErrno() == EINTR) continue;
    if (n < 0) {
      Error e = base::LastSysError();
      unregister();
      return Error::Wrap("epoll wait", std::move(e));
    }
    for (int i = 0; i < n; i++) {
      if (got[i].data.fd != fd_) continue;
      logging::Logger().Info("New serial channel event");
      if (got[i].events & EPOLLOUT) {
        unregister();
        return base::Ok();
      }
      if (got[i].events & EPOLLERR) {
        unregister();
        return Error("serial port IO failure");
      }
      // A hang-up alone: the host end is not open yet; keep waiting.
    }
  }
}

Status serialPortConn::Teardown() {
  if (waitCh_) {
    if (waitCh_->WaitFor(options_.teardown_wait)) return base::Ok();
    // The session still owns the device and will close it when it ends.
    return Error("timeout waiting for yamux channel to close");
  }
  if (serialConn_) {
    Status st = serialConn_->CloseFd();
    serialConn_.reset();
    return st;
  }
  return base::Ok();
}

}  // namespace serialport
