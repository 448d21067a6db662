// The device descriptor under the multiplexer.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"

namespace serialport {

using base::Error;
using base::Result;
using base::Status;

namespace {
const char kClosedText[] = "use of closed file";
constexpr size_t kMaxWrite = size_t{1} << 30;  // 1 GiB per system call
}  // namespace

pureFd::pureFd(base::Fd fd) : intFD_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The device stays in blocking mode; waiting in poll() first is what lets
// Close() interrupt a reader or writer, which a blocked read() on a
// character device would not notice.
Status pureFd::WaitReady(short events) {
  for (;;) {
    pollfd p[2] = {{intFD_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, wake_.valid() ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::LastSysError();
    }
    if (p[1].revents & POLLIN) return Error(kClosedText);
    if (p[0].revents & (events | POLLERR | POLLNVAL)) return base::Ok();
    if (p[0].revents & POLLHUP) {
      // A reader sees the hang-up as end of stream in read(); a writer
      // waits for the host to come back (or for Close), 1 ms at a time.
      if (events & POLLIN) return base::Ok();
      pollfd w{wake_.get(), POLLIN, 0};
      if (::poll(&w, 1, 1) > 0) return Error(kClosedText);
    }
  }
}

Result<size_t> pureFd::Read(void* buf, size_t n) {
  for (;;) {
    Status ready = WaitReady(POLLIN);
    if (!ready.ok()) return std::move(ready).error();
    ssize_t r = ::read(intFD_.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Error e = Error::Sys(err);
    logging::Logger().Infof("pureFd Read info %d err: %s", 0, e.Text().c_str());
    return e;
  }
}

Status pureFd::Write(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  size_t total = 0;
  while (total < n) {
    BASE_RETURN_IF_ERROR(WaitReady(POLLOUT));
    ssize_t r = ::write(intFD_.get(), p + total, std::min(n - total, kMaxWrite));
    if (r > 0) {
      total += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error("unexpected EOF");
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Error e = Error::Sys(err);
    logging::Logger().Infof("pureFd Write info %d err: %s", -1, e.Text().c_str());
    return e;
  }
  return base::Ok();
}

void pureFd::Close() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

Status pureFd::CloseFd() {
  int fd = intFD_.release();
  if (fd < 0) return base::Ok();
  if (::close(fd) != 0) return base::LastSysError();
  return base::Ok();
}

}  // namespace serialport
