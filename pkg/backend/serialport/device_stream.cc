#include "pkg/backend/serialport/device_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"

namespace serialport {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
// The iovecs of one Write are gathered into one write of at most this.
constexpr size_t kGatherLimit = 64 * 1024;
const char kFirstFrameText[] = "the host's first frame is invalid: ";
// A host that hangs up inside a Data frame and a next one that connects at
// once, the hang-up unseen by the guest (it shows only while the host is
// away when the port is looked at): the next host's bytes become the rest
// of that body, and its session would wait until they filled it. So when
// the input stops inside a body for kStall, the bytes received of it
// (the last kStallWindow of them) are looked at once: if a host's session
// start runs through them exactly to their end, two whole frames at least,
// the body was cut short there and the next host waits. A live host is
// never judged by a body's bytes otherwise, and only a host that pauses
// inside its own frame with bytes it wrote to look like that could cut
// itself. The search is linear in the window.
constexpr std::chrono::milliseconds kStall{20};
constexpr size_t kStallWindow = 64 * 1024;
}  // namespace

DeviceStream::DeviceStream(std::shared_ptr<loop::Loop> l, base::Fd device, std::shared_ptr<Carry> carry,
                           std::string path)
    : loop_(std::move(l)), fd_(std::move(device)), carry_(std::move(carry)), path_(std::move(path)) {}

DeviceStream::~DeviceStream() { Close(); }

void DeviceStream::Track(const std::string& passed) {
  const uint64_t in_body = input_.body_passed();
  if (in_body == 0) {
    if (!body_.empty()) std::string().swap(body_);  // no body in progress: nothing kept
    return;
  }
  body_.append(passed);
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(in_body, kStallWindow));
  if (body_.size() > keep) body_.erase(0, body_.size() - keep);
  if (stall_timer_ != 0) loop_->Cancel(stall_timer_);
  stall_timer_ = loop_->After(kStall, [this] {
    stall_timer_ = 0;
    OnStall();
  });
}

void DeviceStream::OnStall() {
  if (ended_ || input_.body_passed() == 0 || !in_.empty()) return;
  const size_t at = SerialInput::FindWholeStart(reinterpret_cast<const uint8_t*>(body_.data()), body_.size());
  if (at == body_.size()) return;
  cut_ = true;
  next_search_ = false;
  next_ = body_.substr(at);
  std::string().swap(body_);
  HostLeft();
  End(base::Ok());
}

base::Status DeviceStream::Start(backend::StreamReceiver* r) {
  receiver_ = r;
  // Only this stream uses the descriptor while it has it.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Error::Wrap("set the device non-blocking", base::LastSysError());
  }
  BASE_RETURN_IF_ERROR(loop_->Watch(fd_.get(), EPOLLIN, this));
  watched_ = true;
  if (carry_) {
    bool search = false;
    in_ = carry_->Take(&search);
    input_ = SerialInput(search);
  }
  if (!in_.empty()) Advance();
  return base::Ok();
}

void DeviceStream::Rewatch() {
  if (!watched_) return;
  const uint32_t events = (paused_ ? 0u : uint32_t{EPOLLIN}) | (want_write_ ? uint32_t{EPOLLOUT} : 0u);
  base::Status st = loop_->Change(fd_.get(), events);
  if (!st.ok()) End(std::move(st));
}

void DeviceStream::OnReady(uint32_t events) {
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (paused_ || (events & EPOLLIN) == 0)) {
    // The host is away. A paused reader gets the hang-up when it reads
    // again; meanwhile what is queued for the host is dropped, which lets
    // the writer drain and resume reading. epoll reports a hang-up whatever
    // it is asked for, so a paused stream stops watching until it resumes
    // (the loop would spin on it otherwise).
    if (paused_ && watched_) {
      loop_->Unwatch(fd_.get());
      watched_ = false;
      parked_ = true;
    }
    HostLeft();
    if (ended_ || !watched_) return;
  }
  if ((events & EPOLLOUT) != 0 && want_write_) {
    want_write_ = false;
    Rewatch();
    if (receiver_ != nullptr) receiver_->OnWritable();
  }
  if (ended_ || paused_) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadOnce();
}

void DeviceStream::HostLeft() {
  if (host_left_) return;
  host_left_ = true;
  if (want_write_) {
    want_write_ = false;
    Rewatch();
  }
  if (receiver_ != nullptr) receiver_->OnWritable();
}

