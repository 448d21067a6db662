// The receive thread: reads frames and applies them.
#include <errno.h>
#include <sys/uio.h>

#include <cstring>

#include "base/busy_poll.h"
#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Result;
using base::Status;

Status FrameReader::ReadFull(void* dst, size_t n, bool mid_frame) {
  auto* out = static_cast<uint8_t*>(dst);
  size_t got = 0;
  clean_eof_ = false;
  while (got < n) {
    if (start_ < end_) {
      size_t k = std::min(n - got, end_ - start_);
      memcpy(out + got, buf_.data() + start_, k);
      start_ += k;
      got += k;
      continue;
    }
    // Large bodies go straight to their destination, with whatever follows
    // into buf_; small reads are buffered so a header costs no system call
    // of its own.
    const bool direct = n - got >= buf_.size();
    iovec iov[2] = {{out + got, n - got}, {buf_.data(), buf_.size()}};
    auto r = direct ? ReadSome(iov, 2) : ReadSome(iov + 1, 1);
    if (!r.ok()) return std::move(r).error();
    if (*r == 0) {
      clean_eof_ = got == 0 && !mid_frame;
      return Error(clean_eof_ ? kErrEOF : kErrUnexpectedEOF);
    }
    if (!direct) {
      start_ = 0;
      end_ = *r;
    } else if (*r <= n - got) {
      got += *r;
    } else {
      start_ = 0;
      end_ = *r - (n - got);
      got = n;
    }
  }
  return base::Ok();
}

Result<size_t> FrameReader::ReadSome(const iovec* iov, int n) {
  if (busy_poll_.count() > 0) {
    base::BusyPoll poll(busy_poll_);
    do {
      if (size_t k = t_->TryReadV(iov, n); k > 0) return k;
    } while (poll.Next());
  }
  for (;;) {
    auto r = t_->ReadV(iov, n);
    // EAGAIN: woken for deliveries (see SessionCore::SchedulePump).
    if (r.ok() || r.error().Errno() != EAGAIN) return r;
    on_wake_();
  }
}

Status FrameReader::Discard(size_t n) {
  uint8_t sink[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof sink);
    BASE_RETURN_IF_ERROR(ReadFull(sink, k, true));
    n -= k;
  }
  return base::Ok();
}

void SessionCore::RecvMain() {
  Error reason = RecvLoop();
  Shutdown(std::move(reason));
  FinishDeliveries();
  send_thread_.join();
  {
    base::MutexLock l(transport_mu_);
    transport_.reset();
  }
  done_->Notify();
}

Error SessionCore::RecvLoop() {
  uint8_t raw[kHeaderSize];
  for (;;) {
    RunPumps();
    Status st = reader_.ReadFull(raw, kHeaderSize, false);
    if (!st.ok()) {
      // Not worth a record: a hang-up between frames, a reset by the peer,
      // or a read that failed because the session is ending (its Shutdown
      // closed the transport).
      if (!reader_.clean_eof() && st.error().Errno() != ECONNRESET && !EndReason()) {
        log_.Printf("[ERR] yamux: Failed to read header: %s", st.error().Text().c_str());
      }
      return std::move(st).error();
    }
    Header h = DecodeHeader(raw);
    if (h.version != kProtoVersion) {
      log_.Printf("[ERR] yamux: Invalid protocol version: %u", unsigned{h.version});
      return ProtocolError(Error(kErrInvalidVersion));
    }
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate: st = HandleStreamMessage(h); break;
      case kTypePing: st = HandlePing(h); break;
      case kTypeGoAway: st = HandleGoAway(h); break;
      default: return ProtocolError(Error(kErrInvalidMsgType));
    }
    if (!st.ok()) return std::move(st).error();
  }
}

// Tells the peer why before the session ends. Unlike a fire-and-forget
// go-away, this waits (at most the write time-out) until it is written, so
// the peer really learns the reason.
Error SessionCore::ProtocolError(Error e) {
  Status st = SendAndWait(EncodeFrame(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayProtoErr}));
  if (!st.ok()) log_.Printf("[WARN] yamux: failed to send go away: %s", st.error().Text().c_str());
  return e;
}

