// The yamux codec's streams fed literal frames: windows both ways, close
// time-outs and the half-closed cap on a fake clock, the client role, output.
#include "pkg/yamux/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/yamux/codec_test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using Clock = Codec::Clock;
using testing::Fixture;
using testing::H;
using testing::kGoAwayProto;
using testing::ToHex;

// A stream starts with 256 KiB of send window, so 262144 of the 300000 bytes go out as four full
// frames and the window stands at zero. The later steps depend on that zero: OnStreamWritable
// fires only when a Window Update lifts the window from it.
TEST(CodecWindow, WritesStopAtThePeersWindowInFramesOf64KiB) {
  Fixture f;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
  // Throws away the ACK queued for the SYN, so that the later byte counts and hex see the Data
  // frames alone.
  f.Drain();
  const std::string big(300000, 'x');
  EXPECT_EQ(f.Write(1, big), 262144u);
  EXPECT_EQ(f.codec.OutputBytes(), 4 * (12 + 65536u));  // nothing copied past the window
  const std::string frame = "00 00 00 00 00 00 00 01 00 01 00 00 " + ToHex(std::string(65536, 'x'));
  EXPECT_EQ(f.Drain(), frame + " " + frame + " " + frame + " " + frame);
  EXPECT_EQ(f.Write(1, big), 0u);
  // Credit from the peer: a write may go on.
  ASSERT_TRUE(f.Feed(H("0001 0000 00000001 00000003")).ok());
  EXPECT_EQ(f.rec.events.back(), "writable 1");
  // The credit of 3 takes half of the six bytes and leaves the window at zero again.
  EXPECT_EQ(f.Write(1, "abcdef"), 3u);
  EXPECT_EQ(f.Drain(), "00 00 00 00 00 00 00 01 00 00 00 03 61 62 63");
  // More credit while the window is open fires no event.
  ASSERT_TRUE(f.Feed(H("0001 0000 00000001 00000005") + H("0001 0000 00000001 00000005")).ok());
  EXPECT_EQ(f.rec.events.back(), "writable 1");
  // The three are the open, the writable for the 3 bytes of credit and one more for the first
  // 5-byte update, which found the window at zero. The second update found 5 and stayed silent, so
  // checking the last event alone would not tell one from two.
  EXPECT_EQ(f.rec.events.size(), 3u);
}

TEST(CodecWindow, CreditGoesBackOnceHalfTheWindowIsConsumed) {
  Fixture f;
  // The recorder now keeps what it receives, so only the explicit Consumed() calls below give
  // window back.
  f.rec.consume = false;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
  f.Drain();
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00020000") + std::string(131072, 'a')).ok());
  // One byte short of half the 262144-byte window, so no update is due. The next byte reaches
  // 131072 and returns all of it at once (00 02 00 00).
  f.codec.Consumed(1, 131071);
  EXPECT_EQ(f.Drain(), "");
  f.codec.Consumed(1, 1);
  EXPECT_EQ(f.Drain(), "00 01 00 00 00 00 00 01 00 02 00 00");
  // Bytes not consumed hold the window: the peer may send 256 KiB, no more.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'b')).ok());
  // The length is checked against the credit when the header is complete, so the error comes
  // before the body byte is looked at.
  EXPECT_EQ(f.Feed(H("0000 0000 00000001 00000001") + "c").error().Text(), "recv window exceeded");
}

TEST(CodecWindow, CreditCountsTheBytesStillOnTheWay) {
  Fixture f;  // consumes each piece at once
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
  f.Drain();
  // Half a 256 KiB frame arrived and was consumed: the credit is that
  // half, not the whole window, as the other half still holds it.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(131072, 'a')).ok());
  EXPECT_EQ(f.Drain(), "00 01 00 00 00 00 00 01 00 02 00 00");
  // The second half completes the frame begun above: nothing is held any more, so the other 131072
  // bytes of credit follow.
  ASSERT_TRUE(f.Feed(std::string(131072, 'a')).ok());
  EXPECT_EQ(f.Drain(), "00 01 00 00 00 00 00 01 00 02 00 00");
  // The peer may now send a whole window again, and not a byte more.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'b')).ok());
  // This whole-window frame was consumed on arrival, so its credit is back before the next one.
  // From here on nothing is consumed, and the following 256 KiB use the window up.
  f.Drain();
  f.rec.consume = false;
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'c')).ok());
  EXPECT_EQ(f.Feed(H("0000 0000 00000001 00000001") + "d").error().Text(), "recv window exceeded");
}

