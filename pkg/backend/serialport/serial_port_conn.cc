// One serve cycle over the serial port: open, wait for the host, multiplex.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/error.h"
#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"
#include "pkg/backend/serialport/device_stream.h"
#include "pkg/yamux/mux.h"

namespace serialport {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The session as the cycle's listener: Run serves its streams until the
// session ends and returns the reason, as a plain error. That failure is
// final, so it carries no errno: the serve loop must not take it for a
// passing one.
class sessionListener : public backend::Listener, public backend::StreamListener {
 public:
  explicit sessionListener(yamux::Mux* mux) : mux_(mux) {}
  Result<std::unique_ptr<backend::Conn>> Accept() override {
    return Error("the serial port's streams are served on its loop (AsStreams)");
  }
  backend::StreamListener* AsStreams() override { return this; }
  Status Run(backend::StreamSink& sink) override {
    Status st = mux_->Run(sink);
    if (!st.ok()) return Error(st.error().Text());
    return st;
  }
  void Close() override { mux_->Close(); }
  std::string LocalAddress() const override { return mux_->LocalAddress(); }

 private:
  yamux::Mux* const mux_;  // owned by the backend until Teardown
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
  base::Fd device(fd);
  Status ready = waitForEvent();
  if (!ready.ok()) return Error::Wrap("wait serial port device ready to read", std::move(ready).error());
  // One loop per host session owns the device, the yamux codec and the
  // HTTP/2 codecs of its streams.
  auto l = loop::Loop::Start("serial-loop", MuxConfig().busy_poll);
  if (!l.ok()) return std::move(l).error();
  auto device_stream = std::make_unique<DeviceStream>(*l, std::move(device), carry_, serialDevPath_);
  loop_ = std::move(*l);
  mux_ = std::make_unique<yamux::Mux>(std::move(device_stream), MuxConfig());
  waitCh_ = mux_->Done();
  return std::unique_ptr<backend::Listener>(new sessionListener(mux_.get()));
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
  if (!waitCh_) return base::Ok();
  // The session's end closed the device (or kept it for the next host);
  // what still runs on its loop (a delayed FIN, answers of calls) is
  // dropped with the loop.
  if (!waitCh_->WaitFor(options_.teardown_wait)) {
    // The session still owns the device; Close makes it end.
    mux_->Close();
    return Error("timeout waiting for yamux channel to close");
  }
  loop_->StopAndWait();
  mux_.reset();
  loop_.reset();
  waitCh_.reset();
  return base::Ok();
}

}  // namespace serialport
