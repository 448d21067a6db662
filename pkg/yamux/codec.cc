// The codec's send side and stream calls: frames queued for the owner to
// write, streams' windows and close time-outs.
#include "pkg/yamux/codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace yamux {

using base::Error;
using base::Result;
using base::Status;

namespace {
// Frames smaller than this share a chunk of the output queue (one iovec
// for many window updates and small answers); larger ones get a chunk of
// their own, allocated at their size.
constexpr size_t kShareChunk = 16 * 1024;
}  // namespace

namespace {
// Every stream starts with the initial window; a smaller maximum cannot be.
CodecOptions Checked(CodecOptions o) {
  o.max_stream_window = std::max(o.max_stream_window, kInitialStreamWindow);
  return o;
}
}  // namespace

Codec::Codec(Role role, const CodecOptions& options, CodecEvents& events)
    : role_(role), options_(Checked(options)), events_(events), next_id_(role == Role::kClient ? 1 : 2) {}

// ---- Output ----

void Codec::Queue(const Header& h, const uint8_t* body) {
  const size_t body_n = h.type == kTypeData ? h.length : 0;
  const size_t total = kHeaderSize + body_n;
  if (out_.empty() || out_.back().size() + total > kShareChunk) {
    out_.emplace_back();
    out_.back().reserve(std::max(total, size_t{512}));
  }
  std::string& chunk = out_.back();
  const size_t at = chunk.size();
  chunk.resize(at + total);
  auto* p = reinterpret_cast<uint8_t*>(chunk.data()) + at;
  EncodeHeader(h, p);
  if (body_n > 0) memcpy(p + kHeaderSize, body, body_n);
  out_bytes_ += total;
}

size_t Codec::Output(iovec* iov, size_t max) const {
  size_t k = 0, off = out_off_;
  for (auto it = out_.begin(); it != out_.end() && k < max; ++it, off = 0) {
    iov[k++] = iovec{const_cast<char*>(it->data()) + off, it->size() - off};
  }
  return k;
}

void Codec::Written(size_t n) {
  n = std::min(n, out_bytes_);
  out_bytes_ -= n;
  while (n > 0) {
    const size_t left = out_.front().size() - out_off_;
    if (n < left) {
      out_off_ += n;
      return;
    }
    n -= left;
    out_off_ = 0;
    out_.pop_front();
  }
}

// ---- Streams ----

Codec::Stream* Codec::Find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Codec::Remove(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second.in_backlog) backlog_--;
  if (it->second.state == State::kLocalClose) half_closed_.erase(it->second.half_closed_seq);
  streams_.erase(it);
}

void Codec::ResetByCodec(uint32_t id) {
  Remove(id);
  Queue(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
  events_.OnStreamReset(id);
}

// Any frame this side sends on a stream takes it out of the backlog; the
// first one on a stream the peer opened carries the ACK. A stream the peer
// closed while it waited gets none (it is no longer in SYNReceived), as
// with hashicorp's own server.
uint16_t Codec::SendFlags(Stream& s) {
  if (s.in_backlog) {
    s.in_backlog = false;
    backlog_--;
  }
  if (s.state != State::kSYNReceived) return 0;
  s.state = State::kEstablished;
  return kFlagACK;
}

// The credit to hand back: what the window may hold minus what is held and
// what the peer may still send. Without a flag to carry, only once it is
// half the window, so a reader of small pieces costs few updates.
void Codec::SendCredit(uint32_t id, Stream& s, uint16_t flags) {
  const uint32_t max = options_.max_stream_window;
  const uint64_t used = s.held + s.recv_credit;
  const uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  if (flags == 0 && delta < max / 2) return;
  s.recv_credit += delta;
  Queue(Header{kProtoVersion, kTypeWindowUpdate, flags, id, delta});
}

Status Codec::Accept(uint32_t id) {
  if (error_) return Error(kErrSessionShutdown);
  Stream* s = Find(id);
  if (!s) return Error(kErrStreamClosed);
  if (!s->in_backlog) return base::Ok();
  SendCredit(id, *s, SendFlags(*s));
  return base::Ok();
}

Result<uint32_t> Codec::Open() {
  if (error_) return Error(kErrSessionShutdown);
  if (remote_go_away_) return Error(kErrRemoteGoAway);
  if (next_id_ >= std::numeric_limits<uint32_t>::max() - 1) return Error(kErrStreamsExhausted);
  const uint32_t id = next_id_;
  next_id_ += 2;
  Stream s;
  s.state = State::kSYNSent;
  streams_.emplace(id, s);
  Queue(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, id, options_.max_stream_window - kInitialStreamWindow});
  return id;
}

