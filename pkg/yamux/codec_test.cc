// The yamux codec fed literal frames: the events, records and output bytes
// each sequence gives, whole and byte by byte.
#include "pkg/yamux/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/yamux/codec_test_util.h"

namespace yamux {
namespace {

using testing::Fixture;
using testing::H;
using testing::kGoAwayProto;
using testing::ToHex;

// One row of the table below. `input` holds raw bytes, while `output` is the spaced hex of
// everything the codec queued by the end. `logs` has a default, so a row that expects no
// diagnostics can leave it out.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> events;
  std::string output;  // hex
  std::string error;   // Feed's, empty: none
  std::vector<std::string> logs = {};
};

// Runs each row twice on a new Fixture, once in a single Feed and once with one byte per Feed,
// against the same expectations. That works because Recorder joins consecutive data of one stream
// into one entry. The fixture is a server that accepts inside OnStreamOpened, so each opened
// stream puts an ACK (00 01 00 02) into the output.
TEST(CodecFeed, FrameSequences) {
  // Two kinds of failure differ in their output: a fault this side finds queues the protocol-error
  // go-away, while a go-away received with a non-zero code ends the codec with nothing sent back.
  // In the window row the length 0x00040001 is 262145, one byte past the 262144 window. No body
  // follows it, so the announced length alone must trigger the error.
  const std::vector<Case> cases = {
      {"open, data, fin: the ACK at accept",
       H("0001 0001 00000001 00000000") + H("0000 0000 00000001 00000005") + "hello" +
           H("0001 0004 00000001 00000000"),
       {"open 1", "data 1 hello", "fin 1"},
       "00 01 00 02 00 00 00 01 00 00 00 00",
       ""},
      {"data with SYN and FIN in one frame",
       H("0000 0005 00000003 00000002") + "hi",
       {"open 3", "data 3 hi", "fin 3"},
       "00 01 00 02 00 00 00 03 00 00 00 00",
       ""},
      {"reset by the peer; its late data is skipped, the next frame read",
       H("0001 0001 00000001 00000000") + H("0001 0008 00000001 00000000") + H("0000 0000 00000001 00000003") +
           "xyz" + H("0002 0001 00000000 00000007"),
       {"open 1", "reset 1"},
       "00 01 00 02 00 00 00 01 00 00 00 00 00 02 00 02 00 00 00 00 00 00 00 07",
       "",
       {"[WARN] yamux: Discarding data for stream: 1"}},
      {"window update for a missing stream",
       H("0001 0000 00000009 00000010"),
       {},
       "",
       "",
       {"[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:9 Length:16"}},
      {"ping answered with the same value; a reply reported",
       H("0002 0001 00000000 0000002a") + H("0002 0002 00000000 00000007"),
       {"pong 7"},
       "00 02 00 02 00 00 00 00 00 00 00 2a",
       ""},
      {"normal go-away", H("0003 0000 00000000 00000000"), {"goaway 0"}, "", ""},
      {"protocol error go-away", H("0003 0000 00000000 00000001"), {"goaway 1"}, "", "yamux protocol error",
       {"[ERR] yamux: received protocol error go away"}},
      {"internal error go-away", H("0003 0000 00000000 00000002"), {"goaway 2"}, "", "remote yamux internal error",
       {"[ERR] yamux: received internal error go away"}},
      {"unknown go-away code", H("0003 0000 00000000 00000009"), {"goaway 9"}, "", "unexpected go away received",
       {"[ERR] yamux: received unexpected go away"}},
      {"bad version", H("0100 0000 00000001 00000000"), {}, kGoAwayProto, "invalid protocol version",
       {"[ERR] yamux: Invalid protocol version: 1"}},
      {"bad type", H("0004 0000 00000000 00000000"), {}, kGoAwayProto, "invalid msg type"},
      {"data past the window",
       H("0001 0001 00000001 00000000") + H("0000 0000 00000001 00040001"),
       {"open 1"},
       std::string("00 01 00 02 00 00 00 01 00 00 00 00 ") + kGoAwayProto,
       "recv window exceeded",
       {"[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)"}},
      {"duplicate SYN of an open stream",
       H("0001 0001 00000001 00000000") + H("0001 0001 00000001 00000000"),
       {"open 1"},
       std::string("00 01 00 02 00 00 00 01 00 00 00 00 ") + kGoAwayProto,
       "duplicate stream initiated",
       {"[ERR] yamux: duplicate stream declared"}},
      {"SYN on the id of a stream already gone",
       H("0001 0001 00000005 00000000") + H("0001 0008 00000005 00000000") + H("0001 0001 00000005 00000000"),
       {"open 5", "reset 5"},
       std::string("00 01 00 02 00 00 00 05 00 00 00 00 ") + kGoAwayProto,
       "duplicate stream initiated",
       {"[ERR] yamux: duplicate stream declared"}},
      {"SYN on an even id", H("0001 0001 00000002 00000000"), {}, kGoAwayProto, "invalid stream id",
       {"[ERR] yamux: invalid stream id 2 for a new stream"}},
      {"SYN on id 0", H("0000 0001 00000000 00000000"), {}, kGoAwayProto, "invalid stream id",
       {"[ERR] yamux: invalid stream id 0 for a new stream"}},
      {"FIN twice",
       H("0001 0001 00000001 00000000") + H("0001 0004 00000001 00000000") + H("0000 0004 00000001 00000000"),
       {"open 1", "fin 1"},
       std::string("00 01 00 02 00 00 00 01 00 00 00 00 ") + kGoAwayProto,
       "unexpected flag",
       {"[ERR] yamux: unexpected FIN flag in state 5"}},
      {"ACK for a stream this side did not open",
       H("0001 0001 00000001 00000000") + H("0001 0002 00000001 00000000") + H("0000 0000 00000001 00000001") + "z",
       {"open 1", "data 1 z"},
       "00 01 00 02 00 00 00 01 00 00 00 00",
       "",
       {"[ERR] yamux: established stream without inflight SYN (no tracking entry)"}},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
      Fixture f;
      std::string error;
      // Feeding stops at the first failing byte, so `error` keeps the text of the first failure
      // and not that of a later call.
      if (bytewise) {
        for (char ch : c.input) {
          auto st = f.Feed(std::string(1, ch));
          if (!st.ok()) {
            error = st.error().Text();
            break;
          }
        }
      } else if (auto st = f.Feed(c.input); !st.ok()) {
        error = st.error().Text();
      }
      EXPECT_EQ(error, c.error);
      // The codec must be finished exactly when Feed failed. The normal go-away row checks the
      // other side of this: code 0 is reported as an event and the codec carries on.
      EXPECT_EQ(f.codec.Finished(), !c.error.empty());
      EXPECT_EQ(f.rec.events, c.events);
      // Output is drained after a failure too: an ACK queued before the fault must still come out,
      // ahead of the go-away.
      EXPECT_EQ(f.Drain(), c.output);
      EXPECT_EQ(f.rec.logs, c.logs);
    }
  }
}

