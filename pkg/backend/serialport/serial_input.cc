// Where a host's stream ends on the serial port, and where the next begins.
#include "pkg/backend/serialport/serial_input.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace serialport {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeWindowUpdate = 1;
constexpr uint8_t kTypeGoAway = 3;
constexpr uint16_t kFlagSYN = 1;
constexpr uint16_t kKnownFlags = 0xF;  // SYN, ACK, FIN, RST
// The largest Data body a host sends: the stream window this side grants
// (MuxConfig), which a host never exceeds in one frame.
constexpr uint32_t kMaxBody = 256 * 1024;
// How many frames after a candidate start must be sound for the search to
// take it (fewer if the bytes in hand end first).
constexpr int kProbeFrames = 4;
// What stays allocated of the copy of the last frame between frames.
constexpr size_t kKeptCapacity = 4096;

struct Header {
  uint8_t version, type;
  uint16_t flags;
  uint32_t id, length;
};

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

Header Parse(const uint8_t* h) {
  return {h[0], h[1], static_cast<uint16_t>(h[2] << 8 | h[3]), Be32(h + 4), Be32(h + 8)};
}

// The first frame of every host's session: a SYN on stream 1, a Window
// Update or a Data frame with its first bytes.
bool IsSessionStart(const Header& h) {
  return h.version == 0 && (h.type == kTypeWindowUpdate || (h.type == kTypeData && h.length <= kMaxBody)) &&
         (h.flags & kFlagSYN) && !(h.flags & ~kKnownFlags) && h.id == 1;
}

enum class Fault { kNone, kVersion, kType, kFlags, kSessionFrameId, kStreamZero, kBody, kEvenId, kUsedSyn, kUnopened };

// What makes h a frame no host sends here, given the ids it opened. The
// host opens every stream (this side opens none), only odd ids, each once;
// it sends a stream's frames only after that stream's SYN, so a frame above
// every id opened is no stream's. A frame on a lower id that is not open
// (any more, or from before this session) is sound: the host may still
// close or reset a stream this side has forgotten. Before the first SYN no
// id is judged: the session may have started in the middle of a host's
// stream (after the device was reopened), and judges such frames itself.
template <typename Ids>
Fault Check(const Header& h, const Ids& ids) {
  if (h.version != 0) return Fault::kVersion;
  if (h.type > kTypeGoAway) return Fault::kType;
  if (h.flags & ~kKnownFlags) return Fault::kFlags;
  if (h.type != kTypeData && h.type != kTypeWindowUpdate) return h.id == 0 ? Fault::kNone : Fault::kSessionFrameId;
  if (h.id == 0) return Fault::kStreamZero;
  if (h.type == kTypeData && h.length > kMaxBody) return Fault::kBody;
  if (h.id % 2 == 0) return Fault::kEvenId;
  if (h.flags & kFlagSYN) return ids.Has(h.id) ? Fault::kUsedSyn : Fault::kNone;
  return ids.any() && h.id > ids.max() ? Fault::kUnopened : Fault::kNone;
}

std::string Describe(Fault f, const Header& h) {
  static const char* const kTypes[] = {"Data", "Window Update", "Ping", "Go Away"};
  const char* type = h.type <= kTypeGoAway ? kTypes[h.type] : "";
  char text[96];
  switch (f) {
    case Fault::kVersion: snprintf(text, sizeof text, "version %u", unsigned{h.version}); break;
    case Fault::kType: snprintf(text, sizeof text, "type %u", unsigned{h.type}); break;
    case Fault::kFlags: snprintf(text, sizeof text, "flags 0x%x", unsigned{h.flags}); break;
    case Fault::kSessionFrameId:
    case Fault::kStreamZero: snprintf(text, sizeof text, "%s on stream %u", type, h.id); break;
    case Fault::kBody:
      snprintf(text, sizeof text, "Data of %u bytes, beyond the %u-byte window", h.length, kMaxBody);
      break;
    case Fault::kEvenId:
      snprintf(text, sizeof text, "%s on even stream %u", (h.flags & kFlagSYN) ? "SYN" : type, h.id);
      break;
    case Fault::kUsedSyn: snprintf(text, sizeof text, "SYN on stream %u, opened before", h.id); break;
    case Fault::kUnopened: snprintf(text, sizeof text, "%s on stream %u, never opened", type, h.id); break;
    case Fault::kNone: text[0] = '\0'; break;
  }
  return text;
}