// Data frames carry at most kMaxDataFrame bytes. The peer hands a frame's
// bytes to its stream only once the whole body is in (hashicorp's receiver
// copies the body before it looks at the next header), so with frames of a
// quarter window it delivers, and hands credit back, while the rest of the
// window is still on the way; and a frame written in part leaves at most
// that much in front of the next stream's frames.
Result<size_t> Codec::Write(uint32_t id, const uint8_t* data, size_t n) {
  if (error_) return Error(kErrSessionShutdown);
  Stream* s = Find(id);
  if (!s || s->state == State::kLocalClose || s->state == State::kClosed) return Error(kErrStreamClosed);
  size_t took = 0;
  while (took < n && s->send_window > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>({n - took, s->send_window, kMaxDataFrame}));
    s->send_window -= k;
    Queue(Header{kProtoVersion, kTypeData, SendFlags(*s), id, static_cast<uint32_t>(k)}, data + took);
    took += k;
  }
  return took;
}

void Codec::CloseWrite(uint32_t id, Clock::time_point now) {
  if (error_) return;
  Stream* s = Find(id);
  if (!s) return;
  switch (s->state) {
    case State::kSYNSent:
    case State::kSYNReceived:
    case State::kEstablished: {
      const auto flags = static_cast<uint16_t>(SendFlags(*s) | kFlagFIN);
      s->state = State::kLocalClose;
      s->half_closed_seq = next_half_closed_seq_++;
      s->close_deadline = options_.stream_close_timeout.count() > 0 ? now + options_.stream_close_timeout
                                                                     : Clock::time_point::max();
      half_closed_.emplace(s->half_closed_seq, id);
      Queue(Header{kProtoVersion, kTypeWindowUpdate, flags, id, 0});
      break;
    }
    case State::kRemoteClose:
      Queue(Header{kProtoVersion, kTypeWindowUpdate, static_cast<uint16_t>(SendFlags(*s) | kFlagFIN), id, 0});
      Remove(id);
      return;
    default:
      return;
  }
  while (half_closed_.size() > options_.max_half_closed) {
    const uint32_t oldest = half_closed_.begin()->second;
    Log("[WARN] yamux: too many half-closed streams, resetting stream: %u", oldest);
    ResetByCodec(oldest);
  }
}

void Codec::Reset(uint32_t id) {
  if (error_ || !Find(id)) return;
  Remove(id);
  Queue(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
}

void Codec::Consumed(uint32_t id, size_t n) {
  Stream* s = Find(id);
  if (!s) return;
  s->held -= std::min<uint64_t>(n, s->held);
  // A stream in the backlog gets its credit with the ACK; one whose peer
  // has finished sending needs none.
  if (error_ || s->in_backlog || s->state == State::kRemoteClose) return;
  SendCredit(id, *s, 0);
}

void Codec::GoAway(uint32_t code) {
  if (error_) return;
  local_go_away_ = true;
  Queue(Header{kProtoVersion, kTypeGoAway, 0, 0, code});
}

void Codec::Ping(uint32_t value) {
  if (error_) return;
  Queue(Header{kProtoVersion, kTypePing, kFlagSYN, 0, value});
}

// ---- Time ----

// Every stream waits the same time-out, so the oldest closed stream has
// the earliest deadline.
Codec::Clock::time_point Codec::NextDeadline() const {
  if (half_closed_.empty() || error_) return Clock::time_point::max();
  return streams_.at(half_closed_.begin()->second).close_deadline;
}

void Codec::OnTime(Clock::time_point now) {
  // Re-read each turn: the reset's event may close or reset other streams.
  while (!error_ && !half_closed_.empty()) {
    const uint32_t id = half_closed_.begin()->second;
    if (streams_.at(id).close_deadline > now) return;
    ResetByCodec(id);
  }
}

size_t Codec::MemoryBytes() const {
  // An unordered_map node: the pair, a next pointer and the cached hash;
  // a half-closed stream adds a map node of about 48 bytes.
  constexpr size_t kStreamNode = sizeof(std::pair<const uint32_t, Stream>) + 2 * sizeof(void*);
  size_t chunks = 0;
  for (const std::string& c : out_) chunks += c.capacity();
  return sizeof(*this) + chunks + streams_.size() * kStreamNode + streams_.bucket_count() * sizeof(void*) +
         half_closed_.size() * 48 + peer_ids_.MemoryBytes();
}

}  // namespace yamux
