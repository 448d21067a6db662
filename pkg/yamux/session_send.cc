// The send thread: writes queued frames in order and runs the session's
// timers (stream close time-outs, keep-alive), so a session needs no third
// thread.
#include <sys/uio.h>

#include <cstring>

#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Status;

namespace {
// Writers feel back-pressure instead of queueing without limit: at most 64
// frames (as in hashicorp yamux's send channel) and about 4 MiB wait at a
// time. The byte bound lets 64 full-size writes of 64 KiB queue, so busy
// writers mostly wait for window credit (one wake-up per Window Update)
// rather than for room (one per frame).
constexpr size_t kSendQueueLimit = 64;
constexpr size_t kSendQueueBytes = 4 << 20;
}  // namespace

bool SessionCore::Enqueue(OutFrame frame, bool bounded, bool* timed_out) {
  *timed_out = false;
  const auto deadline = Clock::now() + config_.connection_write_timeout;
  base::MutexLock l(send_mu_);
  auto has_room = [&]() REQUIRES(send_mu_) {
    return send_q_.size() < kSendQueueLimit && send_q_bytes_ < kSendQueueBytes;
  };
  if (bounded) {
    auto room = [&]() REQUIRES(send_mu_) {
      return send_stop_ || send_draining_ || send_q_.empty() || has_room();
    };
    while (!room()) {
      // At the deadline, room that came at the last moment still counts.
      if (!room_cv_.WaitUntil(send_mu_, deadline) && !room()) {
        *timed_out = true;
        return false;
      }
    }
  }
  if (send_stop_ || send_draining_) return false;
  // Nothing queued and nothing being written: the caller writes the frame
  // itself, without waking the send thread, which saves a wake-up on each
  // side for every answer of a request/response protocol. Large frames
  // too: what the transport does not take at once is queued, so the write
  // time-out still bounds every caller.
  if (send_q_.empty() && !send_busy_) {
    send_busy_ = true;  // ours: nobody else writes until WriteDirect clears it
    l.Unlock();
    return WriteDirect(frame);
  }
  // The send thread sleeps only on an empty queue (or while another thread
  // writes, which wakes it afterwards); later frames find it awake and
  // need not wake it again.
  const bool wake_sender = send_q_.empty();
  send_q_bytes_ += frame.size();
  send_q_.push_back(std::move(frame));
  // Room is handed on one waiter at a time rather than waking them all.
  const bool pass_room = has_room();
  l.Unlock();
  if (wake_sender) send_cv_.NotifyOne();
  if (pass_room) room_cv_.NotifyOne();
  return true;
}

bool SessionCore::WriteDirect(OutFrame& frame) {
  frame.written += TryWriteNow(frame.ptr(), frame.size());
  return FinishDirect(frame);
}

bool SessionCore::FinishDirect(OutFrame& frame) {
  base::MutexLock l(send_mu_);
  send_busy_ = false;
  bool queued = true;
  if (frame.size() == 0) {
    if (frame.waiter) frame.waiter->done = true;
  } else if (send_stop_) {
    // The send thread has gone; the session is ending anyway.
    queued = false;
  } else {
    // The rest goes out first, by the send thread.
    send_q_bytes_ += frame.size();
    send_q_.insert(send_q_.begin(), std::move(frame));
  }
  const bool wake_sender = !send_q_.empty();
  // This caller may have been woken for room and handed none on; the next
  // waiter must not sleep on while the queue has room.
  const bool pass_room = send_q_.size() < kSendQueueLimit && send_q_bytes_ < kSendQueueBytes;
  l.Unlock();
  if (wake_sender) send_cv_.NotifyOne();
  if (pass_room) room_cv_.NotifyOne();
  // A draining Shutdown or the ending send thread may wait for the end of
  // this write.
  sent_cv_.NotifyAll();
  pool_.Put(std::move(frame.data));
  return queued;
}

size_t SessionCore::TryWriteNow(const uint8_t* p, size_t n) {
  // Full, or failed: the send thread reports a failure.
  iovec iov{const_cast<uint8_t*>(p), n};
  return io_->TryWriteV(&iov, 1);
}

Status SessionCore::SendNoWait(std::string frame, bool bounded) {
  OutFrame f;
  f.bytes = std::move(frame);
  bool timed_out;
  if (Enqueue(std::move(f), bounded, &timed_out)) return base::Ok();
  return Error(timed_out ? kErrConnectionWriteTimeout : kErrSessionShutdown);
}

OutFrame SessionCore::CopyDataFrame(const Header& h, const uint8_t* body) {
  OutFrame f;
  f.data = pool_.Get(kHeaderSize + h.length);
  EncodeHeader(h, f.data.data.get());
  memcpy(f.data.data.get() + kHeaderSize, body, h.length);
  return f;
}

