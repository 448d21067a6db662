// Telling the bytes of a new host connection from those of the old one.
#include <algorithm>

#include "pkg/backend/serialport/serialport.h"

namespace serialport {

namespace {
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeWindowUpdate = 1;
constexpr uint8_t kTypeGoAway = 3;
constexpr uint16_t kFlagSYN = 1;
constexpr uint16_t kKnownFlags = 0xF;  // SYN, ACK, FIN, RST
// The largest Data body a host may send: the stream window the session
// grants (MuxConfig), which a host never exceeds in one frame.
constexpr uint32_t kMaxBody = 256 * 1024;
// The host's last frames whose bytes are kept for a search: enough for a
// new host's first batch of frames (its SYN, the HTTP/2 preface and
// settings, a call), and at most this many bytes unless one frame is more.
constexpr size_t kKeptFrames = 16;
constexpr size_t kKeptBytes = 2 * kMaxBody;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

struct Header {
  uint8_t version, type;
  uint16_t flags;
  uint32_t id, length;
};

Header Parse(const uint8_t* h) {
  return {h[0], h[1], static_cast<uint16_t>(h[2] << 8 | h[3]), Be32(h + 4), Be32(h + 8)};
}

// What every new host sends first: a SYN on stream 1 (a Window Update, or
// a Data frame with its first bytes).
bool IsSessionStart(const Header& h) {
  return h.version == 0 && (h.type == kTypeWindowUpdate || (h.type == kTypeData && h.length <= kMaxBody)) &&
         (h.flags & kFlagSYN) && !(h.flags & ~kKnownFlags) && h.id == 1;
}

struct Trial {
  bool broken = false;  // a frame is not one a host can send there
  bool whole = true;    // it ends at a frame boundary (else inside a frame)
  size_t frames = 0;    // whole frames
};

// How a host's byte stream that starts at p parses.
Trial TryParse(const uint8_t* p, size_t len) {
  HostIds ids;
  Trial t;
  size_t i = 0;
  while (i < len) {
    if (len - i < kHeaderSize) {
      t.whole = false;
      break;
    }
    Header h = Parse(p + i);
    HeaderVerdict v = CheckHeader(p + i, ids);
    if (v == HeaderVerdict::kNewHost) break;  // yet another host: this one's bytes end here
    if (v == HeaderVerdict::kInvalid) {
      t.broken = true;
      break;
    }
    i += kHeaderSize;
    if (h.type == kTypeData) {
      if (len - i < h.length) {
        t.whole = false;
        break;
      }
      i += h.length;
    }
    t.frames++;
  }
  return t;
}

// Where in p[0, len) the next host's session starts: of the session
// starts whose stream parses on to the end of p (to a frame boundary if
// whole), the one with the most whole frames, the first of equals; at
// least min_frames whole frames (a false start is mostly one Data frame
// whose length swallows the rest). npos if there is none. open, if given:
// where the first start lies that more bytes may still make one (npos if
// none).
size_t FindSessionStart(const uint8_t* p, size_t len, bool whole, size_t min_frames, size_t* open = nullptr) {
  size_t best = std::string::npos, most = min_frames - 1;
  if (open) *open = std::string::npos;
  for (size_t i = 0; i + kHeaderSize <= len; i++) {
    if (p[i] != 0 || p[i + 7] != 1 || !IsSessionStart(Parse(p + i))) continue;
    Trial t = TryParse(p + i, len - i);
    if (open && !t.broken && *open == std::string::npos) *open = i;
    if (t.broken || (whole && !t.whole) || t.frames <= most) continue;
    best = i;
    most = t.frames;
  }
  return best;
}
}  // namespace

HeaderVerdict CheckHeader(const uint8_t* bytes, HostIds& ids) {
  const Header h = Parse(bytes);
  if (h.version != 0 || h.type > kTypeGoAway || (h.flags & ~kKnownFlags)) return HeaderVerdict::kInvalid;
  if (h.type != kTypeData && h.type != kTypeWindowUpdate) {
    return h.id == 0 ? HeaderVerdict::kOk : HeaderVerdict::kInvalid;  // Ping, Go Away: the session's own
  }
  if (h.id == 0 || (h.type == kTypeData && h.length > kMaxBody)) return HeaderVerdict::kInvalid;
  const bool known = ids.opened && h.id <= ids.max;
  if (h.flags & kFlagSYN) {
    // A host's ids only grow; the next host starts over at 1.
    if (IsSessionStart(h) && known) return HeaderVerdict::kNewHost;
    if (known || h.id % 2 == 0) return HeaderVerdict::kInvalid;  // the host opens odd ids
    ids.opened = true;
    ids.max = h.id;
    return HeaderVerdict::kOk;
  }
  // The host opens every stream (the guest opens none); before its first
  // SYN, though, the session judges such frames itself.
  return known || !ids.opened ? HeaderVerdict::kOk : HeaderVerdict::kInvalid;
}

void Carry::Put(std::string_view bytes, bool search) {
  base::MutexLock l(mu_);
  bytes_.append(bytes);
  search_ = search_ || search;
}

std::string Carry::Take(bool* search) {
  base::MutexLock l(mu_);
  std::string out;
  out.swap(bytes_);
  if (search) *search = search_;
  search_ = false;
  return out;
}

void Carry::PutDevice(base::Fd fd) {
  base::MutexLock l(mu_);
  device_ = std::move(fd);
}

base::Fd Carry::TakeDevice() {
  base::MutexLock l(mu_);
  return std::move(device_);
}

size_t Carry::Size() {
  base::MutexLock l(mu_);
  return bytes_.size();
}

void HostFrames::Keep(const uint8_t* p, size_t k) {
  kept_.append(reinterpret_cast<const char*>(p), k);
  passed_any_ = true;
}

void HostFrames::KeepHeader(const uint8_t* p) {
  starts_.push_back(kept_.size());
  while (starts_.size() > kKeptFrames || (starts_.size() > 1 && kept_.size() > kKeptBytes)) {
    const size_t drop = starts_[1];
    kept_.erase(0, drop);
    starts_.erase(starts_.begin());
    for (size_t& s : starts_) s -= drop;
  }
  Keep(p, kHeaderSize);
}

void HostFrames::CutAt(std::string next) {
  cut_ = true;
  next_ = std::move(next);
  kept_.clear();
  starts_.clear();
}

HostFrames::Step HostFrames::Scan(const uint8_t* buf, size_t n) {
  Step st;
  if (cut_) return st;
  if (searching_) {
    // Nothing was passed yet and the first bytes were no frame: they are
    // the rest of a broken stream. The session starts at the next host's
    // first frame; the bytes before it are nobody's.
    size_t open = 0;
    size_t at = FindSessionStart(buf, n, false, 1, &open);
    if (at == std::string::npos) {
      // Dropped: what cannot begin a start any more (one may begin in
      // the last 11 bytes, or at a start still short of a whole frame).
      st.skip = std::min(open, n > kHeaderSize ? n - (kHeaderSize - 1) : 0);
      return st;
    }
    searching_ = false;
    st.skip = at;
    buf += at;
    n -= at;
  }
  size_t i = 0;
  while (i < n) {
    if (body_left_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, n - i));
      Keep(buf + i, k);
      i += k;
      body_left_ -= k;
      continue;
    }
    if (n - i < kHeaderSize) break;  // the rest of this header comes later
    const uint8_t* h = buf + i;
    HeaderVerdict v = CheckHeader(h, ids_);
    if (v == HeaderVerdict::kNewHost) {
      // A frame boundary where the next host begins: its bytes start here.
      CutAt(std::string(reinterpret_cast<const char*>(h), n - i));
      st.cut = true;
      break;
    }
    if (v == HeaderVerdict::kInvalid) {
      if (!passed_any_) {
        // The very first bytes are no frame.
        searching_ = true;
        Step rest = Scan(h + 1, n - i - 1);
        st.skip += 1 + rest.skip;
        st.pass = rest.pass;
        st.cut = rest.cut;
        return st;
      }
      // These bytes cannot be the old host's: it left and the next host's
      // bytes completed its last frame (a host that dies while writing
      // leaves one unfinished). The search for where the next host begins
      // is safe here because the stream is already broken at this point:
      // nothing after it can be passed to the old session anyway. It
      // looks from inside the oldest kept frame on; a start is taken only
      // if all the bytes after it parse as frames.
      std::string tail = kept_.substr(starts_.empty() ? 0 : starts_.front() + 1);
      tail.append(reinterpret_cast<const char*>(h), n - i);
      size_t at = FindSessionStart(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), false, 1);
      // Not found yet: the next session searches on.
      next_search_ = at == std::string::npos;
      CutAt(next_search_ ? std::move(tail) : tail.substr(at));
      st.cut = true;
      break;
    }
    KeepHeader(h);
    i += kHeaderSize;
    if (h[1] == kTypeData) body_left_ = Be32(h + 8);
  }
  st.pass = i;
  return st;
}

