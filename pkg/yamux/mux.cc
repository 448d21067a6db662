#include "pkg/yamux/mux.h"

#include <vector>

namespace yamux {

namespace {
// iovecs per vectored write of the output.
constexpr size_t kWriteIov = 64;
}  // namespace

// One stream of a Mux, as the server sees it. Loop thread only.
class MuxStream : public backend::Stream {
 public:
  MuxStream(Mux* mux, uint32_t id) : mux_(mux), loop_(mux->loop()), id_(id) {}
  ~MuxStream() override { Close(); }

  const std::shared_ptr<loop::Loop>& loop() const override { return loop_; }
  base::Status Start(backend::StreamReceiver* r) override {
    receiver_ = r;
    Drain();
    return base::Ok();
  }
  base::Result<size_t> Write(const iovec* iov, int n) override {
    if (mux_ == nullptr) return base::Error(kErrStreamClosed);
    return mux_->StreamWrite(id_, iov, n);
  }
  void PauseReading(bool paused) override {
    paused_ = paused;
    Drain();
  }
  void Close() override {
    receiver_ = nullptr;
    if (Mux* m = std::exchange(mux_, nullptr)) m->StreamClose(id_);
  }
  std::string PeerText() const override { return "yamux stream " + std::to_string(id_); }

  // ---- From the Mux. ----
  void Deliver(const uint8_t* data, size_t n) {
    if (held_.empty() && !paused_ && receiver_ != nullptr) {
      receiver_->OnBytes(data, n);
      if (mux_ != nullptr) mux_->StreamConsumed(id_, n);
      return;
    }
    // Held until the consumer resumes; the window bounds them.
    held_.append(reinterpret_cast<const char*>(data), n);
  }
  void PeerFin() {
    fin_ = true;
    Drain();
  }
  void Writable() {
    if (receiver_ != nullptr) receiver_->OnWritable();
  }
  // The stream is over (reset, or the session ended): no Mux call follows.
  void End(base::Status why) {
    mux_ = nullptr;
    held_.clear();
    if (backend::StreamReceiver* r = std::exchange(receiver_, nullptr)) r->OnEnd(std::move(why));
  }

 private:
  // Hands held bytes, then a received FIN, to an unpaused consumer.
  void Drain() {
    if (paused_ || receiver_ == nullptr) return;
    if (!held_.empty()) {
      std::string bytes = std::move(held_);
      held_.clear();
      receiver_->OnBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      if (mux_ != nullptr) mux_->StreamConsumed(id_, bytes.size());
    }
    if (fin_ && receiver_ != nullptr) {
      // The peer closed its side: for a server connection, the end.
      receiver_->OnEnd(base::Ok());
      receiver_ = nullptr;
    }
  }

