/*
 * Counters under one mutex stand in for a queue: senders raise queued or notes and wake the
 * condition variable, and Recv lowers them again. Both ends share one State, which is freed with
 * the last of them. Moving a Sender leaves the senders count alone, because the moved-from object
 * has a null state.
 */
#include "ostrel/src/shutdown_channel.h"

namespace ostrel {

ShutdownChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  base::MutexLock lock(state_->mu);
  ++state_->senders;
}

ShutdownChannel::Sender::~Sender() {
  if (!state_) return;  // moved from
  base::MutexLock lock(state_->mu);
  if (--state_->senders == 0) state_->cv.NotifyAll();
}

base::Status ShutdownChannel::Sender::Send() {
  base::MutexLock lock(state_->mu);
  if (state_->receiver_gone) return base::Error("sending on a closed channel");
  ++state_->queued;
  state_->cv.NotifyAll();
  return base::Ok();
}

void ShutdownChannel::Sender::Note() {
  base::MutexLock lock(state_->mu);
  ++state_->notes;
  state_->cv.NotifyAll();
}

ShutdownChannel::Receiver::~Receiver() {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  // Nobody needs waking here: senders never wait, and Send looks at this flag under the lock.
  state_->receiver_gone = true;
}

base::Status ShutdownChannel::Receiver::Recv(const std::function<void()>& on_note) {
  base::MutexLock lock(state_->mu);
  for (;;) {
    while (state_->queued == 0 && state_->senders != 0 && state_->notes == 0) state_->cv.Wait(state_->mu);
    if (state_->notes == 0) break;  // a message, or no sender left
    --state_->notes;  // notes first: they were left before the message
    if (!on_note) continue;
    lock.Unlock();
    on_note();
    lock.Lock();
  }
  // With queued 1 and senders 0, Recv succeeds once and fails on the next call.
  if (state_->queued == 0) return base::Error("receiving on an empty and disconnected channel");
  --state_->queued;
  return base::Ok();
}

std::pair<ShutdownChannel::Sender, ShutdownChannel::Receiver> ShutdownChannel::Make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

}  // namespace ostrel
