// A stream's delivery to a backend::ConnHandler: everything runs on the
// session's receive thread (Pump), so bytes and the end keep their order
// and a handler never runs on a caller's thread.
#include <thread>
#include <utility>

#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Status;

Status StreamCore::StartDelivery(backend::ConnHandler* h) {
  {
    base::MutexLock l(mu_);
    if (handler_ != nullptr) return Error("delivery already started");
    handler_ = h;
    // Nothing to hand over yet: the next frame brings the first bytes.
    if (!PumpWanted()) return base::Ok();
  }
  // What is buffered (or the end) goes out on the receive thread, as later
  // bytes will, so a handler never runs on the caller's thread.
  if (session_->SchedulePump(shared_from_this())) return base::Ok();
  base::MutexLock l(mu_);
  handler_ = nullptr;
  return Error(kErrSessionShutdown);
}

void StreamCore::StopDelivery() {
  base::MutexLock l(mu_);
  delivery_stopped_ = true;
  // From within a callback: the pump sees the flag when the callback
  // returns; waiting here would wait for ourselves.
  if (in_callback_ && callback_thread_ == std::this_thread::get_id()) return;
  while (in_callback_) callback_done_.Wait(mu_);
}

bool StreamCore::PumpWanted() {
  return handler_ != nullptr && !delivery_stopped_ && !end_delivered_ &&
         (buffered_ > 0 || EndToDeliver().has_value());
}

std::optional<Status> StreamCore::EndToDeliver() {
  if (read_closed_) return Status(Error(kErrStreamClosed));
  if (state_ == StreamState::kReset) return Status(Error(kErrConnectionReset));
  if (end_reason_) return Status(*end_reason_);
  if (state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed) return base::Ok();
  return std::nullopt;
}

void StreamCore::Pump() {
  base::MutexLock l(mu_);
  while (PumpWanted()) {
    backend::ConnHandler* h = handler_;
    in_callback_ = true;
    callback_thread_ = std::this_thread::get_id();
    if (buffered_ > 0) {
      // One chunk per round, so a StopDelivery or Close from within the
      // callback takes effect before the next one.
      Buffer b = std::move(chunks_.front());
      chunks_.pop_front();
      const size_t off = std::exchange(head_off_, 0);
      buffered_ -= b.size - off;
      l.Unlock();
      h->OnBytes(b.data.get() + off, b.size - off);
      session_->pool().Put(std::move(b));
      l.Lock();
      in_callback_ = false;
      callback_done_.Wake();
      std::string update = CreditAfterRead();
      if (!update.empty()) {
        l.Unlock();
        // Never waits (unbounded), as the receive thread must not.
        (void)session_->SendNoWait(std::move(update), false);
        l.Lock();
      }
      continue;
    }
    Status end = *EndToDeliver();
    end_delivered_ = true;
    l.Unlock();
    h->OnEnd(std::move(end));
    l.Lock();
    in_callback_ = false;
    callback_done_.Wake();
  }
}

}  // namespace yamux
