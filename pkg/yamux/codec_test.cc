// The yamux codec fed literal frames: the events, records and output bytes
// each sequence gives, whole and byte by byte.
#include "pkg/yamux/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yamux {
namespace {

using namespace std::chrono_literals;
using Clock = Codec::Clock;

// Hex digits (spaces ignored) as bytes.
std::string H(std::string_view hex) {
  std::string out;
  int nibbles = 0, v = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles % 2 == 0) {
      out.push_back(static_cast<char>(v));
      v = 0;
    }
  }
  return out;
}

// The bytes as spaced hex, for readable failures.
std::string ToHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Records events as text; consecutive data of one stream joins into one
// entry, so any split of the input records the same.
struct Recorder : CodecEvents {
  Codec* codec = nullptr;
  bool accept = true;          // Accept in OnStreamOpened
  bool consume = true;         // Consumed at once
  bool reset_on_data = false;  // Reset in OnStreamData
  std::vector<std::string> events, logs;

  void OnStreamOpened(uint32_t id) override {
    events.push_back("open " + std::to_string(id));
    if (accept) {
      EXPECT_TRUE(codec->Accept(id).ok());
    }
  }
  void OnStreamData(uint32_t id, const uint8_t* data, size_t n) override {
    const std::string head = "data " + std::to_string(id) + " ";
    if (events.empty() || events.back().rfind(head, 0) != 0) events.push_back(head);
    events.back().append(reinterpret_cast<const char*>(data), n);
    if (consume) codec->Consumed(id, n);
    if (reset_on_data) codec->Reset(id);
  }
  void OnStreamFin(uint32_t id) override { events.push_back("fin " + std::to_string(id)); }
  void OnStreamReset(uint32_t id) override { events.push_back("reset " + std::to_string(id)); }
  void OnStreamWritable(uint32_t id) override { events.push_back("writable " + std::to_string(id)); }
  void OnGoAway(uint32_t code) override { events.push_back("goaway " + std::to_string(code)); }
  void OnPingReply(uint32_t value) override { events.push_back("pong " + std::to_string(value)); }
  void OnLog(std::string_view message) override { logs.emplace_back(message); }
};

struct Fixture {
  explicit Fixture(Role role = Role::kServer, CodecOptions options = {}) : codec(role, options, rec) {
    rec.codec = &codec;
  }
  base::Status Feed(const std::string& bytes) {
    return codec.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Takes all output, as hex.
  std::string Drain() {
    std::string out;
    iovec iov[8];
    while (codec.OutputBytes() > 0) {
      size_t n = codec.Output(iov, 8), k = 0;
      for (size_t i = 0; i < n; i++) {
        out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        k += iov[i].iov_len;
      }
      codec.Written(k);
    }
    return ToHex(out);
  }
  size_t Write(uint32_t id, const std::string& s) {
    auto r = codec.Write(id, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : 0;
  }

  Recorder rec;
  Codec codec;
};

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> events;
  std::string output;  // hex
  std::string error;   // Feed's, empty: none
  std::vector<std::string> logs = {};
};

const char kGoAwayProto[] = "00 03 00 00 00 00 00 00 00 00 00 01";

TEST(CodecFeed, FrameSequences) {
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
      EXPECT_EQ(f.codec.Finished(), !c.error.empty());
      EXPECT_EQ(f.rec.events, c.events);
      EXPECT_EQ(f.Drain(), c.output);
      EXPECT_EQ(f.rec.logs, c.logs);
    }
  }
}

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
      Header syn{kProtoVersion, kTypeData, kFlagSYN, id, 1};
      in += EncodeFrame(syn) + char('a' + id % 26);
      want.push_back("open " + std::to_string(id));
      want.push_back("data " + std::to_string(id) + " " + char('a' + id % 26));
      acks += EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagACK, id, 0});
    }
    ASSERT_TRUE(f.Feed(in).ok());
    EXPECT_EQ(f.rec.events, want);
    EXPECT_EQ(f.Drain(), ToHex(acks));
    EXPECT_EQ(f.codec.Streams(), order.size());
  }
}

TEST(CodecFeed, EndOfInputTellsWhereTheFrameWasCut) {
  Fixture f;
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "EOF");
  ASSERT_TRUE(f.Feed(H("0000 0001 00000001 00000004") + "ab").ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "unexpected EOF");  // inside a body
  ASSERT_TRUE(f.Feed("cd" + H("0002 00")).ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "unexpected EOF");  // inside a header
  ASSERT_TRUE(f.Feed(H("01 00000000 00000001")).ok());
  EXPECT_EQ(f.codec.AtEndOfInput().Text(), "EOF");
}

