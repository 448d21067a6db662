/*
 * Drives the channel through delivery, the loss of either end, and notes. Where a thread is used,
 * its lambda owns the sender, so the end of the thread is also the end of the sender. The tests
 * hold whichever side runs first, since counters keep what was sent before Recv begins to wait.
 */
#include "ostrel/src/shutdown_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

TEST(ShutdownChannelTest, MessageWakesReceiver) {
  auto [sender, receiver] = ShutdownChannel::Make();
  std::thread t([s = std::move(sender)]() mutable { EXPECT_TRUE(s.Send().ok()); });
  EXPECT_TRUE(receiver.Recv().ok());
  t.join();
}

TEST(ShutdownChannelTest, QueuedMessageSurvivesTheSender) {
  auto [sender, receiver] = ShutdownChannel::Make();
  {
    auto s = std::move(sender);
    ASSERT_TRUE(s.Send().ok());
  }
  EXPECT_TRUE(receiver.Recv().ok());
  EXPECT_FALSE(receiver.Recv().ok());  // no sender left, nothing queued
}

TEST(ShutdownChannelTest, LostSenderFailsTheWait) {
  auto [sender, receiver] = ShutdownChannel::Make();
  std::thread t([s = std::move(sender)] {});  // the thread ends, dropping it
  const auto status = receiver.Recv();
  t.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "receiving on an empty and disconnected channel");
}

TEST(ShutdownChannelTest, SendFailsOnceReceiverIsGone) {
  // The inner scope destroys the receiver while the sender lives on, so Send finds receiver_gone
  // set.
  auto [sender, receiver] = ShutdownChannel::Make();
  { auto gone = std::move(receiver); }
  const auto status = sender.Send();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "sending on a closed channel");
}

TEST(ShutdownChannelTest, NoteRunsOnTheReceiverWhichGoesOnWaiting) {
  auto [sender, receiver] = ShutdownChannel::Make();
  const auto receiving = std::this_thread::get_id();
  int notes = 0;
  std::thread t([s = std::move(sender)]() mutable {
    s.Note();
    s.Note();
    EXPECT_TRUE(s.Send().ok());
  });
  // Both callbacks run before Recv returns, even if the message is already queued, because Recv
  // takes notes first. The plain int is enough, as only this thread touches it.
  EXPECT_TRUE(receiver.Recv([&] {
    EXPECT_EQ(std::this_thread::get_id(), receiving);
    ++notes;
  }).ok());
  t.join();
  EXPECT_EQ(notes, 2);
}

}  // namespace
}  // namespace ostrel
