// One stream: its state machine, receive buffer and both windows.
#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "pkg/yamux/session.h"
#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Result;
using base::Status;

// ---- Stream: the public handle ----

Stream::Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
Stream::~Stream() {
  // The handler may go with this handle; the stream itself lives on in
  // the session until both sides have closed it.
  core_->StopDelivery();
  core_->Close();
}
Result<size_t> Stream::Read(void* buf, size_t n) { return core_->Read(buf, n); }
Status Stream::Write(const void* buf, size_t n) { return core_->Write(buf, n); }
Status Stream::CloseWrite() { return core_->CloseWrite(); }
void Stream::Close() { core_->Close(); }
uint32_t Stream::id() const { return core_->id(); }
Result<size_t> Stream::TryWrite(const void* buf, size_t n) { return core_->TryWrite(buf, n); }
Status Stream::StartDelivery(backend::ConnHandler* h) { return core_->StartDelivery(h); }
void Stream::StopDelivery() { core_->StopDelivery(); }

// ---- StreamCore ----

StreamCore::StreamCore(std::shared_ptr<SessionCore> session, uint32_t id, StreamState state)
    : session_(std::move(session)), id_(id), state_(state) {}

uint16_t StreamCore::SendFlags() {
  if (state_ == StreamState::kSYNReceived) {
    state_ = StreamState::kEstablished;
    return kFlagACK;
  }
  return 0;
}

// The credit to hand back: what the window may hold minus what is buffered
// and what the peer may still send.
std::string StreamCore::MakeWindowUpdate(uint16_t flags) {
  uint32_t max = session_->config().max_stream_window;
  uint64_t used = uint64_t{buffered_} + recv_credit_;
  uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  if (flags == 0 && delta < max / 2) return {};
  recv_credit_ += delta;
  return EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, flags, id_, delta});
}

Status StreamCore::SendAck() {
  std::string frame;
  {
    base::MutexLock l(mu_);
    frame = MakeWindowUpdate(SendFlags());
  }
  if (frame.empty()) return base::Ok();
  return session_->SendAndWait(std::move(frame));
}

bool StreamCore::IsReset() {
  base::MutexLock l(mu_);
  return state_ == StreamState::kReset;
}

// Chunks covering up to n bytes leave chunks_ (and buffered_) whole;
// *first_off is where the first one's unread bytes begin.
size_t StreamCore::TakeChunks(size_t n, size_t* first_off) {
  *first_off = head_off_;
  size_t took = 0;
  while (took < n && !chunks_.empty()) {
    took += chunks_.front().size - (taken_.empty() ? head_off_ : 0);
    taken_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  head_off_ = 0;
  buffered_ -= took;
  return took;
}

Result<size_t> StreamCore::Read(void* buf, size_t n) {
  base::MutexLock r(read_mu_);
  size_t off;
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (read_closed_) return Error(kErrStreamClosed);
      if (buffered_ > 0) break;
      if (state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed) return size_t{0};
      if (state_ == StreamState::kReset) return Error(kErrConnectionReset);
      if (n == 0) return size_t{0};
      reader_parked_ = true;
      // The receive thread may read the next frame straight into buf.
      park_buf_ = static_cast<uint8_t*>(buf);
      park_cap_ = n;
      read_waiter_.Wait(mu_, session_->config().busy_poll);
      // buf stays ours until the receive thread is done with it.
      while (lent_) read_waiter_.Wait(mu_);
      reader_parked_ = false;
      park_buf_ = nullptr;
      if (filled_ > 0) {
        const size_t got = std::exchange(filled_, 0);
        if (read_closed_) return Error(kErrStreamClosed);
        std::string update = CreditAfterRead();
        l.Unlock();
        if (!update.empty()) (void)session_->SendNoWait(std::move(update), false);
        return got;
      }
    }
    TakeChunks(n, &off);
  }
  // The copy runs without mu_: the receive thread may queue the next frame
  // meanwhile. Only this thread (read_mu_) touches taken_.
  auto* out = static_cast<uint8_t*>(buf);
  size_t copied = 0, i = 0;
  for (; i < taken_.size(); i++, off = 0) {
    size_t k = std::min(n - copied, taken_[i].size - off);
    memcpy(out + copied, taken_[i].data.get() + off, k);
    copied += k;
    if (off + k < taken_[i].size) {
      off += k;
      break;
    }
  }
  std::string update;
  {
    base::MutexLock l(mu_);
    // A partly read chunk goes back in front, unless Close dropped the
    // buffered data meanwhile.
    if (i < taken_.size() && !read_closed_) {
      buffered_ += taken_[i].size - off;
      head_off_ = off;
      chunks_.push_front(std::move(taken_[i]));
    }
    update = CreditAfterRead();
  }
  for (auto& b : taken_) session_->pool().Put(std::move(b));
  taken_.clear();
  // Not waited for: the credit is already counted, the frame follows in
  // order, and a slow device must not stall the reader.
  if (!update.empty()) (void)session_->SendNoWait(std::move(update), false);
  return copied;
}

