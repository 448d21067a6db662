#include "ostrel/ttrpc/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ostrel/ttrpc/dispatch.h"
#include "ostrel/ttrpc/envelope.h"
#include "ostrel/ttrpc/frame.h"
#include "ostrel/ttrpc/frame_writer.h"
#include "ostrel/ttrpc/warn.h"

namespace ttrpc {
namespace {

// A request body's buffer grows by at most this much per read, so a header
// alone announcing a large body costs nothing.
constexpr size_t kBodyChunk = 64 * 1024;

// While the server's budget is spent, how often a connection waiting for it
// looks again: other connections' bytes drain without waking this one.
constexpr std::chrono::milliseconds kSharedRecheck{20};

}  // namespace

// The answer queue one call sees: the connection's, plus the budget the call
// holds (its request body, and the room it reserved), let go when it ends.
class Connection::Call final : public AnswerQueue {
 public:
  Call(std::shared_ptr<Connection> conn, uint64_t request_bytes)
      : conn_(std::move(conn)), request_bytes_(request_bytes) {}
  ~Call() override { conn_->Release(request_bytes_, reserved_.exchange(0)); }

  base::Status Reserve(size_t bytes) override {
    BASE_RETURN_IF_ERROR(conn_->Reserve(bytes));
    reserved_ += bytes;
    return base::Ok();
  }

  // The reservation stays until the call ends: the call may still hold the
  // data its answer was encoded from.
  base::Status Send(uint32_t stream_id, std::string body) override {
    return conn_->Queue(stream_id, std::move(body));
  }

 private:
  const std::shared_ptr<Connection> conn_;
  const uint64_t request_bytes_;
  std::atomic<size_t> reserved_{0};
};

Connection::Connection(base::Fd fd, std::shared_ptr<const MethodTable> table, std::shared_ptr<ThreadGroup> threads,
                       Limits limits, std::function<void()> on_end, std::shared_ptr<SharedBudget> shared)
    : end_notice_{std::move(on_end)},
      fd_(std::move(fd)),
      table_(std::move(table)),
      threads_(std::move(threads)),
      budget_(std::max<size_t>(limits.budget, WireSize(kMaxMessageLength))),
      write_timeout_(limits.write_timeout),
      frame_timeout_(limits.frame_timeout),
      shared_(shared ? std::move(shared) : std::make_shared<SharedBudget>(limits.shared_budget)) {}

base::Result<std::shared_ptr<Connection>> Connection::Start(base::Fd fd, std::shared_ptr<const MethodTable> table,
                                                            std::shared_ptr<ThreadGroup> threads, Limits limits,
                                                            std::function<void()> on_end,
                                                            std::shared_ptr<SharedBudget> shared) {
  std::shared_ptr<Connection> conn(new Connection(std::move(fd), std::move(table), std::move(threads), limits,
                                                  std::move(on_end), std::move(shared)));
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
    Handle(*std::move(frame));
    frame.reset();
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
  // Nothing is read while the budget is spent (one byte of room at least).
  while (!read_ended_ && TakeRequestRoom(0)) {
    uint8_t raw[kHeaderLength];
    Clock::time_point deadline;
    if (!ReadHeader(raw, &deadline)) break;
    const FrameHeader header = DecodeHeader(raw);
    frame_size_ = kHeaderLength + uint64_t{header.length};
    if (header.type != kTypeRequest || header.length > kMaxMessageLength) {
      // The body is consumed either way so the next header is read in step.
      if (!Discard(header.length, deadline)) break;
      if (header.type != kTypeRequest) continue;
      return RequestFrame{header.stream_id, header.length, true, {}};
    }
    const uint64_t cost = header.length + kCallCost;
    const Clock::time_point waited_from = Clock::now();
    if (!TakeRequestRoom(cost)) break;
    deadline += Clock::now() - waited_from;  // waiting for room is not the peer's time
    RequestFrame frame{header.stream_id, header.length, false, {}};
    if (ReadBody(header.length, deadline, &frame.body)) {
      if (!stopping_.load()) {
        shared_->Take(kCallCost);  // the body itself was charged as it came
        return frame;
      }
      shared_->Give(header.length);  // read after Stop: not served
    }
    ReturnRequestRoom(cost);
    break;
  }
  read_ended_ = true;
  return std::nullopt;
}

bool Connection::ReadHeader(uint8_t* raw, Clock::time_point* deadline) {
  frame_got_ = 0;
  frame_size_ = 0;
  // Idle between frames: no deadline until the first byte.
  const size_t first = ReadSomeBefore(raw, kHeaderLength, Clock::time_point::max());
  if (first == 0) return false;
  *deadline = Clock::now() + frame_timeout_;
  frame_got_ = first;
  return ReadBefore(raw + first, kHeaderLength - first, *deadline);
}

bool Connection::ReadBody(uint64_t length, Clock::time_point deadline, std::string* body) {
  while (body->size() < length) {
    const size_t had = body->size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - had, kBodyChunk));
    // Doubling as bytes come, never past the announced length.
    if (body->capacity() < had + want) {
      body->reserve(static_cast<size_t>(std::min<uint64_t>(length, std::max(2 * body->capacity(), had + want))));
    }
    body->resize(had + want);
    const size_t got = ReadSomeBefore(body->data() + had, want, deadline);
    body->resize(had + got);
    if (got == 0) {
      if (late_) WarnLate();
      shared_->Give(had);
      return false;
    }
    frame_got_ += got;
    shared_->Take(got);
  }
  return true;
}