TEST(CodecWindow, ALargerWindowIsAnnouncedWithTheSynAndTheAck) {
  CodecOptions o;
  o.max_stream_window = 512 * 1024;
  Fixture server(Role::kServer, o);
  server.rec.consume = false;
  ASSERT_TRUE(server.Feed(H("0001 0001 00000001 00000000")).ok());
  // Both sides assume 256 KiB at the start, so the ACK carries only the difference: 524288 -
  // 262144 = 262144, or 00 04 00 00.
  EXPECT_EQ(server.Drain(), "00 01 00 02 00 00 00 01 00 04 00 00");
  ASSERT_TRUE(server.Feed(H("0000 0000 00000001 00080000") + std::string(512 * 1024, 'a')).ok());
  EXPECT_EQ(server.Feed(H("0000 0000 00000001 00000001") + "b").error().Text(), "recv window exceeded");
  Fixture client(Role::kClient, o);
  ASSERT_TRUE(client.codec.Open().ok());
  EXPECT_EQ(client.Drain(), "00 01 00 01 00 00 00 01 00 04 00 00");
}

TEST(CodecStreams, AResetFromWithinDataDropsTheRestOfTheFrame) {
  Fixture f;
  f.rec.reset_on_data = true;
  ASSERT_TRUE(f.Feed(H("0000 0001 00000001 00000006") + "abc").ok());
  // The ping after the skipped "def" shows that the parser stays in step: were the rest of the
  // body not counted off, those three bytes would be read as a header.
  ASSERT_TRUE(f.Feed("def" + H("0002 0001 00000000 00000003")).ok());
  // There is no "reset 1", since a reset made by the owner fires no event, and no "def" either.
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"open 1", "data 1 abc"}));
  EXPECT_EQ(f.Drain(),
            "00 01 00 02 00 00 00 01 00 00 00 00 00 01 00 08 00 00 00 01 00 00 00 00 "
            "00 02 00 02 00 00 00 00 00 00 00 03");
}

TEST(CodecClose, AStreamClosedHereIsResetAtTheCloseTimeout) {
  Fixture f;
  // A made-up time: the codec reads no clock and compares only the times it is given, so the test
  // can step to the exact nanosecond.
  const auto t0 = Clock::time_point() + 1h;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0001 0001 00000003 00000000")).ok());
  f.Drain();
  f.codec.CloseWrite(1, t0);
  f.codec.CloseWrite(3, t0 + 1s);
  EXPECT_EQ(f.Drain(), "00 01 00 04 00 00 00 01 00 00 00 00 00 01 00 04 00 00 00 03 00 00 00 00");
  EXPECT_EQ(f.codec.NextDeadline(), t0 + 5min);
  // The peer still sends on a stream it has not closed.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00000001") + "x").ok());
  EXPECT_EQ(f.rec.events.back(), "data 1 x");
  f.codec.OnTime(t0 + 5min - 1ns);
  EXPECT_EQ(f.Drain(), "");
  // The deadline itself counts as passed, while one nanosecond earlier did nothing. Stream 3,
  // closed a second later, stays.
  f.codec.OnTime(t0 + 5min);
  EXPECT_EQ(f.rec.events.back(), "reset 1");
  EXPECT_EQ(f.Drain(), "00 01 00 08 00 00 00 01 00 00 00 00");
  EXPECT_EQ(f.codec.NextDeadline(), t0 + 1s + 5min);
  // The peer's FIN ends the wait for stream 3.
  ASSERT_TRUE(f.Feed(H("0001 0004 00000003 00000000")).ok());
  EXPECT_EQ(f.rec.events.back(), "fin 3");
  EXPECT_EQ(f.codec.NextDeadline(), Clock::time_point::max());
  EXPECT_EQ(f.codec.Streams(), 0u);
  // Late frames for both are skipped.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00000001") + "y" + H("0001 0000 00000003 00000001")).ok());
  // One record for the Data frame, whose body "y" is skipped, and one for the Window Update.
  // Neither ends the session.
  EXPECT_EQ(f.rec.logs.size(), 2u);
}

TEST(CodecClose, TheOldestHalfClosedStreamIsResetPastTheCap) {
  CodecOptions o;
  o.max_half_closed = 2;
  Fixture f(Role::kServer, o);
  const auto t0 = Clock::time_point() + 1h;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0001 0001 00000003 00000000") +
                     H("0001 0001 00000005 00000000"))
                  .ok());
  f.Drain();
  // Closing in the order 3, 1, 5 at one and the same time shows that the oldest is the one closed
  // first, not the lowest id or the earliest deadline.
  for (uint32_t id : {3u, 1u, 5u}) f.codec.CloseWrite(id, t0);
  EXPECT_EQ(f.codec.HalfClosed(), 2u);
  EXPECT_EQ(f.rec.events.back(), "reset 3");
  // The reset of stream 3 comes last, after the FIN of stream 5 that pushed the count past two.
  EXPECT_EQ(f.Drain(),
            "00 01 00 04 00 00 00 03 00 00 00 00 00 01 00 04 00 00 00 01 00 00 00 00 "
            "00 01 00 04 00 00 00 05 00 00 00 00 00 01 00 08 00 00 00 03 00 00 00 00");
}