Status StreamCore::Write(const void* buf, size_t n) {
  base::MutexLock w(write_mu_);
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    size_t chunk;
    Header h;
    {
      base::MutexLock l(mu_);
      for (;;) {
        if (state_ == StreamState::kLocalClose || state_ == StreamState::kClosed) return Error(kErrStreamClosed);
        if (state_ == StreamState::kReset) return Error(kErrConnectionReset);
        if (send_window_ > 0) break;
        write_waiter_.Wait(mu_, session_->config().busy_poll);
      }
      chunk = static_cast<size_t>(std::min<uint64_t>(send_window_, n));
      send_window_ -= chunk;
      h = Header{kProtoVersion, kTypeData, SendFlags(), id_, static_cast<uint32_t>(chunk)};
    }
    // Written or copied without the lock: write_mu_ keeps this stream's
    // frames in order, and the receive thread is not held up meanwhile.
    // Queued, not waited for: the queue is bounded, so a writer still
    // waits (at most the write time-out) when the transport falls behind,
    // and successive frames of one stream go out back to back.
    Status st = session_->SendData(h, p);
    if (!st.ok()) {
      // The frame was not queued: its credit is still ours to use.
      base::MutexLock l(mu_);
      send_window_ += chunk;
      return st;
    }
    p += chunk;
    n -= chunk;
  }
  return base::Ok();
}

Result<size_t> StreamCore::TryWrite(const void* buf, size_t n) {
  // Never waits for write_mu_: its holder may wait for credit that only
  // the receive thread, possibly the caller, brings.
  if (!write_mu_.TryLock()) return size_t{0};
  Header h;
  {
    base::MutexLock l(mu_);
    Status usable = base::Ok();
    if (state_ == StreamState::kLocalClose || state_ == StreamState::kClosed) usable = Error(kErrStreamClosed);
    if (state_ == StreamState::kReset) usable = Error(kErrConnectionReset);
    if (!usable.ok() || send_window_ < n || n > UINT32_MAX || n == 0) {
      write_mu_.Unlock();
      if (!usable.ok()) return std::move(usable).error();
      return size_t{0};
    }
    send_window_ -= n;
    h = Header{kProtoVersion, kTypeData, SendFlags(), id_, static_cast<uint32_t>(n)};
  }
  Result<bool> sent = session_->TrySendData(h, static_cast<const uint8_t*>(buf));
  if (!sent.ok() || !*sent) {
    // Not written: its credit is still ours to use, and an ACK it was to
    // carry is still owed (write_mu_ kept other frames out meanwhile).
    base::MutexLock l(mu_);
    send_window_ += n;
    if ((h.flags & kFlagACK) != 0 && state_ == StreamState::kEstablished) state_ = StreamState::kSYNReceived;
  }
  write_mu_.Unlock();
  if (!sent.ok()) return std::move(sent).error();
  return *sent ? n : size_t{0};
}

Status StreamCore::CloseWrite(bool wait) {
  std::string frame;
  bool remove = false, arm = false;
  {
    base::MutexLock l(mu_);
    switch (state_) {
      case StreamState::kSYNSent:
      case StreamState::kSYNReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kLocalClose;
        arm = true;
        break;
      case StreamState::kRemoteClose:
        state_ = StreamState::kClosed;
        remove = true;
        break;
      default:
        return base::Ok();
    }
    uint16_t flags = SendFlags() | kFlagFIN;
    frame = EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, flags, id_, 0});
    write_waiter_.Wake();
    read_waiter_.Wake();
  }
  if (remove) session_->RemoveStream(id_);
  if (arm) session_->ArmCloseTimer(id_);
  if (remove && session_->config().fin_reply_delay.count() > 0) {
    session_->SendLater(std::move(frame));
    return base::Ok();
  }
  if (wait) return session_->SendAndWait(std::move(frame));
  // Unbounded: never waits for room either. The FIN still follows the
  // stream's data, and the send thread writes it within the session's
  // write time-out.
  return session_->SendNoWait(std::move(frame), false);
}

void StreamCore::Close() {
  bool pump;
  {
    base::MutexLock l(mu_);
    read_closed_ = true;
    chunks_.clear();
    head_off_ = 0;
    buffered_ = 0;
    read_waiter_.Wake();
    pump = PumpWanted();
  }
  (void)CloseWrite(false);
  // A handler learns of the close as of any other end.
  if (pump) (void)session_->SchedulePump(shared_from_this());
}

Status StreamCore::CheckRecvWindow(uint32_t length) {
  base::MutexLock l(mu_);
  if (length <= recv_credit_) return base::Ok();
  session_->log().Printf("[ERR] yamux: receive window exceeded (stream: %u, remain: %u, recv: %u)", id_,
                         recv_credit_, length);
  return Error(kErrRecvWindowExceeded);
}