Status SessionCore::HandleStreamMessage(const Header& h) {
  if (h.flags & kFlagSYN) BASE_RETURN_IF_ERROR(IncomingStream(h.stream_id));
  auto stream = FindStream(h.stream_id);
  if (!stream) {
    // Most likely a stream we reset or already closed: keep the wire in
    // step and go on.
    if (h.type == kTypeData && h.length > 0) {
      log_.Printf("[WARN] yamux: Discarding data for stream: %u", h.stream_id);
      Status st = reader_.Discard(h.length);
      if (!st.ok()) {
        log_.Printf("[ERR] yamux: Failed to discard data: %s", st.error().Text().c_str());
        return st;
      }
    } else {
      log_.Printf("[WARN] yamux: frame for missing stream: %s", HeaderText(h).c_str());
    }
    return base::Ok();
  }
  Result<bool> remove = false;
  if (h.type == kTypeWindowUpdate) {
    remove = stream->OnWindowUpdate(h.flags, h.length);
  } else {
    if (h.length > 0) {
      Status st = stream->CheckRecvWindow(h.length);
      if (!st.ok()) return ProtocolError(std::move(st).error());
    }
    Buffer body;
    size_t lent = 0;
    if (h.length > 0) {
      // Straight into the buffer of a Read that waits, when there is one:
      // the bytes are then copied once less.
      if (uint8_t* dst = stream->BorrowReadBuffer(h.length, &lent)) {
        if (Status st = reader_.ReadFull(dst, lent, true); !st.ok()) {
          stream->ReturnReadBuffer();
          return st;
        }
      }
      if (h.length > lent) {
        body = pool_.Get(h.length - lent);
        if (Status st = reader_.ReadFull(body.data.get(), body.size, true); !st.ok()) {
          if (lent > 0) stream->ReturnReadBuffer();
          return st;
        }
      }
    }
    remove = stream->OnData(h.flags, std::move(body), lent);
  }
  if (!remove.ok()) return ProtocolError(std::move(remove).error());
  if (*remove) RemoveStream(h.stream_id);
  return base::Ok();
}

Status SessionCore::IncomingStream(uint32_t id) {
  // The peer opens ids of the other parity: odd ones when we serve.
  if (id == 0 || (id % 2 == 1) == client_) {
    log_.Printf("[ERR] yamux: invalid stream id %u for a new stream", id);
    return ProtocolError(Error(kErrInvalidStreamId));
  }
  base::MutexLock l(mu_);
  if (local_go_away_) {
    l.Unlock();
    return SendNoWait(EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0}));
  }
  if (streams_.count(id)) {
    l.Unlock();
    log_.Printf("[ERR] yamux: duplicate stream declared");
    return ProtocolError(Error(kErrDuplicateStream));
  }
  if (accept_q_.size() >= static_cast<size_t>(config_.accept_backlog)) {
    l.Unlock();
    log_.Printf("[WARN] yamux: backlog exceeded, forcing connection reset");
    return SendNoWait(EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0}));
  }
  auto s = std::make_shared<StreamCore>(shared_from_this(), id, StreamState::kSYNReceived);
  streams_[id] = s;
  accept_q_.push_back(std::move(s));
  accept_cv_.NotifyOne();
  return base::Ok();
}

Status SessionCore::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    Status st = SendNoWait(EncodeFrame(Header{kProtoVersion, kTypePing, kFlagACK, 0, h.length}));
    if (!st.ok()) log_.Printf("[WARN] yamux: failed to send ping reply: %s", st.error().Text().c_str());
    return base::Ok();
  }
  base::MutexLock l(mu_);
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second = true;
    ping_cv_.NotifyAll();
  }
  return base::Ok();
}

Status SessionCore::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      base::MutexLock l(mu_);
      remote_go_away_ = true;
      return base::Ok();
    }
    case kGoAwayProtoErr:
      log_.Printf("[ERR] yamux: received protocol error go away");
      return Error(kErrGoAwayProtocol);
    case kGoAwayInternalErr:
      log_.Printf("[ERR] yamux: received internal error go away");
      return Error(kErrGoAwayInternal);
    default:
      log_.Printf("[ERR] yamux: received unexpected go away");
      return Error(kErrGoAwayUnexpected);
  }
}

}  // namespace yamux