TEST(CodecClose, AFinAnsweringThePeersRemovesTheStream) {
  Fixture f;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0001 0004 00000001 00000000")).ok());
  EXPECT_EQ(f.Write(1, "ok"), 2u);  // half-closed by the peer: writes go on
  // The time has no effect here: the peer has already closed, so the stream goes at once and no
  // deadline is kept.
  f.codec.CloseWrite(1, Clock::time_point());
  EXPECT_EQ(f.codec.Streams(), 0u);
  EXPECT_EQ(f.codec.HalfClosed(), 0u);
  EXPECT_EQ(f.Drain(),
            "00 01 00 02 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 6f 6b "
            "00 01 00 04 00 00 00 01 00 00 00 00");
  EXPECT_EQ(f.codec.Write(1, reinterpret_cast<const uint8_t*>("x"), 1).error().Text(), "stream closed");
}

TEST(CodecClient, OpensStreamsAndTakesTheServersAck) {
  Fixture f(Role::kClient);
  EXPECT_EQ(*f.codec.Open(), 1u);
  EXPECT_EQ(*f.codec.Open(), 3u);
  // Data may follow the SYN before the server's ACK comes; the frame carries no flags, as the SYN
  // has already gone out.
  EXPECT_EQ(f.Write(1, "hi"), 2u);
  EXPECT_EQ(f.Drain(),
            "00 01 00 01 00 00 00 01 00 00 00 00 00 01 00 01 00 00 00 03 00 00 00 00 "
            "00 00 00 00 00 00 00 01 00 00 00 02 68 69");
  ASSERT_TRUE(f.Feed(H("0001 0002 00000001 00000000") + H("0000 0004 00000001 00000002") + "ok" +
                     H("0001 0001 00000002 00000000"))
                  .ok());
  // The ACK for stream 1 fires no event, and the FIN that shares a frame with "ok" is reported
  // after those bytes.
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"data 1 ok", "fin 1", "open 2"}));
  EXPECT_TRUE(f.rec.logs.empty());
  EXPECT_EQ(f.Drain(), "00 01 00 02 00 00 00 02 00 00 00 00");
  ASSERT_TRUE(f.Feed(H("0003 0000 00000000 00000000")).ok());
  EXPECT_EQ(f.codec.Open().error().Text(), "remote end is not accepting connections");
  // A normal go-away stops only Open(), so frames are still parsed. Id 5 is odd, which a server
  // may not use for a stream it opens.
  EXPECT_EQ(f.Feed(H("0001 0001 00000005 00000000")).error().Text(), "invalid stream id");
}

TEST(CodecOutput, PartialWritesKeepTheBytesInOrder) {
  Fixture f;
  std::string in;
  for (uint32_t v = 0; v < 2000; v++) in += EncodeFrame(Header{kProtoVersion, kTypePing, kFlagSYN, 0, v});
  ASSERT_TRUE(f.Feed(in).ok());
  std::string out;
  iovec iov[4];
  size_t step = 1;
  while (f.codec.OutputBytes() > 0) {
    size_t n = f.codec.Output(iov, 4), k = 0;
    // With bytes queued but no iovec filled, k would stay 0 and the loop would never end.
    ASSERT_GT(n, 0u);
    // Four iovecs may hold less than step bytes, so k, not step, is what Written() is told. The
    // bytes are copied out first because Written() ends the life of the pointers.
    for (size_t i = 0; i < n && k < step; i++) {
      size_t take = std::min(step - k, iov[i].iov_len);
      out.append(static_cast<const char*>(iov[i].iov_base), take);
      k += take;
    }
    f.codec.Written(k);
    step = step * 3 + 1;  // 1, 4, 13, ... bytes: cuts inside and across frames
  }
  std::string want;
  for (uint32_t v = 0; v < 2000; v++) want += EncodeFrame(Header{kProtoVersion, kTypePing, kFlagACK, 0, v});
  EXPECT_EQ(out, want);
}

TEST(CodecFinished, NothingIsQueuedAfterTheGoAway) {
  Fixture f;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
  EXPECT_EQ(f.Feed(H("0005 0000 00000000 00000000")).error().Text(), "invalid msg type");
  // A valid ping, yet it gets the first error again and no answer: once finished, the codec reads
  // no more input.
  EXPECT_EQ(f.Feed(H("0002 0001 00000000 00000001")).error().Text(), "invalid msg type");
  f.codec.CloseWrite(1, Clock::time_point());
  f.codec.Ping(1);
  EXPECT_EQ(f.codec.Write(1, reinterpret_cast<const uint8_t*>("x"), 1).error().Text(), "session shutdown");
  // Just the ACK from before the fault and the go-away: the ping, CloseWrite, Ping and Write after
  // it added nothing.
  EXPECT_EQ(f.Drain(), std::string("00 01 00 02 00 00 00 01 00 00 00 00 ") + kGoAwayProto);
}

}  // namespace
}  // namespace yamux