bool HostFrames::Watching() const { return !cut_ && !searching_ && !starts_.empty(); }

bool HostFrames::Stalled(const uint8_t* buf, size_t n) {
  if (!Watching()) return false;
  // The host went quiet. A host that died while writing leaves its last
  // frame unfinished, and the next host's first bytes then fill it in
  // (and maybe a few frames read from inside them, or exactly the frames
  // after its first) while that host waits for answers. The search is
  // safe because what it takes for the next host must be a whole session
  // from its start: a SYN on stream 1 after the oldest kept header, after
  // which every byte in hand parses as that host's frames (two at least:
  // a new host opens its stream and writes to it at once) up to a frame
  // boundary, where it waits. A live host's bodies are its own data
  // (HTTP/2 frames), which do not parse so, and its own first SYN is
  // either no longer kept or that oldest header.
  std::string tail = kept_.substr(starts_.front() + 1);
  tail.append(reinterpret_cast<const char*>(buf), n);
  size_t at = FindSessionStart(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), true, 2);
  if (at == std::string::npos) return false;
  CutAt(tail.substr(at));
  return true;
}

std::string HostFrames::TakeNext(bool* search) {
  std::string out;
  out.swap(next_);
  if (search) *search = next_search_;
  return out;
}

}  // namespace serialport
