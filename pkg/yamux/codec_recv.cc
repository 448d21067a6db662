// The codec's receive side: frames parsed from the fed bytes and applied.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pkg/yamux/codec.h"

namespace yamux {

using base::Error;
using base::Status;

Status Codec::Feed(const uint8_t* data, size_t n) {
  taken_ = 0;
  if (error_) return *error_;
  Status st = base::Ok();
  while (n > 0 && st.ok()) {
    if (in_body_) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, n));
      if (deliver_) DeliverBody(data, k);
      data += k;
      n -= k;
      taken_ += k;
      body_left_ -= k;
      if (body_left_ == 0) st = EndOfFrame();
      continue;
    }
    size_t k = std::min(kHeaderSize - head_have_, n);
    memcpy(head_ + head_have_, data, k);
    head_have_ += k;
    data += k;
    n -= k;
    taken_ += k;
    if (head_have_ < kHeaderSize) break;
    head_have_ = 0;
    st = OnHeader(DecodeHeader(head_));
  }
  return st;
}

Error Codec::AtEndOfInput() const {
  return Error(head_have_ == 0 && !in_body_ ? kErrEOF : kErrUnexpectedEOF);
}

Status Codec::OnHeader(const Header& h) {
  frame_ = h;
  if (h.version != kProtoVersion) {
    Log("[ERR] yamux: Invalid protocol version: %u", unsigned{h.version});
    return ProtocolError(Error(kErrInvalidVersion));
  }
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate: return OnStreamFrame(h);
    case kTypePing: return OnPing(h);
    case kTypeGoAway: return OnPeerGoAway(h);
    default: return ProtocolError(Error(kErrInvalidMsgType));
  }
}

Status Codec::OnStreamFrame(const Header& h) {
  if (h.flags & kFlagSYN) BASE_RETURN_IF_ERROR(IncomingStream(h.stream_id));
  Stream* s = Find(h.stream_id);
  const bool data = h.type == kTypeData;
  if (!s) {
    // Most likely a stream reset or closed already: the body is skipped,
    // which keeps the following frames in step.
    if (data && h.length > 0) {
      Log("[WARN] yamux: Discarding data for stream: %u", h.stream_id);
    } else {
      Log("[WARN] yamux: frame for missing stream: %s", HeaderText(h).c_str());
    }
    if (!data || h.length == 0) return base::Ok();
    in_body_ = true;
    deliver_ = false;
    body_left_ = h.length;
    return base::Ok();
  }
  if (!data) {
    const bool was_blocked = s->send_window == 0;
    s->send_window += h.length;
    BASE_RETURN_IF_ERROR(ApplyFlags(h.stream_id, h.flags));
    s = Find(h.stream_id);  // the flags' events may have removed it
    if (s && was_blocked && s->send_window > 0 && s->state != State::kLocalClose && s->state != State::kClosed) {
      events_.OnStreamWritable(h.stream_id);
    }
    return base::Ok();
  }
  if (h.length > s->recv_credit) {
    Log("[ERR] yamux: receive window exceeded (stream: %u, remain: %u, recv: %u)", h.stream_id, s->recv_credit,
        h.length);
    return ProtocolError(Error(kErrRecvWindowExceeded));
  }
  // The bytes hold the window from here on, also those still on the way:
  // credit handed back meanwhile counts them as taken.
  s->recv_credit -= h.length;
  s->held += h.length;
  if (h.length == 0) return ApplyFlags(h.stream_id, h.flags);
  in_body_ = true;
  deliver_ = true;
  body_left_ = h.length;
  return base::Ok();
}

// The SYN of a new stream, checked before the rest of its frame.
Status Codec::IncomingStream(uint32_t id) {
  const bool odd = id % 2 == 1;
  if (id == 0 || odd != (role_ == Role::kServer)) {
    Log("[ERR] yamux: invalid stream id %u for a new stream", id);
    return ProtocolError(Error(kErrInvalidStreamId));
  }
  if (!peer_ids_.Insert(id)) {
    Log("[ERR] yamux: duplicate stream declared");
    return ProtocolError(Error(kErrDuplicateStream));
  }
  if (local_go_away_) {
    Queue(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
    return base::Ok();
  }
  if (backlog_ >= options_.accept_backlog) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    Queue(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
    return base::Ok();
  }
  Stream s;
  s.state = State::kSYNReceived;
  s.in_backlog = true;
  streams_.emplace(id, s);
  backlog_++;
  events_.OnStreamOpened(id);
  return base::Ok();
}

void Codec::DeliverBody(const uint8_t* p, size_t n) {
  // The owner may have reset the stream from within an earlier piece: the
  // rest of the body goes nowhere then.
  if (!Find(frame_.stream_id)) {
    deliver_ = false;
    return;
  }
  events_.OnStreamData(frame_.stream_id, p, n);
}

// A Data frame's flags apply after its body, so the owner sees a FIN (or
// reset) after the bytes that came with it.
Status Codec::EndOfFrame() {
  in_body_ = false;
  if (!deliver_) return base::Ok();
  deliver_ = false;
  if (!Find(frame_.stream_id)) return base::Ok();
  return ApplyFlags(frame_.stream_id, frame_.flags);
}

Status Codec::ApplyFlags(uint32_t id, uint16_t flags) {
  Stream* s = Find(id);
  if (flags & kFlagACK) {
    if (s->state == State::kSYNSent) {
      s->state = State::kEstablished;
    } else {
      Log("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
    }
  }
  if (flags & kFlagRST) {
    Remove(id);
    events_.OnStreamReset(id);
    return base::Ok();
  }
  if (!(flags & kFlagFIN)) return base::Ok();
  switch (s->state) {
    case State::kSYNSent:
    case State::kSYNReceived:
    case State::kEstablished:
      s->state = State::kRemoteClose;
      break;
    case State::kLocalClose:
      Remove(id);
      break;
    default:
      Log("[ERR] yamux: unexpected FIN flag in state %d", static_cast<int>(s->state));
      return ProtocolError(Error(kErrUnexpectedFlag));
  }
  events_.OnStreamFin(id);
  return base::Ok();
}

Status Codec::OnPing(const Header& h) {
  if (h.flags & kFlagSYN) {
    Queue(Header{kProtoVersion, kTypePing, kFlagACK, 0, h.length});
  } else {
    events_.OnPingReply(h.length);
  }
  return base::Ok();
}

Status Codec::OnPeerGoAway(const Header& h) {
  events_.OnGoAway(h.length);
  switch (h.length) {
    case kGoAwayNormal:
      remote_go_away_ = true;
      return base::Ok();
    case kGoAwayProtoErr:
      Log("[ERR] yamux: received protocol error go away");
      error_ = Error(kErrGoAwayProtocol);
      break;
    case kGoAwayInternalErr:
      Log("[ERR] yamux: received internal error go away");
      error_ = Error(kErrGoAwayInternal);
      break;
    default:
      Log("[ERR] yamux: received unexpected go away");
      error_ = Error(kErrGoAwayUnexpected);
      break;
  }
  return *error_;
}

// Tells the peer why before the session ends; nothing is queued after it.
Status Codec::ProtocolError(Error e) {
  Queue(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayProtoErr});
  error_ = e;
  return e;
}

void Codec::Log(const char* fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  events_.OnLog(std::string_view(msg, std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1)));
}

}  // namespace yamux
