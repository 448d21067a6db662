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

ShutdownChannel::Receiver::~Receiver() {
  if (!state_) return;
  base::MutexLock lock(state_->mu);
  state_->receiver_gone = true;
}

base::Status ShutdownChannel::Receiver::Recv() {
  base::MutexLock lock(state_->mu);
  while (state_->queued == 0 && state_->senders != 0) state_->cv.Wait(state_->mu);
  if (state_->queued == 0) return base::Error("receiving on an empty and disconnected channel");
  --state_->queued;
  return base::Ok();
}

std::pair<ShutdownChannel::Sender, ShutdownChannel::Receiver> ShutdownChannel::Make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

}  // namespace ostrel
