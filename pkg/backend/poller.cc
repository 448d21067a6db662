#include "pkg/backend/poller.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/io.h"
#include "base/thread.h"

namespace backend {

using base::Error;
using base::Result;
using base::Status;

namespace {
constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kEventsPerWait = 64;
}  // namespace

Poller& Poller::Get() {
  // Never destroyed: connections may outlive static destruction at exit.
  static Poller* const poller = new Poller();
  return *poller;
}

std::thread::id Poller::thread_id() {
  base::MutexLock l(mu_);
  return thread_id_;
}

Status Poller::StartLocked() {
  if (started_) return base::Ok();
  if (!epoll_) {
    epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return Error::Wrap("create epoll fd", base::LastSysError());
  }
  const int ep = epoll_.get();
  auto t = base::StartThread("conn-poller", [this, ep] { Run(ep); });
  if (!t.ok()) return std::move(t).error();
  thread_id_ = t->get_id();
  // Runs for the life of the process, like the poller.
  t->detach();
  started_ = true;
  return base::Ok();
}

Status Poller::Add(int fd, ConnHandler* h, std::atomic<uint64_t>* key_out) {
  base::MutexLock l(mu_);
  BASE_RETURN_IF_ERROR(StartLocked());
  const uint64_t key = next_key_++;
  key_out->store(key);
  // In the table first: a report may come at once (it waits for mu_).
  entries_[key] = Entry{fd, h};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    Error e = base::LastSysError();
    entries_.erase(key);
    key_out->store(0);
    return Error::Wrap("epoll add", std::move(e));
  }
  return base::Ok();
}

void Poller::Remove(uint64_t key) {
  base::MutexLock l(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  // From within the callback: the poller looks the key up again before
  // any later callback, and finds it gone.
  if (std::this_thread::get_id() == thread_id_) return;
  while (running_ == key) idle_cv_.Wait(mu_);
}

void Poller::Forget(uint64_t key, int fd) {
  base::MutexLock l(mu_);
  if (entries_.erase(key) > 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::Run(int ep) {
  std::vector<uint8_t> buf(kReadBuffer);
  epoll_event events[kEventsPerWait];
  for (;;) {
    int n = ::epoll_wait(ep, events, kEventsPerWait, -1);
    if (n < 0) {
      // Nothing but a signal should get here; never spin on a failure.
      if (base::LastErrno() != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Keys are never reused, so a report for a descriptor removed since
    // the wait finds no entry and is skipped.
    for (int i = 0; i < n; i++) Serve(events[i].data.u64, buf);
  }
}

void Poller::Serve(uint64_t key, std::vector<uint8_t>& buf) {
  Entry e;
  {
    base::MutexLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    e = it->second;
    running_ = key;
  }
  ssize_t r;
  int err = 0;
  do {
    r = ::recv(e.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    err = r < 0 ? base::LastErrno() : 0;
  } while (r < 0 && err == EINTR);
  if (r > 0) {
    e.handler->OnBytes(buf.data(), static_cast<size_t>(r));
  } else if (r == 0 || (err != EAGAIN && err != EWOULDBLOCK)) {
    // Ended: not watched any more, so the end comes once.
    Forget(key, e.fd);
    e.handler->OnEnd(r == 0 ? base::Ok() : Status(Error::Sys(err)));
  }
  {
    base::MutexLock l(mu_);
    running_ = 0;
  }
  idle_cv_.NotifyAll();
}

}  // namespace backend
