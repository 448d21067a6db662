// The shutdown channel: messages without data from the interrupt callback to
// the main thread. Recv fails once every Sender is gone and nothing is queued
// (the thread that held the last sender ended), so the main thread learns that
// no interrupt can reach it any more.
//
// Besides messages, a sender can leave a note: it wakes the receiver without
// a message; Recv runs its note callback on the receiving thread and goes on
// waiting (the main thread uses it to learn that start-up is over).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"

namespace ostrel {

class ShutdownChannel {
 public:
  struct State {
    base::Mutex mu;  // guards the block below
    base::CondVar cv;  // signalled on send and when senders drop to 0
    int queued GUARDED_BY(mu) = 0;
    int notes GUARDED_BY(mu) = 0;
    int senders GUARDED_BY(mu) = 0;
    bool receiver_gone GUARDED_BY(mu) = false;
  };

  // The one sending end; move-only. Dropping it may end the channel.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state);
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Fails when the receiving end is gone.
    base::Status Send();
    // Leaves a note for the receiver (nothing happens once it is gone).
    void Note();

   private:
    std::shared_ptr<State> state_;
  };

  // The receiving end; move-only.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) = default;
    ~Receiver();
    // Waits for one message. Fails when no sender is left and none is queued.
    // For each note left meanwhile, runs on_note (when given) on this thread,
    // without the channel's lock, and goes on waiting.
    base::Status Recv(const std::function<void()>& on_note = nullptr);

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> Make();
};

}  // namespace ostrel