// The ids a probe of a few frames opened.
struct ProbeIds {
  uint32_t ids[kProbeFrames + 1];
  int n = 0;
  bool Has(uint32_t id) const { return std::find(ids, ids + n, id) != ids + n; }
  bool any() const { return n > 0; }
  uint32_t max() const { return n ? *std::max_element(ids, ids + n) : 0; }
};

enum class Probe { kSound, kFalse, kMore };

// Whether the frames from the session start at p on are sound as far as
// the bytes in hand show (up to kProbeFrames after it): a false start in a
// broken stream is mostly followed by bytes that are no frames. kMore: not
// one header after the start is in hand yet (a host sends its first Data
// right after the SYN, so this waits at most for the rest of a read).
Probe ProbeStart(const uint8_t* p, size_t n) {
  ProbeIds ids;
  size_t i = 0;
  for (int f = 0; f <= kProbeFrames; f++) {
    if (n - i < kHeaderSize) return f < 2 ? Probe::kMore : Probe::kSound;
    const Header h = Parse(p + i);
    const Fault fault = Check(h, ids);
    if (fault == Fault::kUsedSyn && IsSessionStart(h)) return Probe::kSound;  // yet another host starts
    if (fault != Fault::kNone) return Probe::kFalse;
    if (h.flags & kFlagSYN) ids.ids[ids.n++] = h.id;
    i += kHeaderSize;
    if (h.type == kTypeData) {
      if (n - i < h.length) return f < 1 ? Probe::kMore : Probe::kSound;
      i += h.length;
    }
  }
  return Probe::kSound;
}

}  // namespace

bool OpenedIds::Has(uint32_t id) const {
  const uint64_t w = id / 128;
  if (!any_ || w > hi_) return false;
  if (w < lo_) return true;  // too far back to be told apart
  return bits_[w % kWords] >> (id / 2 % 64) & 1;
}

void OpenedIds::Add(uint32_t id) {
  const uint64_t w = id / 128;
  if (!any_) {
    bits_.assign(kWords, 0);
    lo_ = hi_ = w;
    any_ = true;
  } else if (w > hi_) {
    // Clear the words the ring moves onto (at most all of them).
    for (uint64_t x = std::max(hi_ + 1, w >= kWords ? w - kWords + 1 : 0); x <= w; x++) bits_[x % kWords] = 0;
    hi_ = w;
    lo_ = std::max(lo_, w >= kWords ? w - kWords + 1 : 0);
  } else if (w < lo_) {
    return;  // counts as opened already
  }
  bits_[w % kWords] |= uint64_t{1} << (id / 2 % 64);
  max_ = std::max(max_, id);
}

size_t SerialInput::FindStart(const uint8_t* buf, size_t n, size_t* keep) {
  // A candidate whose frames are not all in hand yet (kMore) is kept, and
  // the scan goes on: a sound start after it is taken (a false start may
  // announce a long body that no byte will complete). The next call probes
  // the first such candidate again (at 0, once the bytes before it are
  // dropped) and scans on from the second one, or from where this scan
  // ended: each byte is scanned about once.
  *keep = n > kHeaderSize - 1 ? n - (kHeaderSize - 1) : 0;
  size_t first = n, second = n;  // candidates that wanted more bytes
  const size_t from = std::min(resume_, n);
  for (size_t i = 0; i + kHeaderSize <= n; i = i == 0 && from > 0 ? from : i + 1) {
    // Cheap filter first: version 0, the SYN flag, stream 1.
    if (buf[i] != 0 || !(buf[i + 3] & kFlagSYN) || buf[i + 7] != 1 || !IsSessionStart(Parse(buf + i))) continue;
    switch (ProbeStart(buf + i, n - i)) {
      case Probe::kSound: resume_ = 0; return i;
      case Probe::kMore:
        if (first == n) {
          first = i;
        } else if (second == n) {
          second = i;
        }
        break;
      case Probe::kFalse: break;
    }
  }
  if (first < n) *keep = first;
  resume_ = (second < n ? second : *keep) - *keep;
  return n;
}