void DeviceStream::ReadOnce() {
  const size_t old = in_.size();
  in_.resize(old + kReadChunk);
  ssize_t r;
  do {
    r = ::read(fd_.get(), in_.data() + old, kReadChunk);
  } while (r < 0 && base::LastErrno() == EINTR);
  const int err = r < 0 ? base::LastErrno() : 0;
  in_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
  if (r > 0) return Advance();
  if (r < 0 && err == EAGAIN) return;
  if (r < 0) {
    base::Error e = base::Error::Sys(err);
    logging::Logger().Infof("pureFd Read info %d err: %s", 0, e.Text().c_str());
    return End(std::move(e));
  }
  // The host hung up: what is left is passed (a header cut short makes the
  // session's "unexpected EOF") or dropped while searching.
  hung_up_ = true;
  HostLeft();
  Apply(input_.HangUp(in_.size()));
}

void DeviceStream::Advance() { Apply(input_.Feed(reinterpret_cast<const uint8_t*>(in_.data()), in_.size())); }

void DeviceStream::Apply(const SerialInput::Step& st) {
  if (st.search_ended) {
    if (st.end != SerialInput::End::kHangUp) {
      logging::Logger().Warningf("dropped %llu bytes before the next host's first frame",
                                 static_cast<unsigned long long>(st.dropped));
    } else {
      logging::Logger().Warningf("dropped %llu bytes of a broken host stream; no host's first frame followed",
                                 static_cast<unsigned long long>(st.dropped));
    }
  }
  const size_t used = st.drop + st.pass;
  std::string rest = in_.substr(used);
  if (st.pass > 0 && receiver_ != nullptr) {
    // The receiver may close the stream from OnBytes; in_ is settled first.
    std::string pass = in_.substr(st.drop, st.pass);
    in_ = std::move(rest);
    Track(pass);
    receiver_->OnBytes(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
  } else {
    in_ = std::move(rest);
  }
  if (ended_) return;
  switch (st.end) {
    case SerialInput::End::kNone: return;
    case SerialInput::End::kNewHost:
    case SerialInput::End::kBroken:
      cut_ = true;
      next_search_ = st.end == SerialInput::End::kBroken;
      // After an invalid frame the next host may have started inside the
      // frame before it: that frame is searched first.
      next_ = next_search_ ? input_.TakeSwallowed() + in_ : std::move(in_);
      in_.clear();
      HostLeft();
      return End(base::Ok());
    case SerialInput::End::kHangUp: return End(base::Ok());
    case SerialInput::End::kFailed: return End(base::Error(kFirstFrameText + input_.fault()));
  }
}

base::Result<size_t> DeviceStream::Write(const iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  if (ended_ || host_left_) return total;  // for a host that has left: dropped
  // Gathered: the port makes every write a buffer of its own.
  scratch_.clear();
  for (int i = 0; i < n && scratch_.size() < kGatherLimit; i++) {
    const size_t k = std::min(iov[i].iov_len, kGatherLimit - scratch_.size());
    scratch_.append(static_cast<const char*>(iov[i].iov_base), k);
  }
  ssize_t r;
  do {
    r = ::write(fd_.get(), scratch_.data(), scratch_.size());
  } while (r < 0 && base::LastErrno() == EINTR);
  if (r < 0) {
    const int err = base::LastErrno();
    if (err != EAGAIN) {
      base::Error e = base::Error::Sys(err);
      logging::Logger().Infof("pureFd Write info %d err: %s", -1, e.Text().c_str());
      return e;
    }
    r = 0;
  }
  if (static_cast<size_t>(r) < total && !want_write_) {
    want_write_ = true;
    Rewatch();
  }
  return static_cast<size_t>(r);
}

void DeviceStream::PauseReading(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (!paused_ && parked_ && !ended_) {
    parked_ = false;
    base::Status st = loop_->Watch(fd_.get(), EPOLLIN, this);
    if (!st.ok()) return End(std::move(st));
    watched_ = true;
  }
  Rewatch();
  // Bytes already read wait in in_ only when a step left a partial header:
  // nothing to hand on at resume until the device has more.
}

void DeviceStream::End(base::Status why) {
  if (ended_) return;
  ended_ = true;
  if (backend::StreamReceiver* r = std::exchange(receiver_, nullptr)) r->OnEnd(std::move(why));
}

void DeviceStream::Close() {
  ended_ = true;
  receiver_ = nullptr;
  if (stall_timer_ != 0) loop_->Cancel(std::exchange(stall_timer_, 0));
  if (watched_) {
    loop_->Unwatch(fd_.get());
    watched_ = false;
  }
  HandOver();
}

void DeviceStream::HandOver() {
  if (!carry_ || !fd_.valid() || !(cut_ || hung_up_)) return;  // the device is closed with fd_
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
  carry_->PutDevice(std::move(fd_));
}

}  // namespace serialport