Status SessionCore::SendData(const Header& h, const uint8_t* body) {
  {
    base::MutexLock l(send_mu_);
    if (!send_stop_ && !send_draining_ && send_q_.empty() && !send_busy_) {
      send_busy_ = true;  // ours until FinishDirect
      l.Unlock();
      if (SendDataDirect(h, body)) return base::Ok();
      return Error(kErrSessionShutdown);
    }
  }
  OutFrame f = CopyDataFrame(h, body);
  bool timed_out;
  if (Enqueue(std::move(f), true, &timed_out)) return base::Ok();
  return Error(timed_out ? kErrConnectionWriteTimeout : kErrSessionShutdown);
}

base::Result<bool> SessionCore::TrySendData(const Header& h, const uint8_t* body) {
  {
    base::MutexLock l(send_mu_);
    if (send_stop_ || send_draining_) return Error(kErrSessionShutdown);
    const bool idle = send_q_.empty() && !send_busy_;
    if (idle) {
      send_busy_ = true;  // ours until FinishDirect
      l.Unlock();
      if (SendDataDirect(h, body)) return true;
      return Error(kErrSessionShutdown);
    }
    // The room Enqueue would wait for; checked here so it never waits.
    if (!idle && (send_q_.size() >= kSendQueueLimit || send_q_bytes_ >= kSendQueueBytes)) return false;
  }
  OutFrame f = CopyDataFrame(h, body);
  bool timed_out;
  // Unbounded: the room was there a moment ago; a few frames queued past
  // the bound by racing writers do no harm.
  if (Enqueue(std::move(f), false, &timed_out)) return true;
  return Error(kErrSessionShutdown);
}

bool SessionCore::SendDataDirect(const Header& h, const uint8_t* body) {
  const size_t n = h.length;
  // Straight from the caller's bytes: only what the socket does not take
  // at once is copied, for the send thread.
  uint8_t head[kHeaderSize];
  EncodeHeader(h, head);
  size_t took = TrySendFrame(head, body, n);
  OutFrame rest;
  if (took < kHeaderSize + n) {
    rest.data = pool_.Get(kHeaderSize + n - took);
    uint8_t* d = rest.data.data.get();
    if (took < kHeaderSize) {
      memcpy(d, head + took, kHeaderSize - took);
      d += kHeaderSize - took;
      took = kHeaderSize;
    }
    memcpy(d, body + (took - kHeaderSize), kHeaderSize + n - took);
  }
  return FinishDirect(rest);
}

size_t SessionCore::TrySendFrame(const uint8_t* head, const uint8_t* body, size_t n) {
  iovec iov[2] = {{const_cast<uint8_t*>(head), kHeaderSize}, {const_cast<uint8_t*>(body), n}};
  // Full, or failed: the send thread reports a failure.
  return io_->TryWriteV(iov, n > 0 ? 2 : 1);
}

Status SessionCore::SendAndWait(std::string frame) {
  auto deadline = Clock::now() + config_.connection_write_timeout;
  auto waiter = std::make_shared<SendWaiter>();
  OutFrame f;
  f.bytes = std::move(frame);
  f.waiter = waiter;
  bool timed_out;
  if (!Enqueue(std::move(f), true, &timed_out)) {
    return Error(timed_out ? kErrConnectionWriteTimeout : kErrSessionShutdown);
  }
  base::MutexLock l(send_mu_);
  // A frame that times out stays queued and may still be written later;
  // its bytes are owned by the queue, so that is safe.
  while (!waiter->done) {
    if (!sent_cv_.WaitUntil(send_mu_, deadline) && !waiter->done) return Error(kErrConnectionWriteTimeout);
  }
  if (waiter->error) return *waiter->error;
  return base::Ok();
}

void SessionCore::ArmCloseTimer(uint32_t id) {
  if (config_.stream_close_timeout.count() == 0) return;
  base::MutexLock l(send_mu_);
  if (close_timer_of_.count(id)) return;
  auto it = close_timers_.emplace(Clock::now() + config_.stream_close_timeout, id);
  close_timer_of_[id] = it;
  send_cv_.NotifyOne();
}

void SessionCore::CancelCloseTimer(uint32_t id) {
  base::MutexLock l(send_mu_);
  auto it = close_timer_of_.find(id);
  if (it == close_timer_of_.end()) return;
  close_timers_.erase(it->second);
  close_timer_of_.erase(it);
}

void SessionCore::SendLater(std::string frame) {
  base::MutexLock l(send_mu_);
  later_.emplace(Clock::now() + config_.fin_reply_delay, std::move(frame));
  send_cv_.NotifyOne();
}

std::optional<Clock::time_point> SessionCore::NextTimer() {
  std::optional<Clock::time_point> t;
  if (!close_timers_.empty()) t = close_timers_.begin()->first;
  if (!later_.empty() && (!t || later_.begin()->first < *t)) t = later_.begin()->first;
  if (config_.enable_keepalive) {
    auto k = keepalive_wait_ ? keepalive_wait_->second : next_keepalive_;
    if (!t || k < *t) t = k;
  }
  return t;
}

