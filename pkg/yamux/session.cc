#include "pkg/yamux/session.h"

#include <limits>

#include "base/thread.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/yamux/session_core.h"

namespace yamux {

using base::Error;
using base::Result;
using base::Status;

// ---- Session: the public face ----

Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<backend::Transport> t, Config c, bool client) {
  BASE_RETURN_IF_ERROR(VerifyConfig(c));
  auto core = std::make_shared<SessionCore>(std::move(t), std::move(c), client);
  BASE_RETURN_IF_ERROR(core->Start());
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Result<std::unique_ptr<Session>> Session::Server(std::unique_ptr<backend::Transport> transport, Config config) {
  return Start(std::move(transport), std::move(config), false);
}
Result<std::unique_ptr<Session>> Session::Client(std::unique_ptr<backend::Transport> transport, Config config) {
  return Start(std::move(transport), std::move(config), true);
}
Result<std::unique_ptr<Session>> Session::Server(base::Fd socket, Config config) {
  return Start(std::make_unique<backend::SocketConn>(std::move(socket)), std::move(config), false);
}
Result<std::unique_ptr<Session>> Session::Client(base::Fd socket, Config config) {
  return Start(std::make_unique<backend::SocketConn>(std::move(socket)), std::move(config), true);
}

Session::~Session() {
  core_->Close();
  core_->Join();
}

Result<std::unique_ptr<backend::Conn>> Session::Accept() {
  auto s = AcceptStream();
  if (!s.ok()) return std::move(s).error();
  return std::unique_ptr<backend::Conn>(std::move(*s));
}

void Session::Close() { core_->Close(); }

Result<std::unique_ptr<Stream>> Session::AcceptStream() {
  auto s = core_->AcceptStream();
  if (!s.ok()) return std::move(s).error();
  return std::make_unique<Stream>(std::move(*s));
}

Result<std::unique_ptr<Stream>> Session::Open() {
  auto s = core_->OpenStream();
  if (!s.ok()) return std::move(s).error();
  return std::make_unique<Stream>(std::move(*s));
}

Status Session::GoAway() { return core_->GoAway(); }
Result<std::chrono::nanoseconds> Session::Ping() { return core_->Ping(); }
std::shared_ptr<const base::Notification> Session::Done() const { return core_->Done(); }
std::optional<Error> Session::EndReason() const { return core_->EndReason(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

// ---- SessionCore: life cycle and the calls that are not per frame ----

SessionCore::SessionCore(std::unique_ptr<backend::Transport> transport, Config config, bool client)
    : config_(std::move(config)),
      client_(client),
      log_(config_.log_sink),
      transport_(std::move(transport)),
      io_(transport_.get()),
      reader_(io_, config_.busy_poll, [this] { RunPumps(); }),
      next_id_(client ? 1 : 2) {}

SessionCore::~SessionCore() { Join(); }

Status SessionCore::Start() {
  {
    base::MutexLock l(send_mu_);
    next_keepalive_ = Clock::now() + config_.keepalive_interval;
  }
  // Named so that top -H, perf and gdb tell a session's threads apart.
  auto send = base::StartThread("yamux-send", [this] { SendMain(); });
  if (!send.ok()) {
    Shutdown(send.error());
    FinishDeliveries();
    base::MutexLock l(transport_mu_);
    transport_.reset();
    done_->Notify();
    return std::move(send).error();
  }
  send_thread_ = std::move(*send);
  auto recv = base::StartThread("yamux-recv", [this] { RecvMain(); });
  if (!recv.ok()) {
    // The receive thread's end, on this thread: the send thread stops, the
    // transport goes.
    Shutdown(recv.error());
    FinishDeliveries();
    send_thread_.join();
    base::MutexLock l(transport_mu_);
    transport_.reset();
    done_->Notify();
    return std::move(recv).error();
  }
  recv_thread_ = std::move(*recv);
  return base::Ok();
}

void SessionCore::Join() {
  // The receive thread joins the send thread before it ends.
  if (recv_thread_.joinable()) recv_thread_.join();
}

void SessionCore::Shutdown(Error reason, bool drain) {
  std::vector<std::shared_ptr<StreamCore>> streams;
  const Error reason_copy = reason;
  {
    base::MutexLock l(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    reason_ = std::move(reason);
    streams.reserve(streams_.size() + accept_q_.size());
    for (auto& [id, s] : streams_) streams.push_back(s);
    for (auto& s : accept_q_) streams.push_back(s);
    ended_streams_ = streams;
    streams_.clear();
    accept_q_.clear();
    accept_cv_.NotifyAll();
    ping_cv_.NotifyAll();
  }
  {
    // No frame is queued from here on, before the streams learn of the end:
    // a stream's handler may close it from within that news (a FIN), and
    // after a cut at a new host's first frame such a frame would reach the
    // new host. What was queued before still drains when asked to.
    base::MutexLock l(send_mu_);
    send_draining_ = true;
    room_cv_.NotifyAll();
  }
  for (auto& s : streams) s->ForceClose(reason_copy);
  if (drain) {
    const auto deadline = Clock::now() + config_.connection_write_timeout;
    base::MutexLock l(send_mu_);
    while (!send_stop_ && (!send_q_.empty() || send_busy_)) {
      if (!sent_cv_.WaitUntil(send_mu_, deadline)) break;
    }
  }
  {
    base::MutexLock l(send_mu_);
    send_stop_ = true;
    send_cv_.NotifyAll();
    room_cv_.NotifyAll();
  }
  // Wakes the threads blocked in the transport; the receive thread destroys
  // it once both are out.
  base::MutexLock l(transport_mu_);
  if (transport_) transport_->Close();
}

std::optional<Error> SessionCore::EndReason() const {
  base::MutexLock l(mu_);
  return reason_;
}

size_t SessionCore::NumStreams() const {
  base::MutexLock l(mu_);
  return streams_.size();
}

Result<std::shared_ptr<StreamCore>> SessionCore::AcceptStream() {
  for (;;) {
    std::shared_ptr<StreamCore> s;
    {
      base::MutexLock l(mu_);
      while (!shutdown_ && accept_q_.empty()) accept_cv_.Wait(mu_);
      if (shutdown_) return *reason_;
      s = std::move(accept_q_.front());
      accept_q_.pop_front();
    }
    // A stream the peer already reset is of no use to the caller.
    if (s->IsReset()) continue;
    Status st = s->SendAck();
    if (!st.ok()) {
      // Nobody will ever use the stream; forget it rather than leak it.
      RemoveStream(s->id());
      // The session ended while the ACK waited: the caller gets the reason it
      // ended (EOF for a hang-up), as when it was already over, rather than
      // the ACK's "session shutdown".
      base::MutexLock l(mu_);
      if (shutdown_ && reason_) return *reason_;
      return std::move(st).error();
    }
    return s;
  }
}

Result<std::shared_ptr<StreamCore>> SessionCore::OpenStream() {
  std::shared_ptr<StreamCore> s;
  {
    base::MutexLock l(mu_);
    if (shutdown_) return Error(kErrSessionShutdown);
    if (remote_go_away_) return Error(kErrRemoteGoAway);
    if (next_id_ >= std::numeric_limits<uint32_t>::max() - 1) return Error(kErrStreamsExhausted);
    uint32_t id = next_id_;
    next_id_ += 2;
    s = std::make_shared<StreamCore>(shared_from_this(), id, StreamState::kSYNSent);
    streams_[id] = s;
  }
  Header h{kProtoVersion, kTypeWindowUpdate, kFlagSYN, s->id(), config_.max_stream_window - kInitialStreamWindow};
  Status st = SendAndWait(EncodeFrame(h));
  if (!st.ok()) {
    RemoveStream(s->id());
    return std::move(st).error();
  }
  return s;
}

Status SessionCore::GoAway() {
  {
    base::MutexLock l(mu_);
    local_go_away_ = true;
  }
  return SendAndWait(EncodeFrame(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal}));
}

Result<std::chrono::nanoseconds> SessionCore::Ping() {
  uint32_t id;
  {
    base::MutexLock l(mu_);
    if (shutdown_) return Error(kErrSessionShutdown);
    id = next_ping_++;
    pings_[id] = false;
  }
  auto start = Clock::now();
  Status st = SendNoWait(EncodeFrame(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id}));
  const auto deadline = Clock::now() + config_.connection_write_timeout;
  base::MutexLock l(mu_);
  if (st.ok()) {
    while (!shutdown_ && !pings_[id]) {
      if (!ping_cv_.WaitUntil(mu_, deadline)) break;
    }
  }
  bool answered = pings_[id];
  pings_.erase(id);
  if (answered) return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (!st.ok()) return std::move(st).error();
  if (shutdown_) return Error(kErrSessionShutdown);
  return Error(kErrTimeout);
}

void SessionCore::RemoveStream(uint32_t id) {
  base::MutexLock l(mu_);
  streams_.erase(id);
}

bool SessionCore::SchedulePump(std::shared_ptr<StreamCore> s) {
  base::MutexLock l(pump_mu_);
  if (recv_done_) return false;
  pump_q_.push_back(std::move(s));
  pump_pending_.store(true);
  // Under pump_mu_: the receive thread destroys the transport only after
  // it set recv_done_.
  io_->WakeReader();
  return true;
}

void SessionCore::RunPumps() {
  // Checked before every frame: a plain load while nothing is pending.
  if (!pump_pending_.load(std::memory_order_relaxed) || !pump_pending_.exchange(false)) return;
  std::vector<std::shared_ptr<StreamCore>> q;
  {
    base::MutexLock l(pump_mu_);
    q.swap(pump_q_);
  }
  for (auto& s : q) s->Pump();
}

void SessionCore::FinishDeliveries() {
  std::vector<std::shared_ptr<StreamCore>> ended;
  {
    base::MutexLock l(mu_);
    ended.swap(ended_streams_);
  }
  for (auto& s : ended) s->Pump();
  for (;;) {
    std::vector<std::shared_ptr<StreamCore>> q;
    {
      base::MutexLock l(pump_mu_);
      if (pump_q_.empty()) {
        recv_done_ = true;
        return;
      }
      q.swap(pump_q_);
    }
    for (auto& s : q) s->Pump();
  }
}

std::shared_ptr<StreamCore> SessionCore::FindStream(uint32_t id) {
  base::MutexLock l(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

}  // namespace yamux
