// SerialInput fed literal bytes: what a session gets of a host's stream,
// where the stream ends, and what the next session starts with.
#include "pkg/backend/serialport/serial_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/backend/serialport/test_frames.h"

namespace serialport {
namespace {

using End = SerialInput::End;

// What one session's input made of the reads fed to it, the way a reader
// feeds it: bytes not passed or dropped come again with the next read.
struct Outcome {
  std::string passed;
  End end = End::kNone;
  std::string rest;              // after kNewHost or kBroken: the next session's bytes
  std::vector<uint64_t> search;  // Step::dropped of every step that ended a search
  size_t dropped = 0;            // bytes dropped in all
};

Outcome Drive(SerialInput& in, const std::vector<std::string>& reads, bool hang_up = false) {
  Outcome o;
  std::string pending;
  auto apply = [&](const SerialInput::Step& st) {
    o.dropped += st.drop;
    o.passed += pending.substr(st.drop, st.pass);
    pending.erase(0, st.drop + st.pass);
    if (st.search_ended) o.search.push_back(st.dropped);
    o.end = st.end;
  };
  for (size_t r = 0; r < reads.size(); r++) {
    pending += reads[r];
    apply(in.Feed(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
    if (o.end != End::kNone) {
      o.rest = pending;
      for (r++; r < reads.size(); r++) o.rest += reads[r];
      return o;
    }
  }
  if (hang_up) apply(in.HangUp(pending.size()));
  return o;
}

// The same bytes whole, byte by byte, and in reads of 7.
std::vector<std::vector<std::string>> Feeds(const std::string& bytes) {
  std::vector<std::string> one, bytewise, sevens;
  one.push_back(bytes);
  for (char c : bytes) bytewise.emplace_back(1, c);
  for (size_t i = 0; i < bytes.size(); i += 7) sevens.push_back(bytes.substr(i, 7));
  return {one, bytewise, sevens};
}

std::string Wu(uint32_t id, uint16_t flags = 0) { return Frame(1, flags, id); }

// One live host opening streams in the order given (threads of the host
// race to the port), writing on each, closing some and resetting others,
// and sending a Window Update for a stream this side already forgot. Every
// byte goes to the session; nothing ends the stream.
TEST(SerialInputTest, ALiveHostsSynsInAnyOrderAreNoCut) {
  const std::vector<std::vector<uint32_t>> orders = {{1, 5, 3}, {3, 1}, {1, 3, 7, 5}, {1, 201, 3}};
  for (const auto& order : orders) {
    std::string bytes, label;
    for (uint32_t id : order) {
      label += std::to_string(id) + " ";
      bytes += Syn(id) + Data(id, "call on " + std::to_string(id));
    }
    for (uint32_t id : order) bytes += Data(id, "more on " + std::to_string(id)) + Frame(0, 4, id);  // FIN
    const uint32_t top = *std::max_element(order.begin(), order.end());
    bytes += Wu(order[0], 8) + Wu(order[0]) + Frame(2, 1, 0) + Syn(top + 2);  // RST, a forgotten one, Ping
    for (const auto& feed : Feeds(bytes)) {
      SCOPED_TRACE(label + "in reads of " + std::to_string(feed[0].size()));
      SerialInput in;
      Outcome o = Drive(in, feed);
      EXPECT_EQ(o.end, End::kNone);
      EXPECT_EQ(o.passed, bytes);
      EXPECT_EQ(o.dropped, 0u);
    }
  }
}

// A live host's Data bodies are its own: whatever they hold (a SYN on
// stream 1, whole fake session starts, headers that would be invalid), and
// wherever the host goes quiet, nothing ends the stream but a hang-up or a
// SYN on an id the session used.
TEST(SerialInputTest, NoPatternInsideADataBodyEndsTheStream) {
  const std::string h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string fake_start = Syn(1) + Data(1, h2_preface) + Data(1, std::string("\0\0\0\4\0\0\0\0\0", 9));
  std::string full_of_starts;
  while (full_of_starts.size() < 60'000) full_of_starts += fake_start + Syn(3);
  const struct Case {
    const char* name;
    std::string bytes;
    size_t quiet_at;  // the host goes quiet after this many bytes (npos: after all)
  } cases[] = {
      {"a SYN on stream 1 ending an address text", Syn(1) + Data(1, "198.51.100.7" + Syn(1) + Syn(1)), std::string::npos},
      {"a body full of fake session starts", Syn(1) + Data(1, full_of_starts) + Data(1, "next call"), std::string::npos},
      {"a body of frames that would be invalid", Syn(1) + Data(1, Frame(9, 0, 0) + Frame(0, 0, 2) + "PRI * HTTP"),
       std::string::npos},
      {"quiet inside a body", Syn(1) + Data(1, "abc"), 14},
      {"quiet inside a body holding a start", Syn(1) + Data(1, fake_start + "and no frame after it"), 60},
      {"quiet after a start at the end of a body", Syn(1) + Data(1, "ends with a start" + Syn(1)), std::string::npos},
  };
  for (const Case& c : cases) {
    const std::string sent = c.bytes.substr(0, c.quiet_at);
    for (const auto& feed : Feeds(sent)) {
      SCOPED_TRACE(std::string(c.name) + ", in reads of " + std::to_string(feed[0].size()));
      SerialInput in;
      Outcome o = Drive(in, feed);
      EXPECT_EQ(o.end, End::kNone);
      EXPECT_EQ(o.passed, sent.substr(0, o.passed.size()));
      // Everything is passed but a header not complete yet.
      EXPECT_LT(sent.size() - o.passed.size(), 12u);
      // Only the session's signs end it: a SYN on stream 1 again.
      const std::string new_host = Syn(1) + Data(1, "new host");
      Outcome next = Drive(in, {c.bytes.substr(o.passed.size()) + new_host});
      EXPECT_EQ(next.end, End::kNewHost);
      EXPECT_EQ(o.passed + next.passed, c.bytes);
      EXPECT_EQ(next.rest, new_host);
    }
  }
}

// Where a session's stream ends, and what the next one gets; the cases of
// a host that opened stream 1 and the next host that starts over.
TEST(SerialInputTest, WhereTheStreamEnds) {
  const std::string syn1 = Syn(1), d1 = Data(1, "request");
  const std::string bad_len = Frame(0, 0, 1).substr(0, 8) + std::string("\0\4\0\1", 4);
  const struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool hang_up;
    std::string passed;
    End end;
    std::string rest;   // the next session's bytes
    std::string fault;  // for kBroken, kFailed
  } cases[] = {
      {"a SYN on stream 1 again", {syn1 + d1 + syn1 + d1}, false, syn1 + d1, End::kNewHost, syn1 + d1, ""},
      {"the new host's SYN on a Data frame", {syn1 + Frame(0, 1, 1, "new")}, false, syn1, End::kNewHost,
       Frame(0, 1, 1, "new"), ""},
      {"a header split across reads", {syn1 + syn1.substr(0, 5), syn1.substr(5) + d1}, false, syn1, End::kNewHost,
       syn1 + d1, ""},
      {"a body split across reads", {syn1 + Data(1, "abcdef").substr(0, 15), "def" + syn1}, false,
       syn1 + Data(1, "abcdef"), End::kNewHost, syn1, ""},
      {"a SYN on another id used before", {syn1 + Syn(3) + Syn(3) + d1}, false, syn1 + Syn(3), End::kBroken,
       Syn(3) + d1, "SYN on stream 3, opened before"},
      {"a frame above every stream opened", {syn1 + Data(3, "x")}, false, syn1, End::kBroken, Data(3, "x"),
       "Data on stream 3, never opened"},
      {"a Data body beyond the window", {syn1 + bad_len}, false, syn1, End::kBroken, bad_len,
       "Data of 262145 bytes, beyond the 262144-byte window"},
      {"a SYN on an even id", {syn1 + Syn(4)}, false, syn1, End::kBroken, Syn(4), "SYN on even stream 4"},
      // A host never opens an id that far below its highest: it counts as used.
      {"a SYN 200,000 ids below the highest", {syn1 + Syn(200'001) + Syn(3)}, false, syn1 + Syn(200'001),
       End::kBroken, Syn(3), "SYN on stream 3, opened before"},
      {"a SYN 100,000 ids below the highest", {syn1 + Syn(100'001) + Syn(3) + Syn(99'999)}, false,
       syn1 + Syn(100'001) + Syn(3) + Syn(99'999), End::kNone, "", ""},
      {"a Ping on a stream", {syn1 + Frame(2, 1, 5)}, false, syn1, End::kBroken, Frame(2, 1, 5), "Ping on stream 5"},
      {"bytes that are no frame", {syn1 + d1 + "PRI * HTTP/2.0"}, false, syn1 + d1, End::kBroken, "PRI * HTTP/2.0",
       "version 80"},
      {"a hang-up inside a header", {syn1 + d1 + Syn(3).substr(0, 4)}, true, syn1 + d1 + Syn(3).substr(0, 4),
       End::kHangUp, "", ""},
      {"a hang-up between frames", {syn1 + d1}, true, syn1 + d1, End::kHangUp, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialInput in;
    Outcome o = Drive(in, c.reads, c.hang_up);
    EXPECT_EQ(o.passed, c.passed);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(o.rest, c.rest);
    EXPECT_EQ(in.fault(), c.fault);
    EXPECT_EQ(o.dropped, 0u);
    // Nothing more is passed once the stream ended.
    if (c.end != End::kNone) {
      EXPECT_EQ(in.Feed(reinterpret_cast<const uint8_t*>(d1.data()), d1.size()).pass, 0u);
    }
  }
}

// A session that starts fresh (the first, or after a hang-up) is a new
// host's and searches nothing: a first frame no host sends is passed on, so
// that the session fails on it, and nothing after it; a host that hangs up
// inside its first header gives the session that short header.
TEST(SerialInputTest, FirstBytesOfANewHost) {
  const std::string garbage = "\x7f" "ELF and other bytes of no frame";
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const struct Case {
    const char* name;
    std::string bytes;
    bool hang_up;
    size_t passed;
    End end;
    std::string fault;
  } cases[] = {
      {"garbage", garbage, false, 12, End::kFailed, "version 127"},
      {"raw HTTP/2", preface, false, 12, End::kFailed, "version 80"},
      {"zeros", std::string(40, '\0'), false, 12, End::kFailed, "Data on stream 0"},
      {"a SYN on an even id", Syn(2) + Data(2, "x"), false, 12, End::kFailed, "SYN on even stream 2"},
      {"half a header, then a hang-up", Syn(1).substr(0, 6), true, 6, End::kHangUp, ""},
      {"a hang-up before any byte", "", true, 0, End::kHangUp, ""},
      {"a session start", Syn(1) + Data(1, preface), false, 12 + 12 + 24, End::kNone, ""},
      {"a Ping first", Frame(2, 1, 0) + Syn(1), false, 24, End::kNone, ""},
      // The same host, still sending, after the device was reopened.
      {"frames of streams opened before", Data(7, "rest") + Frame(0, 4, 7) + Syn(9), false, 16 + 12 + 12, End::kNone,
       ""},
  };
  for (const Case& c : cases) {
    for (const auto& feed : Feeds(c.bytes)) {
      SCOPED_TRACE(std::string(c.name) + ", in reads of " + std::to_string(feed.empty() ? 0 : feed[0].size()));
      SerialInput in;
      Outcome o = Drive(in, feed, c.hang_up);
      EXPECT_EQ(o.passed, c.bytes.substr(0, c.passed));
      EXPECT_EQ(o.end, c.end);
      EXPECT_EQ(in.fault(), c.fault);
      EXPECT_EQ(o.dropped, 0u);
      EXPECT_TRUE(o.search.empty());
    }
  }
}

// After an invalid frame the next session drops the bytes before the first
// frame of a host's session (a SYN on stream 1 followed by sound frames),
// and says how many it dropped when it finds it or the port hangs up.
TEST(SerialInputTest, AfterABrokenStreamTheNextSessionSearches) {
  const std::string start = Syn(1) + Data(1, "first call");
  const std::string false_start = Syn(1) + Frame(7, 0, 0);  // a SYN followed by no frame
  // A Data SYN on stream 1 announcing a body that never comes.
  const std::string long_false = Frame(0, 1, 1, std::string(65536, 'x')).substr(0, 12);
  const struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool hang_up;
    size_t dropped;  // before the start
    std::string passed;
    std::vector<uint64_t> search;
    End end;
  } cases[] = {
      {"a start after bytes of no frame", {"broken" + start}, false, 6, start, {6}, End::kNone},
      {"a start after a false one", {"xy" + false_start + start}, false, 2 + 24, start, {26}, End::kNone},
      {"a start split across reads", {"broken" + start.substr(0, 14), start.substr(14)}, false, 6, start, {6},
       End::kNone},
      {"a start whose header comes byte by byte", {"ab", Syn(1).substr(0, 5), Syn(1).substr(5), Data(1, "x")}, false,
       2, Syn(1) + Data(1, "x"), {2}, End::kNone},
      {"a start after a false one announcing a long body", {"ab" + long_false + start}, false, 14, start, {14},
       End::kNone},
      {"the same across reads", {"ab" + long_false, start.substr(0, 20), start.substr(20)}, false, 14, start, {14},
       End::kNone},
      {"a start inside what comes later", {std::string(5000, 'z'), "q" + start}, false, 5001, start, {5001},
       End::kNone},
      {"a start, then yet another host's", {"ab" + start + start}, false, 2, start, {2}, End::kNewHost},
      {"no start before the hang-up", {"broken", Data(1, "x")}, true, 6 + 13, "", {19}, End::kHangUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialInput in(true);
    Outcome o = Drive(in, c.reads, c.hang_up);
    EXPECT_EQ(o.dropped, c.dropped);
    EXPECT_EQ(o.passed, c.passed);
    EXPECT_EQ(o.search, c.search);
    EXPECT_EQ(o.end, c.end);
    EXPECT_FALSE(in.searching());
  }
}

// Host A dies while writing its last frame, after any byte of it, and host
// B's bytes follow on the same stream with no hang-up seen; B then waits
// for answers. A's whole frames reach A's session. B's first bytes may
// become part of A's frame: A's stream then goes on (B's start cannot be
// told from A's data), or ends at an invalid frame after it. Then the next
// session searches A's last Data frame (where B's first frames may have
// gone) and what follows, and gets exactly B's bytes: it never passes a
// stream that starts inside a frame.
TEST(SerialInputTest, AHostThatDiesInsideAFrame) {
  const std::string settings("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15);
  const std::string host_a = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Data(1, settings);
  const std::string host_b = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Data(1, settings) +
                             Frame(1, 0, 1, "") + Data(1, std::string("\0\0\x04\x08\0\0\0\0\0\0\x0f\0\x01", 13));
  for (size_t body : {size_t{20}, size_t{4000}}) {  // B's bytes fill A's last frame, or not
    const std::string last = Data(1, std::string(body, 'r'));
    for (size_t k = 0; k < last.size(); k++) {
      for (int feed = 0; feed < 3; feed++) {
        SCOPED_TRACE(testing::Message() << "body " << body << ", A cut after " << k << ", feed " << feed);
        const std::string a = host_a + last.substr(0, k);
        std::vector<std::string> reads;
        if (feed == 0) reads = {a, host_b};
        if (feed == 1) reads = {a + host_b};
        if (feed == 2) {
          reads = {a};
          for (char ch : host_b) reads.emplace_back(1, ch);
        }
        SerialInput in;
        Outcome o = Drive(in, reads);
        EXPECT_EQ(o.passed.substr(0, host_a.size()), host_a) << "A's whole frames reach its session";
        if (k == 0) {  // between frames: B's SYN on stream 1 starts over
          EXPECT_EQ(o.end, End::kNewHost);
          EXPECT_EQ(o.rest, host_b);
          continue;
        }
        EXPECT_NE(o.end, End::kNewHost);
        if (o.end == End::kNone) continue;
        ASSERT_EQ(o.end, End::kBroken);
        const std::string carried = in.TakeSwallowed() + o.rest;
        SerialInput next(true);
        Outcome n = Drive(next, {carried}, true);
        EXPECT_EQ(n.passed, host_b);
        EXPECT_EQ(n.passed.size() + n.dropped, carried.size());
      }
    }
  }
}

// Host A leaves inside a Data body, the hang-up unseen; host B's first
// frames fill the rest of that body (A's session is given them), and the
// header read after it, in the middle of B's bytes, is invalid. The next
// session searches that frame from its header on: it starts at B's SYN on
// stream 1, and every byte of B's from there reaches it. The body is
// searched only after the invalid frame, and only the frame just before
// it.
TEST(SerialInputTest, TheNextHostsStartInsideTheBodyBeforeAnInvalidFrame) {
  const std::string host_a = Syn(1) + Data(1, "applied") + Syn(3) + Data(3, "other stream");
  const std::string host_b = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                             Data(1, std::string(2000, 'q')) + Syn(3) + Data(3, "second call");
  const struct Case {
    const char* name;
    size_t body;     // the length in the header of A's last Data frame
    size_t swallow;  // how many of B's bytes complete that body
  } cases[] = {
      {"B's SYN and part of its preface", 40, 30},
      {"part of B's SYN", 20, 5},
      {"B's whole preface frame, then inside its next body", 200, 60},
      {"a body of the largest size", 256 * 1024, 1000},
  };
  for (const Case& c : cases) {
    // A's last frame: a header for c.body bytes, and the part of the body
    // A sent before it left.
    const std::string header = Frame(0, 0, 1, std::string(c.body, 'a')).substr(0, 12);
    const std::string old_stream = host_a + header + std::string(c.body - c.swallow, 'a');
    for (const auto& feed : Feeds(old_stream + host_b)) {
      if (c.body > 1000 && feed[0].size() == 1) continue;  // byte by byte takes long for nothing new
      SCOPED_TRACE(std::string(c.name) + ", in reads of " + std::to_string(feed[0].size()));
      SerialInput in;
      Outcome o = Drive(in, feed);
      ASSERT_EQ(o.end, End::kBroken);
      EXPECT_EQ(o.passed, (old_stream + host_b).substr(0, old_stream.size() + c.swallow));
      const std::string swallowed = in.TakeSwallowed();
      EXPECT_EQ(swallowed, header + std::string(c.body - c.swallow, 'a') + host_b.substr(0, c.swallow));
      SerialInput next(true);
      Outcome n = Drive(next, {swallowed + o.rest}, true);
      EXPECT_EQ(n.passed, host_b);
      EXPECT_EQ(n.dropped, 12 + c.body - c.swallow);
      EXPECT_EQ(n.search, std::vector<uint64_t>{12 + c.body - c.swallow});
    }
  }
  // A sound header after a body: only the frame just before the invalid
  // one is searched again.
  SerialInput in;
  Outcome o = Drive(in, {Syn(1) + Data(1, "body") + Frame(1, 0, 1) + Frame(9, 0, 0)});
  ASSERT_EQ(o.end, End::kBroken);
  EXPECT_EQ(in.TakeSwallowed(), Frame(1, 0, 1));
}

// Crafted bytes of about 500 KB, fed in 64 KiB reads as the device gives
// them: a live host's bodies full of fake session starts (large frames, or
// small ones of many headers), and a broken stream searched that is full
// of false starts. Linear in the bytes fed:
// the times go to the test log (not asserted).
TEST(SerialInputTest, APassOverCraftedBytes) {
  std::string starts;
  while (starts.size() < 250'000) starts += Syn(1) + Data(1, "PRI * HTTP/2.0") + Syn(3);
  std::string live = Syn(1);
  for (int i = 0; i < 2; i++) live += Data(1, starts);
  std::string small = Syn(1);
  while (small.size() < 500'000) small += Data(1, Syn(1) + Data(1, "PRI")) + Frame(0, 4, 1);
  std::string broken;
  while (broken.size() < 500'000) broken += Syn(1) + Frame(7, 0, 0);
  const struct Case {
    const char* name;
    const std::string& bytes;
    bool search;
  } cases[] = {{"a live host's bodies full of session starts", live, false},
               {"a live host's small frames holding session starts", small, false},
               {"a broken stream full of false starts", broken, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < 5; run++) {  // the best of 5: the machine is shared
      SerialInput in(c.search);
      size_t done = 0, passed = 0;  // bytes passed or dropped; of which passed
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t got = 0; got < c.bytes.size();) {
        got = std::min(got + 64 * 1024, c.bytes.size());
        SerialInput::Step st = in.Feed(bytes + done, got - done);
        ASSERT_EQ(st.end, End::kNone);
        done += st.drop + st.pass;
        passed += st.pass;
      }
      best = std::min(best, std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(passed, c.search ? 0 : c.bytes.size());
      EXPECT_LT(c.bytes.size() - done, 12u);
    }
    std::cout << "[ timing ] " << c.name << ": " << c.bytes.size() << " bytes in "
              << std::chrono::duration<double, std::milli>(best).count() << " ms\n";
  }
}

}  // namespace
}  // namespace serialport

namespace serialport {
namespace {

// Where a whole session start runs to the end of a body's bytes.
TEST(FindWholeStartTest, OnlyAStartWhoseFramesRunExactlyToTheEnd) {
  const std::string start = Syn(1) + Data(1, "call");
  const struct Case {
    const char* name;
    std::string bytes;
    size_t at;  // npos: none
  } cases[] = {
      {"after body bytes", std::string(100, 'x') + start, 100},
      {"at the very start", start, 0},
      {"a SYN alone is not enough", std::string(50, 'x') + Syn(1), std::string::npos},
      {"frames that stop short of the end", std::string(10, 'x') + start + "zz", std::string::npos},
      {"a Data frame longer than the bytes", std::string(10, 'x') + Syn(1) + Data(1, "call").substr(0, 14),
       std::string::npos},
      {"a broken frame after the start", std::string(10, 'x') + Syn(1) + Frame(0, 0, 2, "even"), std::string::npos},
      {"two hosts: the first start", std::string(7, 'x') + start + start, 7},
      {"no start at all", std::string(300, '\0'), std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at =
        SerialInput::FindWholeStart(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(at, c.at == std::string::npos ? c.bytes.size() : c.at);
  }
}

// Linear: a body full of false starts (each a SYN whose frames break
// before the end) is judged in one pass. The time is printed, not judged.
TEST(FindWholeStartTest, ABodyFullOfFalseStartsIsOnePass) {
  std::string bytes;
  while (bytes.size() < 64 * 1024) bytes += Syn(1) + Data(1, "x");
  bytes += "!";  // nothing runs to the end
  const auto t0 = std::chrono::steady_clock::now();
  const size_t at = SerialInput::FindWholeStart(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(at, bytes.size());
  std::printf("FindWholeStart over %zu bytes of false starts: %lld us\n", bytes.size(),
              static_cast<long long>(us.count()));
}

}  // namespace
}  // namespace serialport