void SessionCore::RunTimers() {
  std::vector<uint32_t> expired;
  std::vector<std::string> due;
  {
    base::MutexLock l(send_mu_);
    auto now = Clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      due.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    while (!close_timers_.empty() && close_timers_.begin()->first <= now) {
      expired.push_back(close_timers_.begin()->second);
      close_timer_of_.erase(close_timers_.begin()->second);
      close_timers_.erase(close_timers_.begin());
    }
  }
  // Unbounded: the send thread itself queues them and must not wait.
  for (std::string& f : due) (void)SendNoWait(std::move(f), false);
  for (uint32_t id : expired) {
    if (auto s = FindStream(id)) s->CloseTimeout();
  }
  if (config_.enable_keepalive) KeepAlive();
}

// Keep-alive: one ping at a time; its answer must come within the write
// time-out.
void SessionCore::KeepAlive() {
  auto now = Clock::now();
  base::MutexLock sl(send_mu_);
  if (keepalive_wait_) {
    uint32_t id = keepalive_wait_->first;
    bool expired = keepalive_wait_->second <= now;
    sl.Unlock();
    bool answered;
    {
      base::MutexLock l(mu_);
      answered = pings_[id];
      if (answered || expired) pings_.erase(id);
    }
    sl.Lock();
    if (answered) {
      keepalive_wait_.reset();
      next_keepalive_ = now + config_.keepalive_interval;
    } else if (expired) {
      sl.Unlock();
      log_.Printf("[ERR] yamux: keepalive failed: %s", kErrTimeout);
      Shutdown(Error(kErrKeepAliveTimeout));
    }
    return;
  }
  if (next_keepalive_ > now) return;
  uint32_t id;
  {
    base::MutexLock l(mu_);
    id = next_ping_++;
    pings_[id] = false;
  }
  keepalive_wait_.emplace(id, now + config_.connection_write_timeout);
  OutFrame ping;
  ping.bytes = EncodeFrame(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id});
  send_q_bytes_ += ping.size();
  send_q_.push_back(std::move(ping));
}

// The whole batch in one vectored write: no copy here, and one system call
// for many frames over a socket (the serial device gathers small frames
// itself).
Status SessionCore::WriteBatch(std::vector<OutFrame>& batch) {
  iov_.clear();
  for (auto& f : batch) iov_.push_back({const_cast<uint8_t*>(f.ptr()), f.size()});
  return io_->WriteV(iov_.data(), static_cast<int>(iov_.size()));
}

// Marks a written (or failed) batch done, wakes those who wait for their
// frames and recycles its buffers.
void SessionCore::FinishBatch(std::vector<OutFrame>& batch, const Status& st) {
  {
    base::MutexLock l(send_mu_);
    for (auto& f : batch) {
      if (!f.waiter) continue;
      f.waiter->done = true;
      if (!st.ok()) f.waiter->error = st.error();
    }
    send_busy_ = false;
  }
  // Senders that wait for their frame and a draining Shutdown wait here;
  // without waiters this costs no system call.
  sent_cv_.NotifyAll();
  for (auto& f : batch) pool_.Put(std::move(f.data));
  batch.clear();
}

void SessionCore::SendMain() {
  std::vector<OutFrame> batch;
  for (;;) {
    bool timers_due = false;
    {
      base::MutexLock l(send_mu_);
      while (!send_stop_ && (send_q_.empty() || send_busy_)) {
        auto next = NextTimer();
        if (next && *next <= Clock::now()) {
          timers_due = true;
          break;
        }
        if (next) {
          send_cv_.WaitUntil(send_mu_, *next);
        } else {
          send_cv_.Wait(send_mu_);
        }
      }
      if (send_stop_) break;
      if (!timers_due) {
        batch.swap(send_q_);  // batch was empty
        send_q_bytes_ = 0;
        send_busy_ = true;
      }
    }
    if (timers_due) {
      RunTimers();
      continue;
    }
    room_cv_.NotifyOne();
    Status st = WriteBatch(batch);
    FinishBatch(batch, st);
    if (!st.ok()) {
      if (!EndReason()) log_.Printf("[ERR] yamux: Failed to write header: %s", st.error().Text().c_str());
      Shutdown(std::move(st).error());
      break;
    }
    // Timers are checked between writes too, so a busy session still
    // resets streams and sends keep-alives on time.
    {
      base::MutexLock l(send_mu_);
      auto next = NextTimer();
      timers_due = next && *next <= Clock::now();
    }
    if (timers_due) RunTimers();
  }
  // Whatever is still queued will never be written.
  {
    base::MutexLock l(send_mu_);
    // A sender writing straight to the transport is done quickly (that
    // write never blocks); the transport must outlive it.
    while (send_busy_) sent_cv_.Wait(send_mu_);
    for (auto& f : send_q_) {
      if (!f.waiter) continue;
      f.waiter->done = true;
      f.waiter->error = Error(kErrSessionShutdown);
    }
    send_q_.clear();
    send_q_bytes_ = 0;
  }
  sent_cv_.NotifyAll();
}

}  // namespace yamux
