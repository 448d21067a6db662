// The serial port's input side: which bytes read from the port go to the
// running yamux session, where its host's stream ends, and where the next
// host's begins.
//
// The port is one byte stream for every host connection, and the guest
// sees a hang-up only if it samples the port while the host is away. So a
// new host's bytes may follow the old host's with no sign between them.
// SerialInput follows the host's frames (12-byte headers; Data bodies are
// skipped by their length and never looked inside) and ends a session's
// stream only where its host's stream cannot go on:
//   - the port's hang-up (HangUp);
//   - a SYN on an id this session used already: a host never opens an id
//     twice. On stream 1 it is the next host's first frame (its ids start
//     over), and the next session starts there (kNewHost); on any other id
//     it counts as an invalid frame;
//   - an invalid frame, one no host sends there (Fault below): the host
//     left inside a frame and the next host's bytes completed it, or the
//     host is broken. The next session drops bytes until the first frame
//     of a host's session (kBroken; SerialInput(true)). The next host's
//     first frames may have gone into the frame before the invalid one
//     (the old host left inside it, and they completed it): that frame,
//     header and body (TakeSwallowed), is searched first. Only then is a
//     body looked inside.
// Never a pattern inside a Data body, and never a pause: a live host whose
// SYNs come in any order, who goes quiet anywhere, or whose bodies hold
// anything, is never cut. The price: a host that left inside a frame
// without the guest seeing the hang-up, followed by one whose bytes do not
// complete that frame, is not told apart until a hang-up or an invalid
// frame.
//
// A session that starts fresh (the first, or after a hang-up) is a new
// host's: if its very first frame is invalid (garbage, HTTP/2 spoken
// without yamux), that frame is passed on so the session fails with its
// own protocol error, and then the input fails (kFailed); nothing is
// searched or dropped.
//
// No threads, no I/O, no clock; one object per session. Time is linear in
// the bytes fed: a call scans only the bytes fed after those it already
// passed or dropped, except at most 11 bytes of a header not complete yet.
// Memory: a copy of the frame being passed (its header and at most a
// 256 KiB body), kept until the header after it proves sound; between
// frames at most 4 KiB of that buffer stays allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace serialport {

// The odd stream ids a host opened in one session. Ids more than 131,072
// below the highest one opened count as opened: a host opens its ids in
// rising order (out of order only between streams opened at about the same
// time), so it never opens one that far back. Fixed memory (8 KiB once an
// id is opened).
class OpenedIds {
 public:
  bool Has(uint32_t id) const;
  void Add(uint32_t id);
  bool any() const { return any_; }
  uint32_t max() const { return max_; }

 private:
  static constexpr size_t kWords = 1024;  // bits for 65,536 odd ids, a ring
  std::vector<uint64_t> bits_;
  uint64_t lo_ = 0, hi_ = 0;  // words covered: ids (2 * 64 * w + 1) for w in [lo_, hi_]
  bool any_ = false;
  uint32_t max_ = 0;
};

class SerialInput {
 public:
  enum class End {
    kNone,
    kNewHost,  // a SYN on stream 1, used already: the next host's first frame starts the rest
    kBroken,   // an invalid frame (fault()) starts the rest; the next session searches
    kHangUp,   // the port's hang-up
    kFailed,   // the session's first frame was invalid (fault()), and was passed: fail from here
  };
  struct Step {
    size_t drop = 0;  // leading bytes of those fed that belong to nobody
    size_t pass = 0;  // then how many go to the session
    // The session's stream ends after those: with kNewHost or kBroken, the
    // rest of the bytes fed, and all read after them, are the next
    // session's. Later calls pass nothing.
    End end = End::kNone;
    // A search for a host's first frame ended in this step (found, or the
    // hang-up): how many bytes it dropped in all.
    bool search_ended = false;
    uint64_t dropped = 0;
  };

  // search: the bytes to come follow a kBroken end; those before the first
  // frame of a host's session (a SYN on stream 1) are dropped.
  explicit SerialInput(bool search = false) : searching_(search) {}

  // buf[0, n): the bytes fed earlier and neither dropped nor passed, then
  // those read since. Passed bytes stop before a header not complete yet.
  Step Feed(const uint8_t* buf, size_t n);
  // The port reported a hang-up after the n bytes fed and neither dropped
  // nor passed: they are passed (a header cut short: the session sees it,
  // then the end), or dropped while searching. The stream ends.
  Step HangUp(size_t n);

  bool searching() const { return searching_; }
  // The bytes passed last end inside a Data body: how many of that body's
  // bytes were passed; 0 when no body is in progress.
  uint64_t body_passed() const { return body_left_ > 0 ? body_passed_ : 0; }
  // Where in buf[0, n) a host's session starts (a SYN on stream 1) whose
  // frames, two at least, are sound and end exactly at n; n when there is
  // none. Linear in n.
  static size_t FindWholeStart(const uint8_t* buf, size_t n);
  uint64_t dropped() const { return dropped_; }
  // What was wrong with the frame that ended the stream (kBroken, kFailed):
  // e.g. "version 80", "Data on stream 0", "SYN on stream 3, opened before".
  const std::string& fault() const { return fault_; }
  // After kBroken: the frame the invalid one followed, its header and
  // body ("" when the session had none). These bytes were passed to the
  // session, but the next host's first frame may start inside them: the
  // next session searches them first, then the rest.
  std::string TakeSwallowed() { return std::move(last_frame_); }

 private:
  // Where in buf[0, n) the first frame of a host's session starts, or n;
  // then *keep: where one may still start once more bytes came.
  size_t FindStart(const uint8_t* buf, size_t n, size_t* keep);
  // Follows the host's frames in buf[0, n): how many bytes may be passed;
  // *end is set where the stream ends.
  size_t Follow(const uint8_t* buf, size_t n, End* end);
  // A sound header at header was passed: the frame before it is no longer
  // kept; this one is (a Data frame's body as it is passed).
  void KeepFrame(const uint8_t* header);

  bool searching_;
  size_t resume_ = 0;  // the search scans on from here (after the bytes at 0)
  bool ended_ = false;
  uint64_t dropped_ = 0;
  uint64_t body_left_ = 0;  // bytes of the current Data body still to pass
  uint64_t body_passed_ = 0;  // bytes of the current Data body passed
  uint64_t frames_ = 0;     // frames passed
  // The last frame passed, its header and the body bytes passed so far
  // (see TakeSwallowed).
  std::string last_frame_;
  OpenedIds ids_;
  std::string fault_;
};

}  // namespace serialport
