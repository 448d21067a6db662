#include "ostrel/ttrpc/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "base/io.h"
#include "ostrel/ttrpc/dispatch.h"
#include "ostrel/ttrpc/envelope.h"
#include "ostrel/ttrpc/frame.h"

namespace ttrpc {

base::Result<std::shared_ptr<Connection>> Connection::Start(base::Fd fd, std::shared_ptr<const MethodTable> table,
                                                            std::shared_ptr<ThreadGroup> threads) {
  std::shared_ptr<Connection> conn(new Connection(std::move(fd), std::move(table), std::move(threads)));
  BASE_RETURN_IF_ERROR(conn->threads_->Spawn("ttrpc-writer", [conn] { conn->WriterLoop(); }));
  base::MutexLock lock(conn->pool_mu_);
  conn->SpawnRequestThreads(kDefaultWaiting);
  if (conn->waiting_ == 0) {  // no reader at all: let the writer end
    conn->pool_ended_ = true;
    conn->CloseQueueIfIdle();
    return base::Error("no request thread could be started");
  }
  return conn;
}

void Connection::SpawnRequestThreads(int n) {
  for (int i = 0; i < n; ++i) {
    auto self = shared_from_this();
    if (!threads_->Spawn("ttrpc-request", [self] { self->RequestLoop(); }).ok()) {
      return;  // fewer threads; the busy ones come back to read
    }
    ++waiting_;
  }
}

void Connection::CloseQueueIfIdle() {
  if (!pool_ended_ || busy_ > 0) return;
  base::MutexLock lock(queue_mu_);
  queue_closed_ = true;
  queue_cv_.NotifyAll();
}

void Connection::RequestLoop() {
  for (;;) {
    std::optional<RequestFrame> frame;
    {
      base::MutexLock read_lock(read_mu_);
      frame = ReadRequest();
    }
    {
      base::MutexLock pool_lock(pool_mu_);
      --waiting_;
      if (!frame) {
        pool_ended_ = true;
        CloseQueueIfIdle();
        return;
      }
      ++busy_;
      if (waiting_ < kMinWaiting) SpawnRequestThreads(kDefaultWaiting - waiting_);
    }
    Handle(*frame);
    base::MutexLock pool_lock(pool_mu_);
    --busy_;
    if (pool_ended_) {
      CloseQueueIfIdle();
      return;
    }
    if (waiting_ >= kMaxWaiting) return;
    ++waiting_;
  }
}

std::optional<Connection::RequestFrame> Connection::ReadRequest() {
  while (!read_ended_ && !stopping_.load()) {
    uint8_t raw[kHeaderLength];
    if (!base::ReadFull(fd_.get(), raw, sizeof raw).ok()) break;
    const FrameHeader header = DecodeHeader(raw);
    if (header.type != kTypeRequest || header.length > kMaxMessageLength) {
      // The body is consumed either way so the next header is read in step.
      if (!Discard(header.length)) break;
      if (header.type != kTypeRequest) continue;
      return RequestFrame{header.stream_id, header.length, true, {}};
    }
    RequestFrame frame{header.stream_id, header.length, false, std::string(header.length, '\0')};
    if (!base::ReadFull(fd_.get(), frame.body.data(), frame.body.size()).ok()) break;
    if (stopping_.load()) break;  // read after Stop: not served
    return frame;
  }
  read_ended_ = true;
  return std::nullopt;
}

bool Connection::Discard(uint64_t n) {
  char scratch[16384];
  while (n > 0) {
    const size_t chunk = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    auto got = base::ReadSome(fd_.get(), scratch, chunk);
    if (!got.ok() || *got == 0) return false;
    n -= *got;
  }
  return true;
}

void Connection::Handle(RequestFrame& frame) {
  const Context ctx{frame.stream_id, shared_from_this()};
  if (frame.oversize) {
    (void)Send(frame.stream_id, EncodeStatusResponse(grpc::INVALID_ARGUMENT, OversizeRequestText(frame.length)));
    return;
  }
  if (!DispatchRequest(*table_, ctx, frame.body).ok()) Stop();
}

base::Status Connection::Send(uint32_t stream_id, std::string response_body) {
  if (response_body.size() > kMaxMessageLength) {
    // Peers reject such a frame; the caller learns why instead.
    response_body = EncodeStatusResponse(grpc::RESOURCE_EXHAUSTED, OversizeAnswerText(response_body.size()));
  }
  base::MutexLock lock(queue_mu_);
  if (queue_closed_) return base::Error("connection is closing");
  queue_.push_back(Answer{stream_id, std::move(response_body)});
  queue_cv_.NotifyOne();
  return base::Ok();
}

void Connection::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the thread blocked reading; it then sees stopping_ and ends.
  ::shutdown(fd_.get(), SHUT_RD);
}

void Connection::Abort() {
  stopping_.store(true);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::WriterLoop() {
  bool broken = false;
  std::deque<Answer> batch;
  for (;;) {
    {
      base::MutexLock lock(queue_mu_);
      while (queue_.empty() && !queue_closed_) queue_cv_.Wait(queue_mu_);
      if (queue_.empty()) break;  // closed and drained
      batch.swap(queue_);
    }
    if (!broken && !WriteBatch(batch)) {
      // The peer is gone: stop reading too; later answers are dropped.
      broken = true;
      Abort();
    }
    batch.clear();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// Sends the answers as frames in order, a few per system call.
bool Connection::WriteBatch(std::deque<Answer>& batch) {
  constexpr size_t kFramesPerCall = 32;
  std::vector<uint8_t> headers(kHeaderLength * kFramesPerCall);
  std::vector<iovec> iov;
  size_t next = 0;
  while (next < batch.size()) {
    iov.clear();
    const size_t end = std::min(batch.size(), next + kFramesPerCall);
    for (size_t i = next; i < end; ++i) {
      uint8_t* h = &headers[(i - next) * kHeaderLength];
      EncodeHeader({static_cast<uint32_t>(batch[i].body.size()), batch[i].stream_id, kTypeResponse, 0}, h);
      iov.push_back({h, kHeaderLength});
      if (!batch[i].body.empty()) iov.push_back({batch[i].body.data(), batch[i].body.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = iov.size() - first;
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {  // a short write inside one piece
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    next = end;
  }
  return true;
}

}  // namespace ttrpc
