#include "pkg/grpc/stream_connection.h"

#include <malloc.h>

#include <utility>

#include "pkg/grpc/server_core.h"

namespace grpc {

namespace {
// Output is taken from the codec up to this much per write: an answer's
// HEADERS, DATA and trailers (and a RST_STREAM after them) leave together.
constexpr size_t kWriteChunk = 64 * 1024;
// An output buffer grown past this by a big answer is freed afterwards.
constexpr size_t kKeepOutCapacity = 16 * 1024;
}  // namespace

class StreamConnection::Call : public CallContext {
 public:
  Call(ServerCore& core, std::string path) : core_(core), path_(std::move(path)) {}
  std::string_view FullMethod() const override { return path_; }
  bool Cancelled() const override { return cancelled_.load(); }
  Status Intercept(const std::function<Status()>& next) override { return core_.RunInterceptor(*this, next); }
  void Cancel() { cancelled_ = true; }

 private:
  ServerCore& core_;
  const std::string path_;
  std::atomic<bool> cancelled_{false};
};

StreamConnection::StreamConnection(ServerCore& core, std::unique_ptr<backend::Stream> stream, uint64_t id)
    : core_(core),
      stream_(std::move(stream)),
      loop_(stream_->loop()),
      id_(id),
      codec_(core.codec_options, core.budget, *this) {}

StreamConnection::~StreamConnection() { core_.ConnectionGone(); }

base::Status StreamConnection::Start() {
  base::Status st = codec_.Start();
  if (st.ok()) st = stream_->Start(this);
  if (!st.ok()) {
    End(st);
    return st;
  }
  handshake_timer_ = loop_->After(core_.options.handshake_timeout, [this] {
    handshake_timer_ = 0;
    End(base::Error("no HTTP/2 handshake within the deadline"));
  });
  ScheduleFlush();
  return base::Ok();
}

void StreamConnection::Shutdown(const std::string& why) { End(base::Error(why)); }

void StreamConnection::OnBytes(const uint8_t* data, size_t n) {
  if (ended_) return;
  base::Status st = codec_.Feed(data, n);
  if (!st.ok() || codec_.Finished()) {
    // Whatever the codec answered (a GOAWAY after a protocol error too)
    // goes out before the end.
    Flush();
    if (st.ok()) {
      st = codec_.LastError().empty() ? base::Status(base::Ok()) : base::Error("http2: " + codec_.LastError());
    }
    End(std::move(st));
    return;
  }
  ScheduleFlush();
}

void StreamConnection::OnWritable() {
  waiting_room_ = false;
  Flush();
}

void StreamConnection::OnEnd(base::Status why) { End(std::move(why)); }

Status StreamConnection::Route(std::string_view path, const MethodHandler** handler) {
  return core_.Route(path, handler);
}

bool StreamConnection::OnRequest(Request& req) {
  // Calls of streams the client already reset may still be running; past
  // the stream limit new calls are refused until they finish.
  if (ended_ || calls_.size() >= core_.options.max_concurrent_streams) return false;
  auto call = std::make_shared<Call>(core_, req.path);
  auto owned = std::make_shared<Request>(std::move(req));
  base::Status st = core_.workers.Run([self = shared_from_this(), call, owned] {
    self->RunCall(call, std::move(*owned));
  });
  if (!st.ok()) {
    if (core_.options.refusal_log) core_.options.refusal_log("grpc call refused: " + st.error().Text());
    return false;
  }
  calls_[owned->stream_id] = call;
  return true;
}

void StreamConnection::RunCall(const std::shared_ptr<Call>& call, Request req) {
  std::string response;
  Status st = (*req.handler)(*call, req.message, &response);
  // The request's bytes go back to the budget before the answer is queued.
  std::string().swap(req.message);
  req.charge.Reset();
  // When the loop has stopped (its transport ended), the answer has no one
  // to go to and is dropped with the closure.
  loop_->Post([self = shared_from_this(), id = req.stream_id, st = std::move(st), r = std::move(response)]() mutable {
    self->OnAnswer(id, std::move(st), std::move(r));
  });
}

void StreamConnection::OnAnswer(int32_t stream_id, Status st, std::string response) {
  auto it = calls_.find(stream_id);
  if (it == calls_.end()) return;
  const bool cancelled = it->second->Cancelled();
  calls_.erase(it);
  if (ended_ || cancelled) return;
  if (st.ok() && response.size() > core_.options.max_send_message) {
    st = Status(Code::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                              std::to_string(response.size()) + " vs. " +
                                              std::to_string(core_.options.max_send_message) + ")");
    response.clear();
  }
  codec_.Answer(stream_id, st, std::move(response));
  ScheduleFlush();
}

void StreamConnection::OnStreamClosed(int32_t stream_id) {
  auto it = calls_.find(stream_id);
  if (it != calls_.end()) it->second->Cancel();  // its answer is dropped
}

void StreamConnection::OnHandshake() { CancelTimer(&handshake_timer_); }

void StreamConnection::ScheduleFlush() {
  if (flush_scheduled_ || ended_) return;
  flush_scheduled_ = true;
  loop_->AtEnd([self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->Flush();
  });
}

void StreamConnection::Flush() {
  if (ended_ || waiting_room_) return;
  bool trim = false;
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      base::Status st = codec_.TakeOutput(&out_, kWriteChunk);
      trim |= codec_.TakeTrimHint();
      if (!st.ok()) return End(std::move(st));
      if (out_.empty()) break;
    }
    iovec v{out_.data() + out_off_, out_.size() - out_off_};
    base::Result<size_t> n = stream_->Write(&v, 1);
    if (!n.ok()) return End(std::move(n).error());
    if (*n > 0) CancelTimer(&stall_timer_);  // progress
    out_off_ += *n;
    if (out_off_ < out_.size()) {
      // The stream takes no more now: OnWritable resumes. A peer that
      // never makes room meets the stall deadline.
      waiting_room_ = true;
      if (stall_timer_ == 0) ArmStallTimer();
      return;
    }
  }
  CancelTimer(&stall_timer_);
  if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
  // A big answer leaves its pages free inside the heap, where malloc keeps
  // them for later allocations that this mostly idle daemon rarely makes:
  // hand them back. Paid only after big answers.
  if (trim) malloc_trim(0);
  if (codec_.Finished()) End(codec_.LastError().empty() ? base::Status(base::Ok())
                                                        : base::Error("http2: " + codec_.LastError()));
}

void StreamConnection::ArmStallTimer() {
  stall_timer_ = loop_->After(core_.options.write_stall_timeout, [this] {
    stall_timer_ = 0;
    End(base::Error("peer stopped reading: write stalled past the deadline"));
  });
}

void StreamConnection::CancelTimer(uint64_t* id) {
  if (*id != 0) loop_->Cancel(std::exchange(*id, 0));
}

void StreamConnection::End(base::Status why) {
  if (ended_) return;
  ended_ = true;
  for (auto& [id, call] : calls_) call->Cancel();
  CancelTimer(&handshake_timer_);
  CancelTimer(&stall_timer_);
  stream_->Close();
  // The registry may hold the last reference, and a callback of the stream
  // may be on the stack: the connection goes at the end of the wake-up.
  loop_->AtEnd([keep = shared_from_this()] {});
  core_.Forget(id_, std::move(why));
}

}  // namespace grpc
