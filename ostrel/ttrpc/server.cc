#include "ostrel/ttrpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "ostrel/ttrpc/address.h"
#include "ostrel/ttrpc/connection.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "ostrel/ttrpc/thread_group.h"

namespace ttrpc {

// Everything the accept thread touches; shared so it outlives the Server.
struct Server::State : std::enable_shared_from_this<Server::State> {
  base::Fd listener;
  base::Fd wake;  // eventfd: written by Close, and when the last open connection ended
  std::shared_ptr<const MethodTable> table = std::make_shared<MethodTable>();
  std::shared_ptr<ThreadGroup> threads = ThreadGroup::Make();
  Limits limits;
  std::function<void()> on_idle;  // fixed before Start

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<Connection>> connections GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;  // connections not yet ended
  bool idle_pending GUARDED_BY(mu) = false;  // on_idle is due

  void ConnectionEnded();
  void WakeIfIdle(int running);
  // Reads the wake-up; runs on_idle when it is due. False once closed.
  bool TakeWake();

  void AcceptLoop();
  // Waits until the listener is readable or Close was called, at most
  // timeout_ms (-1: no limit), running on_idle when it is due. False once
  // closed.
  bool WaitReadable(int timeout_ms);
  // Waits up to timeout_ms for Close. True once closed.
  bool WaitClosed(int timeout_ms);
  void Adopt(base::Fd fd);
};

namespace {

// Pause after a failed accept, e.g. while descriptors are short.
constexpr int kBackoffMs = 100;

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Bind(std::string_view address, Limits limits) {
  auto parsed = ParseAddress(address);
  if (!parsed.ok()) return std::move(parsed).error();
  auto listener = Listen(*parsed);
  if (!listener.ok()) return std::move(listener).error();
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::Wrap("eventfd", base::LastSysError());
  auto state = std::make_shared<State>();
  state->listener = std::move(*listener);
  state->wake = std::move(wake);
  state->limits = limits;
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
  const uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  for (auto& weak : conns) {
    if (auto conn = weak.lock()) conn->Abort();
  }
}

bool Server::Shutdown(std::chrono::milliseconds timeout) {
  Close();
  return state_->threads->Wait(timeout);
}

int Server::RunningThreads() const { return state_->threads->Running(); }

bool Server::State::WaitReadable(int timeout_ms) {
  pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (!(fds[1].revents & POLLIN)) return true;
    if (!TakeWake()) return false;
    if (fds[0].revents & POLLIN) return true;
  }
}

void Server::State::AcceptLoop() {
  while (WaitReadable(-1)) {
    base::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      Adopt(std::move(fd));
      continue;
    }
    const int err = errno;
    // EAGAIN: another wake-up took the connection; ECONNABORTED: the client
    // left the queue. Anything else (descriptor or memory shortage above
    // all) is given a pause so the loop does not spin while it lasts.
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED && WaitClosed(kBackoffMs)) return;
  }
}

bool Server::State::WaitClosed(int timeout_ms) {
  pollfd p{wake.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // A wake-up that is not Close ends the pause early; accepting is retried.
  return n == 1 && !TakeWake();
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
  const uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

bool Server::State::TakeWake() {
  uint64_t count;
  (void)!::read(wake.get(), &count, sizeof count);
  {
    base::MutexLock lock(mu);
    if (closed) return false;
    if (!idle_pending || open > 0) return true;
    idle_pending = false;
  }
  threads->Reap();
  on_idle();
  return true;
}

void Server::State::Adopt(base::Fd fd) {
  {
    base::MutexLock lock(mu);
    ++open;
  }
  std::weak_ptr<State> weak = weak_from_this();
  auto ended = [weak] {
    if (auto state = weak.lock()) state->ConnectionEnded();
  };
  auto conn = Connection::Start(std::move(fd), table, threads, limits, std::move(ended));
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