Result<bool> StreamCore::ProcessFlags(uint16_t flags) {
  bool remove = false;
  if (flags & kFlagACK) {
    if (state_ == StreamState::kSYNSent) {
      state_ = StreamState::kEstablished;
    } else {
      session_->log().Printf("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
    }
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case StreamState::kSYNSent:
      case StreamState::kSYNReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kRemoteClose;
        break;
      case StreamState::kLocalClose:
        state_ = StreamState::kClosed;
        remove = true;
        session_->CancelCloseTimer(id_);
        break;
      default:
        session_->log().Printf("[ERR] yamux: unexpected FIN flag in state %d", static_cast<int>(state_));
        return Error(kErrUnexpectedFlag);
    }
  }
  if (flags & kFlagRST) {
    state_ = StreamState::kReset;
    remove = true;
    session_->CancelCloseTimer(id_);
  }
  if (flags & (kFlagFIN | kFlagRST)) {
    read_waiter_.Wake();
    write_waiter_.Wake();
  }
  return remove;
}

// The credit to hand back once bytes left the stream, unless the peer has
// finished sending (then it needs none).
std::string StreamCore::CreditAfterRead() {
  const bool peer_may_send = state_ == StreamState::kEstablished || state_ == StreamState::kLocalClose ||
                             state_ == StreamState::kSYNSent || state_ == StreamState::kSYNReceived;
  if (!peer_may_send || read_closed_) return {};
  return MakeWindowUpdate(SendFlags());
}

uint8_t* StreamCore::BorrowReadBuffer(size_t length, size_t* n) {
  base::MutexLock l(mu_);
  *n = 0;
  if (park_buf_ == nullptr || lent_ || filled_ > 0 || buffered_ > 0 || read_closed_ ||
      state_ == StreamState::kReset) {
    return nullptr;
  }
  lent_ = true;
  *n = std::min(length, park_cap_);
  return park_buf_;
}

void StreamCore::ReturnReadBuffer() {
  {
    base::MutexLock l(mu_);
    lent_ = false;
  }
  read_waiter_.Wake();
}

Result<bool> StreamCore::OnData(uint16_t flags, Buffer body, size_t lent) {
  bool wake = false, pump = false;
  Result<bool> remove = false;
  {
    base::MutexLock l(mu_);
    // The window cannot have shrunk since CheckRecvWindow: only this thread
    // takes credit.
    recv_credit_ -= static_cast<uint32_t>(body.size + lent);
    if (lent > 0) {
      // Before the flags: the Read sees these bytes before an end.
      lent_ = false;
      filled_ = lent;
      wake = true;
    }
    remove = ProcessFlags(flags);
    if (!remove.ok()) {
      l.Unlock();
      if (wake) read_waiter_.Wake();
      return remove;
    }
    if (body.size > 0 && !read_closed_ && state_ != StreamState::kReset) {
      buffered_ += body.size;
      chunks_.push_back(std::move(body));
      wake = true;
    }
    // A handler takes the bytes (and an end that came with them) right
    // away, on this thread.
    pump = PumpWanted();
  }
  // One reader at a time reads a stream. Woken after the lock is dropped,
  // so it does not at once block on it.
  if (wake) read_waiter_.Wake();
  if (pump) Pump();
  if (body.data) session_->pool().Put(std::move(body));
  return remove;
}

Result<bool> StreamCore::OnWindowUpdate(uint16_t flags, uint32_t delta) {
  Result<bool> remove = false;
  bool pump;
  {
    base::MutexLock l(mu_);
    remove = ProcessFlags(flags);
    if (!remove.ok()) return remove;
    send_window_ += delta;
    pump = PumpWanted();  // a FIN or RST ends a delivery
  }
  if (pump) Pump();
  if (delta == 0) return remove;
  // write_mu_ lets one writer at a time wait for credit.
  write_waiter_.Wake();
  return remove;
}

void StreamCore::ForceClose(const Error& reason) {
  base::MutexLock l(mu_);
  if (state_ != StreamState::kReset && state_ != StreamState::kRemoteClose && state_ != StreamState::kClosed) {
    end_reason_ = reason;
  }
  if (state_ != StreamState::kReset) state_ = StreamState::kClosed;
  read_waiter_.Wake();
  write_waiter_.Wake();
}

void StreamCore::CloseTimeout() {
  bool pump;
  {
    base::MutexLock l(mu_);
    if (state_ != StreamState::kLocalClose) return;
    state_ = StreamState::kClosed;
    read_waiter_.Wake();
    write_waiter_.Wake();
    pump = PumpWanted();
  }
  if (pump) (void)session_->SchedulePump(shared_from_this());
  session_->RemoveStream(id_);
  (void)session_->SendNoWait(EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id_, 0}), false);
}

}  // namespace yamux