bool Connection::Discard(uint64_t n, Clock::time_point deadline) {
  char scratch[16384];
  while (n > 0) {
    const size_t chunk = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    const size_t got = ReadSomeBefore(scratch, chunk, deadline);
    if (got == 0) {
      if (late_) WarnLate();
      return false;
    }
    frame_got_ += got;
    n -= got;
  }
  return true;
}

bool Connection::ReadBefore(void* buf, size_t n, Clock::time_point deadline) {
  auto* at = static_cast<char*>(buf);
  while (n > 0) {
    const size_t got = ReadSomeBefore(at, n, deadline);
    if (got == 0) {
      if (late_) WarnLate();
      return false;
    }
    frame_got_ += got;
    at += got;
    n -= got;
  }
  return true;
}

// Reads what is there; when nothing is, waits in poll, not in read, so that
// the wait can end at the deadline (Stop and Abort shut the socket down,
// which wakes it too).
size_t Connection::ReadSomeBefore(void* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        late_ = true;
        return 0;
      }
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return 0;
    // Readable, interrupted or timed out: the loop reads, or looks at the
    // deadline, again.
  }
}

void Connection::WarnLate() {
  const std::string size = frame_size_ == 0 ? "of its header" : "of " + std::to_string(frame_size_);
  Warn("closing a connection: a frame was not whole within " + std::to_string(frame_timeout_.count()) + " ms (" +
       std::to_string(frame_got_) + " bytes " + size + " received)");
}

void Connection::Handle(RequestFrame frame) {
  const uint64_t held = frame.oversize ? 0 : frame.length + kCallCost;
  const Context ctx{frame.stream_id, std::make_shared<Call>(shared_from_this(), held)};
  if (frame.oversize) {
    (void)ctx.answers->Send(frame.stream_id,
                            EncodeStatusResponse(envelope::INVALID_ARGUMENT, OversizeRequestText(frame.length)));
    return;
  }
  if (!DispatchRequest(*table_, ctx, std::move(frame.body)).ok()) Stop();
}

bool Connection::HasRoom(uint64_t n) const {
  const uint64_t held = request_bytes_ + answer_bytes_;
  return held == 0 || held + std::max<uint64_t>(n, 1) <= budget_;
}