SerialInput::Step SerialInput::Feed(const uint8_t* buf, size_t n) {
  Step st;
  if (ended_) return st;
  if (searching_) {
    size_t keep = 0;
    const size_t at = FindStart(buf, n, &keep);
    st.drop = at == n ? keep : at;  // not found: the rest may still hold a start
    dropped_ += st.drop;
    if (at == n) return st;
    searching_ = false;
    st.search_ended = true;
    st.dropped = dropped_;
  }
  st.pass = Follow(buf + st.drop, n - st.drop, &st.end);
  return st;
}

size_t SerialInput::Follow(const uint8_t* buf, size_t n, End* end) {
  size_t i = 0;
  while (i < n) {
    if (body_left_ > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, n - i));
      last_frame_.append(reinterpret_cast<const char*>(buf + i), k);
      i += k;
      body_left_ -= k;
      body_passed_ += k;
      continue;
    }
    if (n - i < kHeaderSize) break;  // the rest of this header comes later
    const Header h = Parse(buf + i);
    const Fault fault = Check(h, ids_);
    if (fault != Fault::kNone) {
      ended_ = true;
      if (fault == Fault::kUsedSyn && IsSessionStart(h)) {
        std::string().swap(last_frame_);
        *end = End::kNewHost;
        return i;
      }
      fault_ = Describe(fault, h);
      if (frames_ > 0) {
        *end = End::kBroken;
        return i;
      }
      std::string().swap(last_frame_);
      *end = End::kFailed;  // a new host's first bytes: its session fails on them
      return i + kHeaderSize;
    }
    if ((h.flags & kFlagSYN) && (h.type == kTypeData || h.type == kTypeWindowUpdate)) ids_.Add(h.id);
    frames_++;
    KeepFrame(buf + i);
    i += kHeaderSize;
    if (h.type == kTypeData) {
      body_left_ = h.length;
      body_passed_ = 0;
    }
  }
  return i;
}

namespace {
// Ids of nothing: frames judged on their own.
struct NoIds {
  bool Has(uint32_t) const { return false; }
  bool any() const { return false; }
  uint32_t max() const { return 0; }
};
}  // namespace

size_t SerialInput::FindWholeStart(const uint8_t* buf, size_t n) {
  // whole[i]: how many sound frames run from i exactly to n, or kBroken.
  // Each position is judged once, so the search is linear.
  constexpr int32_t kUnknown = -1, kBroken = -2;
  std::vector<int32_t> whole(n + 1, kUnknown);
  whole[n] = 0;
  std::vector<size_t> chain;
  auto frames_to_end = [&](size_t start) {
    chain.clear();
    size_t i = start;
    int32_t r;
    for (;;) {
      if (whole[i] != kUnknown) {
        r = whole[i];
        break;
      }
      chain.push_back(i);
      const Header h = n - i < kHeaderSize ? Header{} : Parse(buf + i);
      const size_t next = i + kHeaderSize + (h.type == kTypeData ? h.length : 0);
      if (n - i < kHeaderSize || Check(h, NoIds{}) != Fault::kNone || next > n) {
        r = kBroken;
        break;
      }
      i = next;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (r != kBroken) r++;
      whole[*it] = r;
    }
    return whole[start];
  };
  for (size_t i = 0; i + kHeaderSize <= n; i++) {
    if (buf[i] != 0 || !(buf[i + 3] & kFlagSYN) || buf[i + 7] != 1 || !IsSessionStart(Parse(buf + i))) continue;
    if (frames_to_end(i) >= 2) return i;
  }
  return n;
}

void SerialInput::KeepFrame(const uint8_t* header) {
  // The frame before is sound: the next host did not start inside it, or
  // this header would not be. A large buffer is given back between frames.
  if (last_frame_.capacity() > kKeptCapacity) {
    std::string().swap(last_frame_);
  } else {
    last_frame_.clear();
  }
  last_frame_.append(reinterpret_cast<const char*>(header), kHeaderSize);
}

SerialInput::Step SerialInput::HangUp(size_t n) {
  Step st;
  if (ended_) return st;
  ended_ = true;
  std::string().swap(last_frame_);
  st.end = End::kHangUp;
  if (searching_) {
    searching_ = false;
    st.drop = n;
    dropped_ += n;
    st.search_ended = true;
    st.dropped = dropped_;
  } else {
    st.pass = n;
  }
  return st;
}

}  // namespace serialport