// A new id need not be higher than the ones before it: 3 after 201 is as good as 3 after 1. Only
// an id already used is a duplicate, so the codec can't judge by the highest id seen.
TEST(CodecFeed, SynsInAnyIdOrderAreAccepted) {
  const std::vector<std::vector<uint32_t>> orders = {{1, 5, 3}, {3, 1}, {1, 3, 7, 5}, {1, 201, 3}};
  for (const auto& order : orders) {
    std::string trace;
    for (uint32_t id : order) trace += std::to_string(id) + " ";
    SCOPED_TRACE("SYNs on " + trace);
    Fixture f;
    std::string in, acks;
    std::vector<std::string> want;
    for (uint32_t id : order) {
      // The SYN travels on a Data frame with a one-byte body, so a single frame must give both the
      // open and the data event. The letter depends on the id, which shows a body delivered to the
      // wrong stream: id 1 carries 'b', id 201 carries 't' (201 % 26 = 19).
      Header syn{kProtoVersion, kTypeData, kFlagSYN, id, 1};
      in += EncodeFrame(syn) + char('a' + id % 26);
      want.push_back("open " + std::to_string(id));
      want.push_back("data " + std::to_string(id) + " " + char('a' + id % 26));
      // The ACKs are expected in the order of the SYNs, not of the ids. Nothing else may be
      // queued, so consuming the single byte must not cause a window update.
      acks += EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagACK, id, 0});
    }
    ASSERT_TRUE(f.Feed(in).ok());
    EXPECT_EQ(f.rec.events, want);
    EXPECT_EQ(f.Drain(), ToHex(acks));
    EXPECT_EQ(f.codec.Streams(), order.size());
  }
}

// AtEndOfInput is asked several times between Feeds, so it must only look at the parse position
// and leave the codec able to go on. "EOF" means the input stopped between frames.
TEST(CodecFeed, EndOfInputTellsWhereTheFrameWasCut) {
  Fixture f;
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "EOF");
  // The header announces four body bytes and only two arrive.
  ASSERT_TRUE(f.Feed(H("0000 0001 00000001 00000004") + "ab").ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "unexpected EOF");  // inside a body
  // "cd" completes the body, then three bytes of a ping header follow.
  ASSERT_TRUE(f.Feed("cd" + H("0002 00")).ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "unexpected EOF");  // inside a header
  // These nine bytes complete the 12-byte ping header. A ping has no body, so the input is at a
  // frame boundary again.
  ASSERT_TRUE(f.Feed(H("01 00000000 00000001")).ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "EOF");
}

