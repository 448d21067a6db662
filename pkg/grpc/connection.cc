#include "pkg/grpc/connection.h"

#include <malloc.h>

#include <utility>

#include "pkg/grpc/server_core.h"

namespace grpc {

namespace {
// Output is gathered up to this much per write: an answer's HEADERS, DATA
// and trailers (and a RST_STREAM after them) leave in one write, so one
// yamux frame and one system call.
constexpr size_t kWriteChunk = 64 * 1024;
// A writer's buffer grown past this by a big answer is freed afterwards.
constexpr size_t kKeepOutCapacity = 16 * 1024;
}  // namespace

class Connection::Call : public CallContext {
 public:
  Call(Connection* conn, std::string path) : conn_(conn), path_(std::move(path)) {}
  std::string_view FullMethod() const override { return path_; }
  bool Cancelled() const override { return cancelled_.load(); }
  Status Intercept(const std::function<Status()>& next) override {
    return conn_->core_.RunInterceptor(*this, next);
  }
  void Cancel() { cancelled_ = true; }

 private:
  Connection* const conn_;
  const std::string path_;
  std::atomic<bool> cancelled_{false};
};

Connection::Connection(ServerCore& core, std::unique_ptr<backend::Conn> conn, uint64_t id)
    : core_(core), conn_(std::move(conn)), id_(id), codec_(core.codec_options, core.budget, *this) {}

Connection::~Connection() { conn_->StopDelivery(); }

base::Status Connection::Start() {
  {
    base::MutexLock lock(mu_);
    BASE_RETURN_IF_ERROR(codec_.Start());
    handshake_timer_ = core_.timer.Arm(core_.options.handshake_timeout, [this] {
      closed_by_timer_ = "no HTTP/2 handshake within the deadline";
      conn_->Close();
    });
    Pump();
  }
  base::Status st = conn_->StartDelivery(this);
  if (!st.ok()) {
    base::MutexLock lock(mu_);
    End(st);
  }
  return st;
}

void Connection::Shutdown(const std::string& why) {
  base::MutexLock lock(mu_);
  End(base::Error(why));
}

void Connection::StopDelivery() { conn_->StopDelivery(); }

size_t Connection::Buffered() {
  base::MutexLock lock(mu_);
  return codec_.Buffered();
}

void Connection::OnBytes(const uint8_t* data, size_t n) {
  base::MutexLock lock(mu_);
  if (ended_) return;  // ending: dropped
  base::Status st = codec_.Feed(data, n);
  // Whatever the codec answered (a GOAWAY after a protocol error too) goes
  // out before the end.
  Pump();
  if (!st.ok()) {
    End(std::move(st));
  } else if (codec_.Finished()) {
    // GOAWAY exchanged, or a protocol error of the peer answered with one.
    End(codec_.LastError().empty() ? base::Status(base::Ok()) : base::Error("http2: " + codec_.LastError()));
  }
}

void Connection::OnEnd(base::Status why) {
  base::MutexLock lock(mu_);
  End(std::move(why));
}

Status Connection::Route(std::string_view path, const MethodHandler** handler) {
  mu_.AssertHeld();  // the codec calls back from Feed, under mu_
  return core_.Route(path, handler);
}

bool Connection::OnRequest(Request& req) {
  mu_.AssertHeld();  // the codec calls back from Feed, under mu_
  // Calls of streams the client already reset may still be running; past
  // the stream limit new calls are refused until they finish.
  if (ended_ || calls_.size() >= core_.options.max_concurrent_streams) return false;
  auto call = std::make_shared<Call>(this, req.path);
  auto owned = std::make_shared<Request>(std::move(req));
  base::Status st = core_.workers.Run([self = shared_from_this(), call, owned] {
    self->RunCall(call, std::move(*owned));
  });
  if (!st.ok()) {
    if (core_.options.refusal_log) core_.options.refusal_log("grpc call refused: " + st.error().Text());
    return false;
  }
  calls_[owned->stream_id] = call;
  tasks_++;
  return true;
}

void Connection::RunCall(const std::shared_ptr<Call>& call, Request req) {
  std::string response;
  Status st = (*req.handler)(*call, req.message, &response);
  // The request's bytes go back to the budget before the answer is queued.
  std::string().swap(req.message);
  req.charge.Reset();
  base::MutexLock lock(mu_);
  calls_.erase(req.stream_id);
  tasks_--;
  if (!ended_ && !call->Cancelled()) {
    if (st.ok() && response.size() > core_.options.max_send_message) {
      st = Status(Code::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                std::to_string(response.size()) + " vs. " +
                                                std::to_string(core_.options.max_send_message) + ")");
      response.clear();
    }
    codec_.Answer(req.stream_id, st, std::move(response));
    Pump();
  }
  MaybeFinish();
}

void Connection::OnStreamClosed(int32_t stream_id) {
  mu_.AssertHeld();  // the codec calls back from Feed or TakeOutput, under mu_
  auto it = calls_.find(stream_id);
  if (it != calls_.end()) it->second->Cancel();  // its answer is dropped
}

void Connection::OnHandshake() {
  mu_.AssertHeld();  // the codec calls back from Feed, under mu_
  // The callback never takes mu_, so waiting for it here is safe.
  if (handshake_timer_ != 0) core_.timer.Cancel(std::exchange(handshake_timer_, 0));
}

void Connection::End(base::Status why) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(why);
  for (auto& [id, call] : calls_) call->Cancel();
  if (handshake_timer_ != 0) core_.timer.Cancel(std::exchange(handshake_timer_, 0));
  // Never waits; a writer blocked on the peer fails at once.
  conn_->Close();
  MaybeFinish();
}

