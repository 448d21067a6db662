#include "ostrel/ttrpc/server.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/socket.h"
#include "base/vsock_peer.h"
#include "ostrel/ttrpc/address.h"
#include "ostrel/ttrpc/connection.h"
#include "ostrel/ttrpc/thread_group.h"
#include "ostrel/ttrpc/warn.h"

namespace ttrpc {

// Refusals past the connection cap: a warning at most once a second, with
// the number of refusals since the last one.
class RefusalNotes {
 public:
  // The warning to give for one more refusal, or "" while the last one is
  // less than a second old.
  std::string Refused(int cap);

 private:
  using Clock = std::chrono::steady_clock;
  bool warned_ = false;
  Clock::time_point last_;
  uint64_t unwarned_ = 0;
};

// Everything the accept thread touches; shared so it outlives the Server.
struct Server::State : std::enable_shared_from_this<Server::State> {
  // Woken by Close, and when the last open connection ended.
  std::unique_ptr<base::Acceptor> acceptor;
  std::shared_ptr<const MethodTable> table = std::make_shared<MethodTable>();
  std::shared_ptr<ThreadGroup> threads = ThreadGroup::Make();
  Limits limits;
  std::shared_ptr<SharedBudget> shared;  // every connection's bytes together
  bool vsock = false;                    // peers are checked (base/vsock_peer.h)
  std::function<void()> on_idle;  // fixed before Start

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<Connection>> connections GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;  // connections not yet ended
  bool idle_pending GUARDED_BY(mu) = false;  // on_idle is due
  RefusalNotes refusals GUARDED_BY(mu);

  void ConnectionEnded();
  void WakeIfIdle(int running);
  // On the accept thread after a wake-up: runs on_idle when it is due.
  void RunIdleIfDue();