// Taken tells a caller how much of the last Feed was used up to the end of the failing frame, so
// the bytes after it can still be found.
TEST(CodecFeed, AFailureTellsWhereItsFrameEnded) {
  // A new peer's first SYN on id 1, where the old peer had used it.
  const std::string in = H("0001 0001 00000001 00000000") + H("0002 0001 00000000 00000001") +
                         H("0001 0001 00000001 00000000") + H("0002 0001 00000000 00000002");
  Fixture whole;
  EXPECT_EQ(whole.Feed(in).error().Text(), "duplicate stream initiated");
  // Three header-only frames of 12 bytes each; the ping behind the failing SYN is not counted.
  EXPECT_EQ(whole.codec.Taken(), 36u);
  EXPECT_EQ(whole.codec.LastHeader(), (Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 1, 0}));
  // The first 30 bytes are two whole frames and half of the third. The second Feed needs 6 more to
  // complete it, so Taken counts from the start of the latest Feed, not from the start of the
  // input.
  Fixture split;
  ASSERT_TRUE(split.Feed(in.substr(0, 30)).ok());
  EXPECT_FALSE(split.Feed(in.substr(30)).ok());
  EXPECT_EQ(split.codec.Taken(), 6u);
  // A fault found after a body: the body counts as taken.
  Fixture body;
  EXPECT_FALSE(body.Feed(H("0001 0001 00000001 00000000") + H("0001 0004 00000001 00000000") +
                         H("0000 0004 00000001 00000002") + "ab" + H("0002 0001 00000000 00000001"))
                   .ok());
  // Three headers and the two body bytes make 36 + 2; the ping after them stays untaken.
  EXPECT_EQ(body.codec.Taken(), 38u);
}

// Uses the default backlog of 256. A stream counts towards it from its SYN until it is accepted or
// reset.
TEST(CodecBacklog, TheSynAfterAFullBacklogIsReset) {
  Fixture f;
  // Without the recorder's automatic Accept the streams stay in the backlog.
  f.rec.accept = false;
  std::string in;
  // The odd ids from 1 to 513 are 257 SYNs, one more than fits.
  for (uint32_t id = 1; id <= 513; id += 2) in += EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, id, 0});
  ASSERT_TRUE(f.Feed(in).ok());
  EXPECT_EQ(f.rec.events.size(), 256u);
  EXPECT_EQ(f.codec.Backlog(), 256u);
  EXPECT_EQ(f.Drain(), "00 01 00 08 00 00 02 01 00 00 00 00");  // the 257th, id 513
  // The refused SYN leaves two records, because its stream is not kept and the frame then counts
  // as one for a missing stream.
  EXPECT_EQ(f.rec.logs, (std::vector<std::string>{"[WARN] yamux: backlog exceeded, forcing connection reset",
                                                  "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 "
                                                  "StreamID:513 Length:0"}));
  // Accepting one, and the peer resetting another, make room for two.
  ASSERT_TRUE(f.codec.Accept(1).ok());
  EXPECT_EQ(f.Drain(), "00 01 00 02 00 00 00 01 00 00 00 00");
  // Resets stream 3, then opens 519 (0x207) and 521 (0x209): 256 - 1 - 1 + 2 fills the backlog
  // exactly.
  ASSERT_TRUE(f.Feed(H("0001 0008 00000003 00000000") + H("0001 0001 00000207 00000000") +
                     H("0001 0001 00000209 00000000"))
                  .ok());
  EXPECT_EQ(f.codec.Backlog(), 256u);
  // No RST means both new streams fitted; no ACK, because neither has been accepted yet.
  EXPECT_EQ(f.Drain(), "");
  // The reset took stream 3 out of the backlog, so accepting it afterwards must fail.
  EXPECT_EQ(f.codec.Accept(3).error().Text(), "stream closed");
  // A stream the peer closed while it waited leaves the backlog at Accept,
  // with no ACK (it is past SYNReceived), as with hashicorp's server.
  ASSERT_TRUE(f.Feed(H("0001 0004 00000005 00000000")).ok());
  ASSERT_TRUE(f.codec.Accept(5).ok());
  EXPECT_EQ(f.codec.Backlog(), 255u);
  EXPECT_EQ(f.Drain(), "");
}

// After this side's go-away new streams are refused with an RST and no event, but the session
// keeps working and still answers pings.
TEST(CodecGoAway, LaterSynsAreReset) {
  Fixture f;
  f.codec.GoAway(0);
  // The second SYN carries a body. Its two bytes must be skipped although the stream is refused,
  // or the ping behind them would be misread.
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0000 0001 00000003 00000002") + "hi" +
                     H("0002 0001 00000000 00000001"))
                  .ok());
  EXPECT_TRUE(f.rec.events.empty());
  // In order: the go-away with code 0, the RSTs for streams 1 and 3, and the ping reply with value
  // 1.
  EXPECT_EQ(f.Drain(),
            "00 03 00 00 00 00 00 00 00 00 00 00 00 01 00 08 00 00 00 01 00 00 00 00 "
            "00 01 00 08 00 00 00 03 00 00 00 00 00 02 00 02 00 00 00 00 00 00 00 01");
}

}  // namespace
}  // namespace yamux