  Mux* mux_;
  const std::shared_ptr<loop::Loop> loop_;
  const uint32_t id_;
  backend::StreamReceiver* receiver_ = nullptr;
  std::string held_;
  bool paused_ = false;
  bool fin_ = false;
};

namespace {
CodecOptions CodecOptionsOf(const Config& c) {
  CodecOptions o;
  o.accept_backlog = static_cast<size_t>(c.accept_backlog);
  o.max_stream_window = c.max_stream_window;
  o.stream_close_timeout = c.stream_close_timeout;
  return o;
}
}  // namespace

Mux::Mux(std::unique_ptr<backend::Stream> transport, const Config& config)
    : loop_(transport->loop()),
      transport_(std::move(transport)),
      config_(config),
      log_(config.log_sink),
      codec_(Role::kServer, CodecOptionsOf(config), *this) {}

Mux::~Mux() = default;

base::Status Mux::Run(backend::StreamSink& sink) {
  if (!loop_->Post([this, &sink] { Start(&sink); })) return base::Error(kErrSessionShutdown);
  done_->Wait();
  return end_reason_;
}

void Mux::Close() {
  loop_->Post([this] { End(base::Error(kErrSessionShutdown)); });
}

void Mux::Start(backend::StreamSink* sink) {
  sink_ = sink;
  base::Status st = transport_->Start(this);
  if (!st.ok()) End(std::move(st).error());
}

// ---- The transport. ----

void Mux::OnBytes(const uint8_t* data, size_t n) {
  if (ended_) return;
  base::Status st = codec_.Feed(data, n);
  if (!st.ok()) {
    Flush();  // the go-away that tells the peer why
    End(std::move(st).error());
    return;
  }
  if (codec_.OutputBytes() > kMaxOutput && !paused_) {
    paused_ = true;
    transport_->PauseReading(true);
  }
  ScheduleFlush();
}

void Mux::OnWritable() {
  waiting_room_ = false;
  Flush();
}

void Mux::OnEnd(base::Status why) { End(why.ok() ? codec_.AtEndOfInput() : std::move(why).error()); }

// ---- The codec's events. ----

MuxStream* Mux::Find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Mux::OnStreamOpened(uint32_t id) {
  auto s = std::make_unique<MuxStream>(this, id);
  streams_[id] = s.get();
  (void)codec_.Accept(id);
  sink_->Adopt(std::move(s));
}

void Mux::OnStreamData(uint32_t id, const uint8_t* data, size_t n) {
  if (MuxStream* s = Find(id)) {
    s->Deliver(data, n);
  } else {
    codec_.Consumed(id, n);  // nobody keeps them
  }
}

void Mux::OnStreamFin(uint32_t id) {
  if (MuxStream* s = Find(id)) s->PeerFin();
}

void Mux::OnStreamReset(uint32_t id) {
  MuxStream* s = Find(id);
  if (s == nullptr) return;
  streams_.erase(id);
  s->End(base::Error(kErrConnectionReset));
}

void Mux::OnStreamWritable(uint32_t id) {
  if (MuxStream* s = Find(id)) s->Writable();
}

void Mux::OnGoAway(uint32_t) {}  // a server opens no streams; error go-aways end Feed

void Mux::OnPingReply(uint32_t) {}  // this side never pings

void Mux::OnLog(std::string_view message) { log_.Printf("%.*s", static_cast<int>(message.size()), message.data()); }

// ---- Streams. ----

base::Result<size_t> Mux::StreamWrite(uint32_t id, const iovec* iov, int n) {
  size_t total = 0;
  // Past the output limit nothing more is taken; the writer hears of room
  // through its stream's window or the next flush.
  for (int i = 0; i < n && codec_.OutputBytes() <= kMaxOutput; i++) {
    base::Result<size_t> k = codec_.Write(id, static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
    if (!k.ok()) return k;
    total += *k;
    if (*k < iov[i].iov_len) break;
  }
  if (total > 0) ScheduleFlush();
  return total;
}

void Mux::StreamClose(uint32_t id) {
  streams_.erase(id);
  if (ended_) return;
  // A FIN that answers the peer's waits fin_reply_delay: on the serial
  // port a host that closes its stream often hangs up at once, and a FIN
  // written then may reach the next host, whose stream 1 it would end. By
  // the time it is due, the session has seen the hang-up and sends nothing.
  if (config_.fin_reply_delay.count() > 0) {
    const uint64_t t = next_fin_++;
    fin_timers_[t] = loop_->After(config_.fin_reply_delay, [this, id, t] {
      fin_timers_.erase(t);
      codec_.CloseWrite(id, loop_->Now());
      ArmDeadline();
      ScheduleFlush();
    });
    return;
  }
  codec_.CloseWrite(id, loop_->Now());
  ArmDeadline();
  ScheduleFlush();
}

void Mux::StreamConsumed(uint32_t id, size_t n) {
  if (ended_) return;
  codec_.Consumed(id, n);
  ScheduleFlush();
}

void Mux::StreamGone(uint32_t id) { streams_.erase(id); }

// ---- Output and time. ----

void Mux::ScheduleFlush() {
  if (flush_scheduled_ || ended_) return;
  flush_scheduled_ = true;
  loop_->AtEnd([this] {
    flush_scheduled_ = false;
    Flush();
  });
}

void Mux::Flush() {
  if (ended_ || waiting_room_) return;
  while (codec_.OutputBytes() > 0) {
    iovec iov[kWriteIov];
    const size_t k = codec_.Output(iov, kWriteIov);
    size_t offered = 0;
    for (size_t i = 0; i < k; i++) offered += iov[i].iov_len;
    base::Result<size_t> n = transport_->Write(iov, static_cast<int>(k));
    if (!n.ok()) return End(std::move(n).error());
    codec_.Written(*n);
    if (*n > 0 && write_timer_ != 0) loop_->Cancel(std::exchange(write_timer_, 0));
    if (*n < offered) {
      waiting_room_ = true;
      if (write_timer_ == 0) {
        write_timer_ = loop_->After(config_.connection_write_timeout, [this] {
          write_timer_ = 0;
          End(base::Error(kErrConnectionWriteTimeout));
        });
      }
      return;
    }
  }
  if (write_timer_ != 0) loop_->Cancel(std::exchange(write_timer_, 0));
  if (paused_) {
    paused_ = false;
    transport_->PauseReading(false);
  }
  // Writers held back by the output limit may go on.
  std::vector<MuxStream*> all;
  for (auto& [id, s] : streams_) all.push_back(s);
  for (MuxStream* s : all) {
    if (ended_ || codec_.OutputBytes() > kMaxOutput) break;
    s->Writable();
  }
}

void Mux::ArmDeadline() {
  const auto next = codec_.NextDeadline();
  if (next == deadline_at_) return;
  if (deadline_timer_ != 0) loop_->Cancel(std::exchange(deadline_timer_, 0));
  deadline_at_ = next;
  if (next == Codec::Clock::time_point::max()) return;
  deadline_timer_ = loop_->At(next, [this] {
    deadline_timer_ = 0;
    deadline_at_ = Codec::Clock::time_point::max();
    codec_.OnTime(loop_->Now());
    ArmDeadline();
    ScheduleFlush();
  });
}

void Mux::End(base::Error why) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = why;
  if (write_timer_ != 0) loop_->Cancel(std::exchange(write_timer_, 0));
  if (deadline_timer_ != 0) loop_->Cancel(std::exchange(deadline_timer_, 0));
  for (auto& [t, timer] : fin_timers_) loop_->Cancel(timer);
  fin_timers_.clear();
  // Each stream's consumer hears the session's reason; it may close its
  // stream meanwhile, so the map is walked as a copy.
  std::map<uint32_t, MuxStream*> streams;
  streams.swap(streams_);
  for (auto& [id, s] : streams) s->End(why);
  transport_->Close();
  done_->Notify();
}

}  // namespace yamux
