// The send thread: writes queued frames in order and runs the session's
// timers (stream close time-outs, keep-alive), so a session needs no third
// thread.
#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Status;

namespace {
// Writers feel back-pressure instead of queueing without limit: at most 64
// frames (as in hashicorp yamux's send channel) and about 1 MiB wait at a
// time.
constexpr size_t kSendQueueLimit = 64;
constexpr size_t kSendQueueBytes = 1 << 20;
// Frames up to this size are gathered into one write.
constexpr size_t kCoalesceLimit = 64 * 1024;
}  // namespace

std::shared_ptr<OutFrame> SessionCore::Enqueue(std::string frame, bool bounded, bool* timed_out) {
  auto f = std::make_shared<OutFrame>();
  f->bytes = std::move(frame);
  *timed_out = false;
  const auto deadline = Clock::now() + config_.connection_write_timeout;
  base::MutexLock l(send_mu_);
  if (bounded) {
    auto room = [&]() REQUIRES(send_mu_) {
      return send_stop_ || send_draining_ || send_q_.empty() ||
             (send_q_.size() < kSendQueueLimit && send_q_bytes_ < kSendQueueBytes);
    };
    while (!room()) {
      // At the deadline, room that came at the last moment still counts.
      if (!room_cv_.WaitUntil(send_mu_, deadline) && !room()) {
        *timed_out = true;
        return nullptr;
      }
    }
  }
  if (send_stop_ || send_draining_) return nullptr;
  send_q_bytes_ += f->bytes.size();
  send_q_.push_back(f);
  send_cv_.NotifyOne();
  // Room is handed on one waiter at a time rather than waking them all.
  if (send_q_.size() < kSendQueueLimit && send_q_bytes_ < kSendQueueBytes) room_cv_.NotifyOne();
  return f;
}

Status SessionCore::SendNoWait(std::string frame, bool bounded) {
  bool timed_out;
  auto f = Enqueue(std::move(frame), bounded, &timed_out);
  if (timed_out) return Error(kErrConnectionWriteTimeout);
  if (!f) return Error(kErrSessionShutdown);
  return base::Ok();
}

Status SessionCore::SendAndWait(std::string frame) {
  auto deadline = Clock::now() + config_.connection_write_timeout;
  bool timed_out;
  auto f = Enqueue(std::move(frame), true, &timed_out);
  if (timed_out) return Error(kErrConnectionWriteTimeout);
  if (!f) return Error(kErrSessionShutdown);
  base::MutexLock l(send_mu_);
  // A frame that times out stays queued and may still be written later;
  // its bytes are owned by the queue, so that is safe.
  while (!f->done) {
    if (!sent_cv_.WaitUntil(send_mu_, deadline) && !f->done) return Error(kErrConnectionWriteTimeout);
  }
  if (f->error) return *f->error;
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

std::optional<Clock::time_point> SessionCore::NextTimer() {
  std::optional<Clock::time_point> t;
  if (!close_timers_.empty()) t = close_timers_.begin()->first;
  if (config_.enable_keepalive) {
    auto k = keepalive_wait_ ? keepalive_wait_->second : next_keepalive_;
    if (!t || k < *t) t = k;
  }
  return t;
}

void SessionCore::RunTimers() {
  std::vector<uint32_t> expired;
  {
    base::MutexLock l(send_mu_);
    auto now = Clock::now();
    while (!close_timers_.empty() && close_timers_.begin()->first <= now) {
      expired.push_back(close_timers_.begin()->second);
      close_timer_of_.erase(close_timers_.begin()->second);
      close_timers_.erase(close_timers_.begin());
    }
  }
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
  auto ping = std::make_shared<OutFrame>();
  ping->bytes = EncodeFrame(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id});
  send_q_.push_back(std::move(ping));
}

Status SessionCore::WriteBatch(std::vector<std::shared_ptr<OutFrame>>& batch, std::string& scratch) {
  scratch.clear();
  for (auto& f : batch) {
    if (f->bytes.size() <= kCoalesceLimit && scratch.size() + f->bytes.size() <= kCoalesceLimit) {
      scratch.append(f->bytes);
      continue;
    }
    if (!scratch.empty()) {
      BASE_RETURN_IF_ERROR(io_->Write(scratch.data(), scratch.size()));
      scratch.clear();
    }
    if (f->bytes.size() <= kCoalesceLimit) {
      scratch.append(f->bytes);
    } else {
      BASE_RETURN_IF_ERROR(io_->Write(f->bytes.data(), f->bytes.size()));
    }
  }
  if (!scratch.empty()) return io_->Write(scratch.data(), scratch.size());
  return base::Ok();
}

void SessionCore::SendMain() {
  std::vector<std::shared_ptr<OutFrame>> batch;
  std::string scratch;
  for (;;) {
    bool timers_due = false;
    {
      base::MutexLock l(send_mu_);
      while (!send_stop_ && send_q_.empty()) {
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
        while (!send_q_.empty()) {
          batch.push_back(std::move(send_q_.front()));
          send_q_.pop_front();
        }
        send_q_bytes_ = 0;
        send_busy_ = true;
        room_cv_.NotifyOne();
      }
    }
    if (timers_due) {
      RunTimers();
      continue;
    }
    Status st = WriteBatch(batch, scratch);
    {
      base::MutexLock l(send_mu_);
      for (auto& f : batch) {
        f->done = true;
        if (!st.ok()) f->error = st.error();
      }
      send_busy_ = false;
      sent_cv_.NotifyAll();
    }
    batch.clear();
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
  base::MutexLock l(send_mu_);
  for (auto& f : send_q_) {
    f->done = true;
    f->error = Error(kErrSessionShutdown);
  }
  send_q_.clear();
  send_q_bytes_ = 0;
  sent_cv_.NotifyAll();
}

}  // namespace yamux
