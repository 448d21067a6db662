#include "ostrel/src/shutdown_channel.h"

namespace ostrel {

ShutdownChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->senders;
}

ShutdownChannel::Sender::~Sender() {
  if (!state_) return;  // moved from
  std::lock_guard<std::mutex> lock(state_->mu);
  if (--state_->senders == 0) state_->cv.notify_all();
}

base::Status ShutdownChannel::Sender::Send() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->receiver_gone) return base::Error("sending on a closed channel");
  ++state_->queued;
  state_->cv.notify_all();
  return base::Ok();
}

ShutdownChannel::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->receiver_gone = true;
}

base::Status ShutdownChannel::Receiver::Recv() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->queued > 0 || state_->senders == 0; });
  if (state_->queued == 0) return base::Error("receiving on an empty and disconnected channel");
  --state_->queued;
  return base::Ok();
}

std::pair<ShutdownChannel::Sender, ShutdownChannel::Receiver> ShutdownChannel::Make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

}  // namespace ostrel