  void AcceptLoop();
  void Adopt(base::Fd fd);
  // False, with a warning, for a vsock peer that is not to be served.
  bool PeerAdmitted(int fd) const;
  // Counts a new connection open; false, with a warning (rate-limited), at
  // the cap.
  bool Admit();
};

namespace {

// Pause after a failed accept, e.g. while descriptors are short.
constexpr std::chrono::milliseconds kBackoff{100};

// Never shown: the accept loop ends quietly once the server is closed.
constexpr char kClosedText[] = "ttrpc server closed";

}  // namespace

std::string RefusalNotes::Refused(int cap) {
  const Clock::time_point now = Clock::now();
  if (warned_ && now - last_ < std::chrono::seconds(1)) {
    ++unwarned_;
    return "";
  }
  std::string text = "refusing a connection: " + std::to_string(cap) + " connections are open, the most served";
  if (unwarned_ > 0) text += " (and " + std::to_string(unwarned_) + " more refused since the last warning)";
  warned_ = true;
  last_ = now;
  unwarned_ = 0;
  return text;
}

base::Result<std::unique_ptr<Server>> Server::Bind(std::string_view address, Limits limits) {
  auto parsed = ParseAddress(address);
  if (!parsed.ok()) return std::move(parsed).error();
  auto listener = Listen(*parsed);
  if (!listener.ok()) return std::move(listener).error();
  auto acceptor = base::Acceptor::Make(std::move(*listener), kClosedText);
  if (!acceptor.ok()) return base::Error::Wrap("eventfd", std::move(acceptor).error());
  auto state = std::make_shared<State>();
  state->acceptor = std::move(*acceptor);
  state->limits = limits;
  state->shared = std::make_shared<SharedBudget>(limits.shared_budget);
  state->vsock = parsed->kind == ListenAddress::Kind::kVsock;
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { Close(); }

void Server::Register(MethodTable table) { state_->table = std::make_shared<const MethodTable>(std::move(table)); }

void Server::OnIdle(std::function<void()> fn) { state_->on_idle = std::move(fn); }

base::Status Server::Start() {
  auto state = state_;
  std::weak_ptr<State> weak = state;
  state->threads->OnFinished([weak](int running) {
    if (auto s = weak.lock()) s->WakeIfIdle(running);
  });
  auto running = std::make_shared<base::Notification>();
  BASE_RETURN_IF_ERROR(state->threads->Spawn("ttrpc-accept", [state, running] {
    running->Notify();
    state->AcceptLoop();
  }));
  running->Wait();
  return base::Ok();
}

void Server::Close() {
  std::vector<std::weak_ptr<Connection>> conns;
  {
    base::MutexLock lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    conns.swap(state_->connections);
  }
  state_->acceptor->Close();
  for (auto& weak : conns) {
    if (auto conn = weak.lock()) conn->Abort();
  }
}

bool Server::Shutdown(std::chrono::milliseconds timeout) {
  Close();
  return state_->threads->Wait(timeout);
}

int Server::RunningThreads() const { return state_->threads->Running(); }

void Server::State::AcceptLoop() {
  const std::function<void()> on_wake = [this] { RunIdleIfDue(); };
  for (;;) {
    auto fd = acceptor->Accept(on_wake);
    if (fd.ok()) {
      Adopt(std::move(*fd));
      continue;
    }
    // Closed, or a failure (descriptor or memory shortage above all) that is
    // given a pause so the loop does not spin while it lasts. A wake-up that
    // is not Close ends the pause early; accepting is retried.
    if (!acceptor->Pause(kBackoff, on_wake)) return;
  }
}

void Server::State::ConnectionEnded() {
  {
    base::MutexLock lock(mu);
    if (--open > 0 || closed || !on_idle) return;
    idle_pending = true;
  }
  WakeIfIdle(threads->Running());
}

// on_idle waits until only the accept thread runs: the threads of ended
// connections may still be finishing calls, and a thread's end touches
// memory again. The accept thread runs it, after reaping them.
void Server::State::WakeIfIdle(int running) {
  if (running > 1) return;
  {
    base::MutexLock lock(mu);
    if (!idle_pending || open > 0 || closed) return;
  }
  acceptor->Wake();
}

void Server::State::RunIdleIfDue() {
  {
    base::MutexLock lock(mu);
    if (closed || !idle_pending || open > 0) return;
    idle_pending = false;
  }
  threads->Reap();
  on_idle();
}

// Peers other than the host are refused: the agent runs commands as root for
// whoever it serves.
bool Server::State::PeerAdmitted(int fd) const {
  if (!vsock) return true;
  auto peer = base::PeerAddress(fd);
  if (!peer.ok()) return false;  // gone already
  const uint32_t cid = peer->vsock_cid();
  if (base::VsockPeerAdmittedHere(cid)) return true;
  Warn("refusing a vsock peer with cid " + std::to_string(cid) + ": only the host (cid 2) is served");
  return false;
}

bool Server::State::Admit() {
  std::string warning;
  {
    base::MutexLock lock(mu);
    if (open < limits.max_connections) {
      ++open;
      return true;
    }
    warning = refusals.Refused(limits.max_connections);
  }
  if (!warning.empty()) Warn(warning);
  return false;
}

void Server::State::Adopt(base::Fd fd) {
  // A refused connection is closed at once (fd goes out of scope).
  if (!PeerAdmitted(fd.get()) || !Admit()) return;
  std::weak_ptr<State> weak = weak_from_this();
  auto ended = [weak] {
    if (auto state = weak.lock()) state->ConnectionEnded();
  };
  auto conn = Connection::Start(std::move(fd), table, threads, limits, std::move(ended), shared);
  if (!conn.ok()) return;  // the socket is closed with the failed connection (which counts it ended)
  base::MutexLock lock(mu);
  if (closed) {
    (*conn)->Abort();
    return;
  }
  std::erase_if(connections, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  connections.push_back(*conn);
}

}  // namespace ttrpc