TEST(CodecFeed, AFailureTellsWhereItsFrameEnded) {
  // A new peer's first SYN on id 1, where the old peer had used it.
  const std::string in = H("0001 0001 00000001 00000000") + H("0002 0001 00000000 00000001") +
                         H("0001 0001 00000001 00000000") + H("0002 0001 00000000 00000002");
  Fixture whole;
  EXPECT_EQ(whole.Feed(in).error().Text(), "duplicate stream initiated");
  EXPECT_EQ(whole.codec.Taken(), 36u);
  EXPECT_EQ(whole.codec.LastHeader(), (Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 1, 0}));
  Fixture split;
  ASSERT_TRUE(split.Feed(in.substr(0, 30)).ok());
  EXPECT_FALSE(split.Feed(in.substr(30)).ok());
  EXPECT_EQ(split.codec.Taken(), 6u);
  // A fault found after a body: the body counts as taken.
  Fixture body;
  EXPECT_FALSE(body.Feed(H("0001 0001 00000001 00000000") + H("0001 0004 00000001 00000000") +
                         H("0000 0004 00000001 00000002") + "ab" + H("0002 0001 00000000 00000001"))
                   .ok());
  EXPECT_EQ(body.codec.Taken(), 38u);
}

TEST(CodecBacklog, TheSynAfterAFullBacklogIsReset) {
  Fixture f;
  f.rec.accept = false;
  std::string in;
  for (uint32_t id = 1; id <= 513; id += 2) in += EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, id, 0});
  ASSERT_TRUE(f.Feed(in).ok());
  EXPECT_EQ(f.rec.events.size(), 256u);
  EXPECT_EQ(f.codec.Backlog(), 256u);
  EXPECT_EQ(f.Drain(), "00 01 00 08 00 00 02 01 00 00 00 00");  // the 257th, id 513
  EXPECT_EQ(f.rec.logs, (std::vector<std::string>{"[WARN] yamux: backlog exceeded, forcing connection reset",
                                                  "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 "
                                                  "StreamID:513 Length:0"}));
  // Accepting one, and the peer resetting another, make room for two.
  ASSERT_TRUE(f.codec.Accept(1).ok());
  EXPECT_EQ(f.Drain(), "00 01 00 02 00 00 00 01 00 00 00 00");
  ASSERT_TRUE(f.Feed(H("0001 0008 00000003 00000000") + H("0001 0001 00000207 00000000") +
                     H("0001 0001 00000209 00000000"))
                  .ok());
  EXPECT_EQ(f.codec.Backlog(), 256u);
  EXPECT_EQ(f.Drain(), "");
  EXPECT_EQ(f.codec.Accept(3).error().Text(), "stream closed");
  // A stream the peer closed while it waited leaves the backlog at Accept,
  // with no ACK (it is past SYNReceived), as with hashicorp's server.
  ASSERT_TRUE(f.Feed(H("0001 0004 00000005 00000000")).ok());
  ASSERT_TRUE(f.codec.Accept(5).ok());
  EXPECT_EQ(f.codec.Backlog(), 255u);
  EXPECT_EQ(f.Drain(), "");
}

TEST(CodecGoAway, LaterSynsAreReset) {
  Fixture f;
  f.codec.GoAway(0);
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0000 0001 00000003 00000002") + "hi" +
                     H("0002 0001 00000000 00000001"))
                  .ok());
  EXPECT_TRUE(f.rec.events.empty());
  EXPECT_EQ(f.Drain(),
            "00 03 00 00 00 00 00 00 00 00 00 00 00 01 00 08 00 00 00 01 00 00 00 00 "
            "00 01 00 08 00 00 00 03 00 00 00 00 00 02 00 02 00 00 00 00 00 00 00 01");
}

TEST(CodecWindow, WritesStopAtThePeersWindowInFramesOf64KiB) {
  Fixture f;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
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
  EXPECT_EQ(f.Write(1, "abcdef"), 3u);
  EXPECT_EQ(f.Drain(), "00 00 00 00 00 00 00 01 00 00 00 03 61 62 63");
  // More credit while the window is open fires no event.
  ASSERT_TRUE(f.Feed(H("0001 0000 00000001 00000005") + H("0001 0000 00000001 00000005")).ok());
  EXPECT_EQ(f.rec.events.back(), "writable 1");
  EXPECT_EQ(f.rec.events.size(), 3u);
}

