// One stream: its state machine, receive buffer and both windows.
#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/yamux/session.h"
#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Result;
using base::Status;

// ---- Stream: the public handle ----

Stream::Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
Stream::~Stream() { core_->Close(); }
Result<size_t> Stream::Read(void* buf, size_t n) { return core_->Read(buf, n); }
Status Stream::Write(const void* buf, size_t n) { return core_->Write(buf, n); }
Status Stream::CloseWrite() { return core_->CloseWrite(); }
void Stream::Close() { core_->Close(); }
uint32_t Stream::id() const { return core_->id(); }
void Stream::SetInlineReceiver(backend::InlineReceiver* r) { core_->SetInlineReceiver(r); }
Result<bool> Stream::TryWrite(const void* buf, size_t n) { return core_->TryWrite(buf, n); }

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
      // The receive thread may read the next frame straight into buf,
      // unless a consumer takes bytes inline.
      if (receiver_ == nullptr) {
        park_buf_ = static_cast<uint8_t*>(buf);
        park_cap_ = n;
      }
      // A consumer that takes bytes inline gets them on the receive
      // thread: waiting for them here need not poll.
      read_waiter_.Wait(mu_, receiver_ ? std::chrono::nanoseconds{} : session_->config().busy_poll);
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

void StreamCore::SetInlineReceiver(backend::InlineReceiver* r) {
  base::MutexLock l(mu_);
  receiver_ = r;
  while (in_receiver_) receiver_done_.Wait(mu_);
}

Result<bool> StreamCore::TryWrite(const void* buf, size_t n) {
  // Never waits for write_mu_: its holder may wait for credit that only
  // the receive thread, possibly the caller, brings.
  std::unique_lock<std::mutex> w(write_mu_.native(), std::try_to_lock);
  if (!w.owns_lock()) return false;
  Header h;
  {
    base::MutexLock l(mu_);
    if (state_ == StreamState::kLocalClose || state_ == StreamState::kClosed) return Error(kErrStreamClosed);
    if (state_ == StreamState::kReset) return Error(kErrConnectionReset);
    if (send_window_ < n || n > UINT32_MAX) return false;
    if (n == 0) return true;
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
  return sent;
}

Status StreamCore::CloseWrite() {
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
  return session_->SendAndWait(std::move(frame));
}

void StreamCore::Close() {
  {
    base::MutexLock l(mu_);
    read_closed_ = true;
    chunks_.clear();
    head_off_ = 0;
    buffered_ = 0;
    read_waiter_.Wake();
  }
  (void)CloseWrite();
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

bool StreamCore::DeliverInline(const Buffer& body) {
  backend::InlineReceiver* r = receiver_;
  in_receiver_ = true;
  mu_.Unlock();
  // Without mu_: the receiver may write to this stream. The reader stays
  // parked meanwhile (nothing is buffered), and this thread is the only
  // one that could buffer more.
  const bool took = r->OnBytes(body.data.get(), body.size);
  mu_.Lock();
  in_receiver_ = false;
  receiver_done_.Wake();
  return took;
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
  bool wake = false;
  Result<bool> remove = false;
  std::string update;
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
    // Straight to the consumer when its reader waits with nothing
    // buffered: then no earlier bytes are in anyone's hands, so order is
    // kept. A frame that also ends the stream goes the usual way, so the
    // reader never sees the end before these bytes are consumed.
    if (receiver_ != nullptr && reader_parked_ && buffered_ == 0 && filled_ == 0 && body.size > 0 && !read_closed_ &&
        (flags & (kFlagFIN | kFlagRST)) == 0 && state_ != StreamState::kReset && DeliverInline(body)) {
      update = CreditAfterRead();
    } else if (body.size > 0 && !read_closed_ && state_ != StreamState::kReset) {
      buffered_ += body.size;
      chunks_.push_back(std::move(body));
      wake = true;
    }
  }
  // One reader at a time reads a stream. Woken after the lock is dropped,
  // so it does not at once block on it.
  if (wake) read_waiter_.Wake();
  // Never waits (unbounded), as the receive thread must not.
  if (!update.empty()) (void)session_->SendNoWait(std::move(update), false);
  if (body.data) session_->pool().Put(std::move(body));
  return remove;
}

Result<bool> StreamCore::OnWindowUpdate(uint16_t flags, uint32_t delta) {
  Result<bool> remove = false;
  {
    base::MutexLock l(mu_);
    remove = ProcessFlags(flags);
    if (!remove.ok() || delta == 0) return remove;
    send_window_ += delta;
  }
  // write_mu_ lets one writer at a time wait for credit.
  write_waiter_.Wake();
  return remove;
}

void StreamCore::ForceClose() {
  base::MutexLock l(mu_);
  if (state_ != StreamState::kReset) state_ = StreamState::kClosed;
  read_waiter_.Wake();
  write_waiter_.Wake();
}

void StreamCore::CloseTimeout() {
  {
    base::MutexLock l(mu_);
    if (state_ != StreamState::kLocalClose) return;
    state_ = StreamState::kClosed;
    read_waiter_.Wake();
    write_waiter_.Wake();
  }
  session_->RemoveStream(id_);
  (void)session_->SendNoWait(EncodeFrame(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id_, 0}), false);
}

}  // namespace yamux