void Connection::Pump() {
  if (writing_ || ended_) return;  // the writer picks up what was added
  writing_ = true;
  bool trim = false;
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      base::Status st = codec_.TakeOutput(&out_, kWriteChunk);
      trim |= codec_.TakeTrimHint();
      if (!st.ok()) {
        writing_ = false;
        End(std::move(st));
        return;
      }
      if (out_.empty()) break;
    }
    mu_.Unlock();
    base::Result<size_t> n = conn_->TryWrite(out_.data() + out_off_, out_.size() - out_off_);
    mu_.Lock();
    if (!n.ok()) {
      writing_ = false;
      End(std::move(n).error());
      return;
    }
    out_off_ += *n;
    if (out_off_ < out_.size()) {
      // The Conn would wait (a slow peer, no credit): a writer task takes
      // over, and writing_ stays set for it.
      tasks_++;
      base::Status st = core_.writers.Run([self = shared_from_this()] { self->WriteBlocking(); });
      if (!st.ok()) {
        tasks_--;
        writing_ = false;
        End(base::Error::Wrap("no writer for a slow peer", std::move(st).error()));
      }
      return;
    }
  }
  writing_ = false;
  if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
  if (trim) {
    // A big answer leaves its pages free inside the heap, where malloc keeps
    // them for later allocations that this mostly idle daemon rarely makes:
    // hand them back. Paid only after big answers.
    mu_.Unlock();
    malloc_trim(0);
    mu_.Lock();
  }
  MaybeFinish();
}

void Connection::WriteBlocking() {
  base::MutexLock lock(mu_);
  while (!ended_) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      base::Status st = codec_.TakeOutput(&out_, kWriteChunk);
      if (!st.ok()) {
        End(std::move(st));
        break;
      }
      if (out_.empty()) break;
    }
    lock.Unlock();
    // A peer that stops reading would block this write for ever; the stall
    // deadline closes the Conn instead.
    const uint64_t t = core_.timer.Arm(core_.options.write_stall_timeout, [this] {
      closed_by_timer_ = "peer stopped reading: write stalled past the deadline";
      conn_->Close();
    });
    base::Status st = conn_->Write(out_.data() + out_off_, out_.size() - out_off_);
    core_.timer.Cancel(t);
    lock.Lock();
    if (!st.ok()) {
      End(std::move(st));
      break;
    }
    out_off_ = out_.size();
  }
  writing_ = false;
  if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
  tasks_--;
  MaybeFinish();
}

void Connection::MaybeFinish() {
  if (!ended_ || tasks_ != 0 || writing_ || finished_) return;
  finished_ = true;
  // Report the cause, not the symptom: a deadline closes the Conn, which
  // the connection then sees as a failed read or write.
  base::Status why = end_reason_;
  if (const char* t = closed_by_timer_.load(); t != nullptr) why = base::Error(t);
  core_.Reap(id_, std::move(why));
}

}  // namespace grpc
