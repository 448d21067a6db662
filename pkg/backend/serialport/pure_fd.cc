// The device descriptor under the multiplexer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/busy_poll.h"
#include "base/error.h"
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
constexpr size_t kReadChunk = 64 * 1024;
// Frames up to this size are gathered into one write.
constexpr size_t kCoalesceLimit = 64 * 1024;
const char kFirstFrameText[] = "the host's first frame is invalid: ";
}  // namespace

pureFd::pureFd(base::Fd fd, std::shared_ptr<Carry> carry)
    : intFD_(std::move(fd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      nudge_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      carry_(std::move(carry)),
      status_flags_(intFD_.valid() ? ::fcntl(intFD_.get(), F_GETFL) : -1) {}

pureFd::~pureFd() {
  if (input_.searching() && input_.dropped() > 0) {
    logging::Logger().Warningf("dropped %llu bytes of a broken host stream; no host's first frame followed",
                               static_cast<unsigned long long>(input_.dropped()));
  }
  HandOver();
}

// The device stays in blocking mode; waiting in poll() first is what lets
// Close() interrupt a reader or writer, which a blocked read() on a
// character device would not notice.
Status pureFd::WaitReady(short events) {
  // A reader first looks without waiting, for at most busy_poll_.
  const bool reader = (events & POLLIN) != 0;
  bool look = reader && busy_poll_.count() > 0;
  base::BusyPoll spin(look ? busy_poll_ : std::chrono::nanoseconds{});
  for (;;) {
    pollfd p[3] = {{intFD_.get(), events, 0}, {wake_.get(), POLLIN, 0}, {nudge_.get(), POLLIN, 0}};
    const nfds_t n = !wake_.valid() ? 1 : (reader && nudge_.valid()) ? 3 : 2;
    int r = ::poll(p, n, look ? 0 : -1);
    if (r < 0) {
      if (base::LastErrno() == EINTR) continue;
      return base::LastSysError();
    }
    if (r == 0) {
      look = spin.Next();  // nothing yet: threads with work go first
      continue;
    }
    if (p[1].revents & POLLIN) return Error(kClosedText);
    if (n == 3 && (p[2].revents & POLLIN)) {
      uint64_t count;
      ssize_t ignored = ::read(nudge_.get(), &count, sizeof count);
      (void)ignored;
      return Error::Sys(EAGAIN);
    }
    // The host is away (a reader may still have its last bytes to read,
    // and sees the end of stream in read() after them): the host this
    // session wrote to has left, and any host that connects later is a new
    // one, so what is left to write is dropped from now on.
    if (p[0].revents & POLLHUP) host_left_.store(true);
    if (p[0].revents & (events | POLLERR | POLLNVAL | POLLHUP)) return base::Ok();
  }
}

void pureFd::Start() {
  if (started_) return;
  started_ = true;
  if (carry_) {
    bool search = false;
    in_ = carry_->Take(&search);
    input_ = SerialInput(search);
  }
  Advance();
}

size_t pureFd::Take(const iovec* iov, int n) {
  size_t k = 0;
  for (int i = 0; i < n && k < ready_; i++) {
    size_t c = std::min(iov[i].iov_len, ready_ - k);
    memcpy(iov[i].iov_base, in_.data() + k, c);
    k += c;
  }
  in_.erase(0, k);
  ready_ -= k;
  return k;
}

Result<size_t> pureFd::Read(void* buf, size_t n) {
  iovec v{buf, n};
  return ReadV(&v, 1);
}

// The session reads through in_, so the bytes of a new host are held back
// from it (see SerialInput) and a partial header is passed on only with the
// rest of it, or at a hang-up.
Result<size_t> pureFd::ReadV(const iovec* iov, int n) {
  Start();
  for (;;) {
    if (ready_ > 0) return Take(iov, n);
    if (cut_ || hung_up_) return size_t{0};  // the host's stream ends here
    // The session took the invalid frame: it must not wait for a host
    // that will never send a sound one.
    if (failed_) return Error(kFirstFrameText + input_.fault());
    if (read_error_) {
      Error e = std::move(*read_error_);
      read_error_.reset();
      return e;
    }
    BASE_RETURN_IF_ERROR(Fill());
  }
}

size_t pureFd::TryReadV(const iovec* iov, int n) {
  Start();
  if (ready_ == 0 && !cut_ && !hung_up_ && !failed_ && !read_error_ && !closed_.load()) {
    pollfd p{intFD_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      if (p.revents & POLLHUP) host_left_.store(true);  // see WaitReady
      auto r = ReadOnce();
      if (!r.ok()) {
        read_error_ = std::move(r).error();
      } else if (*r >= 0) {
        Got(static_cast<size_t>(*r));
      }
    }
  }
  return ready_ > 0 ? Take(iov, n) : 0;
}

void pureFd::Got(size_t k) {
  if (k == 0) {
    hung_up_ = true;
    host_left_.store(true);
    Apply(input_.HangUp(in_.size() - ready_));
    return;
  }
  Advance();
}

void pureFd::WakeReader() {
  uint64_t one = 1;
  ssize_t ignored = ::write(nudge_.get(), &one, sizeof one);
  (void)ignored;
}

void pureFd::Advance() {
  Apply(input_.Feed(reinterpret_cast<const uint8_t*>(in_.data()) + ready_, in_.size() - ready_));
}

void pureFd::Apply(const SerialInput::Step& st) {
  in_.erase(ready_, st.drop);
  ready_ += st.pass;
  if (st.search_ended) {
    if (st.end != SerialInput::End::kHangUp) {  // found (the stream may end again after it)
      logging::Logger().Warningf("dropped %llu bytes before the next host's first frame",
                                 static_cast<unsigned long long>(st.dropped));
    } else {
      logging::Logger().Warningf("dropped %llu bytes of a broken host stream; no host's first frame followed",
                                 static_cast<unsigned long long>(st.dropped));
    }
  }
  switch (st.end) {
    case SerialInput::End::kNewHost: Cut(false); break;
    case SerialInput::End::kBroken: Cut(true); break;
    case SerialInput::End::kFailed:
      failed_ = true;
      in_.resize(ready_);  // the rest is the broken host's; the device is closed after the session
      break;
    default: break;
  }
}

void pureFd::Cut(bool search) {
  cut_ = true;
  host_left_.store(true);
  next_search_ = search;
  next_ = in_.substr(ready_);
  in_.resize(ready_);
}

Result<ssize_t> pureFd::ReadOnce() {
  for (;;) {
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    ssize_t r = ::read(intFD_.get(), in_.data() + old, kReadChunk);
    int err = r < 0 ? base::LastErrno() : 0;
    in_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r >= 0) return r;
    if (err == EINTR) continue;
    if (err == EAGAIN) return ssize_t{-1};
    Error e = Error::Sys(err);
    logging::Logger().Infof("pureFd Read info %d err: %s", 0, e.Text().c_str());
    return e;
  }
}

Status pureFd::Fill() {
  for (;;) {
    BASE_RETURN_IF_ERROR(WaitReady(POLLIN));
    auto r = ReadOnce();
    if (!r.ok()) return std::move(r).error();
    if (*r >= 0) {
      Got(static_cast<size_t>(*r));
      return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void pureFd::HandOver() {
  if (!carry_ || !intFD_.valid() || !(cut_ || hung_up_)) return;  // the device is closed
  if (cut_) {
    if (next_search_) {
      logging::Logger().Warningf("invalid frame from the host (%s): its session ends; carried %zu bytes to the next session",
                                 input_.fault().c_str(), next_.size());
    } else {
      logging::Logger().Warningf(
          "host reconnected before its previous session ended; carried %zu bytes to the next session", next_.size());
    }
    carry_->Put(next_, next_search_);
  }
  // Closing the device now would lose the first bytes of a host that
  // connects meanwhile: the guest kernel discards what it holds for a port
  // at its close, and QEMU drops what it has already taken from the socket
  // once the port is closed. Kept open, the next session reads them.
  carry_->PutDevice(std::move(intFD_));
}

Status pureFd::Write(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  size_t total = 0;
  while (total < n) {
    // Frames for a host that has left must not reach the one after it.
    if (host_left_.load()) return base::Ok();
    BASE_RETURN_IF_ERROR(WaitReady(POLLOUT));
    if (host_left_.load()) return base::Ok();
    ssize_t r = ::write(intFD_.get(), p + total, std::min(n - total, kMaxWrite));
    if (r > 0) {
      total += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error("unexpected EOF");
    int err = base::LastErrno();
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

// The device is in blocking mode, where a write waits while the host is
// away and would keep the caller until some host connects. So the write is
// made with the non-blocking flag set just for it: the port then refuses at
// once (EAGAIN) when the host is away or its queue is full. Setting the
// flag is safe while the session is reading: a read comes only after poll()
// reported the device readable, and then reads the same in either mode.
// No Write runs meanwhile (the session writes one frame at a time), so
// nothing else sees the flag.
size_t pureFd::TryWrite(const void* buf, size_t n) {
  iovec v{const_cast<void*>(buf), n};
  return TryWriteV(&v, 1);
}

size_t pureFd::TryWriteV(const iovec* iov, int n) {
  if (status_flags_ < 0 || host_left_.load() || closed_.load()) return 0;
  // A frame's header and body go out as one write: the port makes each
  // write a buffer of its own.
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  iovec gathered;
  if (n > 1 && total <= kCoalesceLimit) {
    scratch_.clear();
    for (int i = 0; i < n; i++) scratch_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    gathered = {scratch_.data(), scratch_.size()};
    iov = &gathered;
    n = 1;
  }
  const bool toggle = !(status_flags_ & O_NONBLOCK);
  if (toggle && ::fcntl(intFD_.get(), F_SETFL, status_flags_ | O_NONBLOCK) != 0) return 0;
  size_t took = 0;
  for (int i = 0; i < n; i++) {
    const auto* p = static_cast<const char*>(iov[i].iov_base);
    const size_t len = iov[i].iov_len;
    size_t done = 0;
    while (done < len) {
      ssize_t r = ::write(intFD_.get(), p + done, std::min(len - done, kMaxWrite));
      if (r > 0) {
        done += static_cast<size_t>(r);
      } else if (r < 0 && base::LastErrno() == EINTR) {
        continue;
      } else {
        break;  // full or failed: Write waits, or reports the failure
      }
    }
    took += done;
    if (done < len) break;
  }
  // Should this fail, the device stays non-blocking, which Read and Write
  // also handle (a would-block result is retried after 1 ms).
  if (toggle) (void)::fcntl(intFD_.get(), F_SETFL, status_flags_);
  return took;
}

Status pureFd::WriteV(const iovec* iov, int n) {
  scratch_.clear();
  for (int i = 0; i < n; i++) {
    const auto* p = static_cast<const char*>(iov[i].iov_base);
    const size_t len = iov[i].iov_len;
    if (len <= kCoalesceLimit && scratch_.size() + len <= kCoalesceLimit) {
      scratch_.append(p, len);
      continue;
    }
    if (!scratch_.empty()) {
      BASE_RETURN_IF_ERROR(Write(scratch_.data(), scratch_.size()));
      scratch_.clear();
    }
    if (len <= kCoalesceLimit) {
      scratch_.append(p, len);
    } else {
      BASE_RETURN_IF_ERROR(Write(p, len));
    }
  }
  if (!scratch_.empty()) return Write(scratch_.data(), scratch_.size());
  return base::Ok();
}

void pureFd::Close() {
  closed_.store(true);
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
