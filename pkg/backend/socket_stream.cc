/*
 * Runs one socket as a stream on an event loop, without waiting in any call. Start registers the
 * socket, and OnReady then turns readiness reports into the receiver's OnBytes, OnWritable and
 * OnEnd. The paused_ and want_write_ flags decide which events are watched, and Rewatch must
 * follow a change to either. Once ended_ is set, by End or Close, the receiver is dropped and
 * hears nothing more.
 */
#include "pkg/backend/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/socket.h"

namespace backend {

namespace {
// One read per readiness report, of at most this much: the loop's shared
// buffer, touched by its one thread only.
constexpr size_t kReadChunk = 64 * 1024;

// The next read on this thread, for whichever stream, overwrites the buffer, so a receiver must
// use or copy the bytes within OnBytes.
uint8_t* ReadBuffer() {
  thread_local std::vector<uint8_t> buf(kReadChunk);
  return buf.data();
}
}  // namespace

SocketStream::SocketStream(std::shared_ptr<loop::Loop> l, base::Fd fd, std::string peer)
    : loop_(std::move(l)), fd_(std::move(fd)), peer_(std::move(peer)) {}

SocketStream::~SocketStream() { Close(); }

base::Status SocketStream::Start(StreamReceiver* r) {
  receiver_ = r;
  BASE_RETURN_IF_ERROR(loop_->Watch(fd_.get(), EPOLLIN | EPOLLRDHUP, this));
  watched_ = true;
  return base::Ok();
}

void SocketStream::Rewatch() {
  if (!watched_) return;
  // A paused stream with unsent bytes watches EPOLLOUT alone; paused with none, it watches 0,
  // though epoll still reports errors and hangups.
  const uint32_t events = (paused_ ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP}) | (want_write_ ? uint32_t{EPOLLOUT} : 0u);
  base::Status st = loop_->Change(fd_.get(), events);
  if (!st.ok()) End(std::move(st));
}

base::Result<size_t> SocketStream::Write(const iovec* iov, int n) {
  if (ended_) return base::Error("use of closed network connection");
  base::Result<size_t> sent = base::SendV(fd_.get(), iov, n, /*dontwait=*/true);
  if (!sent.ok()) return sent;
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  // If 100 of 300 bytes go out, EPOLLOUT is armed and the caller keeps the other 200 until
  // OnWritable. Should Rewatch fail, OnEnd runs inside this call.
  const bool short_write = *sent < total;
  if (short_write != want_write_) {
    want_write_ = short_write;
    Rewatch();
  }
  return sent;
}

void SocketStream::PauseReading(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  Rewatch();
}

void SocketStream::Close() {
  // Set together with the cleared receiver, so closing here brings no OnEnd.
  ended_ = true;
  receiver_ = nullptr;
  if (watched_) {
    loop_->Unwatch(fd_.get());
    watched_ = false;
  }
  // Wakes nobody (only the loop uses it) but tells the peer at once.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void SocketStream::End(base::Status why) {
  if (ended_) return;
  ended_ = true;
  if (watched_) {
    loop_->Unwatch(fd_.get());
    watched_ = false;
  }
  // Cleared before the call, so a receiver that calls back into the stream finds it already ended.
  StreamReceiver* r = std::exchange(receiver_, nullptr);
  if (r != nullptr) r->OnEnd(std::move(why));
}

void SocketStream::OnReady(uint32_t events) {
  if ((events & EPOLLOUT) != 0 && want_write_) {
    // Cleared before OnWritable, so that a short Write made in there can arm EPOLLOUT again.
    want_write_ = false;
    Rewatch();
    if (receiver_ != nullptr) receiver_->OnWritable();
    if (ended_) return;
  }
  // Tested after OnWritable, which may have paused reading. Hangups and errors go through recv
  // too, which yields any bytes still queued before the end.
  if (paused_ || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  uint8_t* buf = ReadBuffer();
  ssize_t r;
  do {
    r = ::recv(fd_.get(), buf, kReadChunk, MSG_DONTWAIT);
  } while (r < 0 && base::LastErrno() == EINTR);
  if (r > 0) {
    if (receiver_ != nullptr) receiver_->OnBytes(buf, static_cast<size_t>(r));
    return;
  }
  if (r == 0) {
    End(base::Ok());
    return;
  }
  const int err = base::LastErrno();
  if (err == EAGAIN) return;
  End(base::Error::Sys(err));
}

base::Result<std::shared_ptr<loop::Loop>> SocketLoop() {
  static std::mutex mu;
  // Never destroyed: the loop lives until the process ends.
  static auto* the_loop = new std::shared_ptr<loop::Loop>();
  std::lock_guard<std::mutex> lock(mu);
  if (*the_loop == nullptr) {
    base::Result<std::shared_ptr<loop::Loop>> l = loop::Loop::Start("socket-loop");
    // The pointer stays null on failure, so the next call tries to start the loop again.
    if (!l.ok()) return std::move(l).error();
    *the_loop = std::move(*l);
  }
  return *the_loop;
}

}  // namespace backend