TEST(CodecWindow, CreditGoesBackOnceHalfTheWindowIsConsumed) {
  Fixture f;
  f.rec.consume = false;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000")).ok());
  f.Drain();
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00020000") + std::string(131072, 'a')).ok());
  f.codec.Consumed(1, 131071);
  EXPECT_EQ(f.Drain(), "");
  f.codec.Consumed(1, 1);
  EXPECT_EQ(f.Drain(), "00 01 00 00 00 00 00 01 00 02 00 00");
  // Bytes not consumed hold the window: the peer may send 256 KiB, no more.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'b')).ok());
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
  ASSERT_TRUE(f.Feed(std::string(131072, 'a')).ok());
  EXPECT_EQ(f.Drain(), "00 01 00 00 00 00 00 01 00 02 00 00");
  // The peer may now send a whole window again, and not a byte more.
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'b')).ok());
  f.Drain();
  f.rec.consume = false;
  ASSERT_TRUE(f.Feed(H("0000 0000 00000001 00040000") + std::string(262144, 'c')).ok());
  EXPECT_EQ(f.Feed(H("0000 0000 00000001 00000001") + "d").error().Text(), "recv window exceeded");
}

TEST(CodecStreams, AResetFromWithinDataDropsTheRestOfTheFrame) {
  Fixture f;
  f.rec.reset_on_data = true;
  ASSERT_TRUE(f.Feed(H("0000 0001 00000001 00000006") + "abc").ok());
  ASSERT_TRUE(f.Feed("def" + H("0002 0001 00000000 00000003")).ok());
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"open 1", "data 1 abc"}));
  EXPECT_EQ(f.Drain(),
            "00 01 00 02 00 00 00 01 00 00 00 00 00 01 00 08 00 00 00 01 00 00 00 00 "
            "00 02 00 02 00 00 00 00 00 00 00 03");
}

TEST(CodecClose, AStreamClosedHereIsResetAtTheCloseTimeout) {
  Fixture f;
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
  for (uint32_t id : {3u, 1u, 5u}) f.codec.CloseWrite(id, t0);
  EXPECT_EQ(f.codec.HalfClosed(), 2u);
  EXPECT_EQ(f.rec.events.back(), "reset 3");
  EXPECT_EQ(f.Drain(),
            "00 01 00 04 00 00 00 03 00 00 00 00 00 01 00 04 00 00 00 01 00 00 00 00 "
            "00 01 00 04 00 00 00 05 00 00 00 00 00 01 00 08 00 00 00 03 00 00 00 00");
}

TEST(CodecClose, AFinAnsweringThePeersRemovesTheStream) {
  Fixture f;
  ASSERT_TRUE(f.Feed(H("0001 0001 00000001 00000000") + H("0001 0004 00000001 00000000")).ok());
  EXPECT_EQ(f.Write(1, "ok"), 2u);  // half-closed by the peer: writes go on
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
  EXPECT_EQ(f.Write(1, "hi"), 2u);
  EXPECT_EQ(f.Drain(),
            "00 01 00 01 00 00 00 01 00 00 00 00 00 01 00 01 00 00 00 03 00 00 00 00 "
            "00 00 00 00 00 00 00 01 00 00 00 02 68 69");
  ASSERT_TRUE(f.Feed(H("0001 0002 00000001 00000000") + H("0000 0004 00000001 00000002") + "ok" +
                     H("0001 0001 00000002 00000000"))
                  .ok());
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"data 1 ok", "fin 1", "open 2"}));
  EXPECT_TRUE(f.rec.logs.empty());
  EXPECT_EQ(f.Drain(), "00 01 00 02 00 00 00 02 00 00 00 00");
  ASSERT_TRUE(f.Feed(H("0003 0000 00000000 00000000")).ok());
  EXPECT_EQ(f.codec.Open().error().Text(), "remote end is not accepting connections");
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
    ASSERT_GT(n, 0u);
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
  EXPECT_EQ(f.Feed(H("0002 0001 00000000 00000001")).error().Text(), "invalid msg type");
  f.codec.CloseWrite(1, Clock::time_point());
  f.codec.Ping(1);
  EXPECT_EQ(f.codec.Write(1, reinterpret_cast<const uint8_t*>("x"), 1).error().Text(), "session shutdown");
  EXPECT_EQ(f.Drain(), std::string("00 01 00 02 00 00 00 01 00 00 00 00 ") + kGoAwayProto);
}

}  // namespace
}  // namespace yamux