bool Connection::TakeRequestRoom(uint64_t n) {
  base::MutexLock lock(queue_mu_);
  // A call waiting for room for its answer means the budget is spent too:
  // more calls would only wait beside it, each holding a thread.
  while (!stopping_.load() && (!HasRoom(n) || reservations_waiting_ > 0)) room_cv_.Wait(queue_mu_);
  // The server's budget is spent: a connection that holds bytes waits until
  // they drain (which wakes it) or until the others' do (looked at now and
  // then). One that holds none reads, so every connection moves on.
  while (!stopping_.load() && shared_->Over() && request_bytes_ + answer_bytes_ > 0) {
    room_cv_.WaitUntil(queue_mu_, Clock::now() + kSharedRecheck);
    while (!stopping_.load() && (!HasRoom(n) || reservations_waiting_ > 0)) room_cv_.Wait(queue_mu_);
  }
  if (stopping_.load()) return false;
  request_bytes_ += n;
  return true;
}

void Connection::ReturnRequestRoom(uint64_t n) {
  base::MutexLock lock(queue_mu_);
  request_bytes_ -= n;
  room_cv_.NotifyAll();
}

base::Status Connection::Reserve(size_t bytes) {
  base::MutexLock lock(queue_mu_);
  if (!aborted_.load() && answer_bytes_ > 0 && !HasRoom(bytes)) {
    ++reservations_waiting_;
    while (!aborted_.load() && answer_bytes_ > 0 && !HasRoom(bytes)) room_cv_.Wait(queue_mu_);
    --reservations_waiting_;
    room_cv_.NotifyAll();  // the reader may go on
  }
  if (aborted_.load()) return base::Error("connection is closing");
  answer_bytes_ += bytes;
  shared_->Take(bytes);
  return base::Ok();
}

base::Status Connection::Queue(uint32_t stream_id, std::string body) {
  if (body.size() > kMaxMessageLength) {
    // Peers reject such a frame; the caller learns why instead.
    body = EncodeStatusResponse(envelope::RESOURCE_EXHAUSTED, OversizeAnswerText(body.size()));
  }
  base::MutexLock lock(queue_mu_);
  if (queue_closed_ || aborted_.load()) return base::Error("connection is closing");
  answer_bytes_ += WireSize(body.size());
  shared_->Take(WireSize(body.size()));
  queue_.push_back(Answer{stream_id, std::move(body)});
  queue_cv_.NotifyOne();
  return base::Ok();
}

void Connection::Release(size_t request_bytes, size_t answer_bytes) {
  if (request_bytes == 0 && answer_bytes == 0) return;
  base::MutexLock lock(queue_mu_);
  request_bytes_ -= request_bytes;
  answer_bytes_ -= answer_bytes;
  shared_->Give(request_bytes + answer_bytes);
  room_cv_.NotifyAll();
}

void Connection::WakeWaiters() {
  base::MutexLock lock(queue_mu_);
  room_cv_.NotifyAll();
}

void Connection::Stop() {
  if (stopping_.exchange(true)) return;
  WakeWaiters();
  // Wakes the thread blocked reading; it then sees stopping_ and ends.
  ::shutdown(fd_.get(), SHUT_RD);
}

void Connection::Abort() {
  stopping_.store(true);
  aborted_.store(true);
  WakeWaiters();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::WriterLoop() {
  std::deque<Answer> batch;
  for (;;) {
    {
      base::MutexLock lock(queue_mu_);
      while (queue_.empty() && !queue_closed_) queue_cv_.Wait(queue_mu_);
      if (queue_.empty()) break;  // closed and drained
      batch.swap(queue_);
    }
    // After an abort or a failed write the peer is gone or given up on: the
    // answers are dropped, and running calls end without waiting for room.
    if (!aborted_.load() && !WriteResponses(fd_.get(), batch, write_timeout_).ok()) Abort();
    uint64_t written = 0;
    for (const Answer& a : batch) written += WireSize(a.body.size());
    batch.clear();
    base::MutexLock lock(queue_mu_);
    answer_bytes_ -= written;
    shared_->Give(written);
    room_cv_.NotifyAll();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace ttrpc
