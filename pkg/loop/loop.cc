#include "pkg/loop/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/busy_poll.h"
#include "base/error.h"
#include "base/thread.h"

namespace loop {

namespace {
constexpr uint64_t kWakeKey = 0;
constexpr int kMaxEvents = 64;
}  // namespace

base::Result<std::shared_ptr<Loop>> Loop::Start(const char* name, std::chrono::nanoseconds busy_poll) {
  base::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return base::Error::Wrap("epoll_create1", base::LastSysError());
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::Wrap("eventfd", base::LastSysError());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return base::Error::Wrap("epoll add", base::LastSysError());
  }
  std::shared_ptr<Loop> l(new Loop(std::move(ep), std::move(wake)));
  l->weak_self_ = l;
  l->busy_poll_ = busy_poll;
  Loop* raw = l.get();
  base::Result<std::thread> t = base::StartThread(name, [raw] { raw->Run(); });
  if (!t.ok()) return std::move(t).error();
  l->thread_ = std::move(*t);
  return l;
}

Loop::Loop(base::Fd epoll, base::Fd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

Loop::~Loop() {
  Stop();
  if (thread_.joinable()) {
    // The last holder let go inside a task of this loop: Run returns to a
    // thread that touches nothing of the loop any more.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Dropped tasks may own objects that post again: those Posts now fail.
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(tasks_);
  }
}

bool Loop::Post(std::function<void()> fn) {
  bool wake;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(fn));
    wake = !std::exchange(woken_, true);
  }
  if (wake) WakeUp();
  return true;
}

void Loop::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  WakeUp();
}

void Loop::StopAndWait() {
  Stop();
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  // What never ran goes now, not with the loop: a task, timer or end-of-
  // wake-up callback may hold what holds the loop (an answer posted for a
  // connection), a cycle that would keep both for ever.
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(tasks_);
  }
  dropped.clear();
  timers_.clear();
  timer_when_.clear();
  at_end_.clear();
}

void Loop::WakeUp() {
  const uint64_t one = 1;
  // Never fails short of a bug: the counter cannot overflow with one add
  // per drain.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

base::Status Loop::Watch(int fd, uint32_t events, Watcher* w) {
  const uint64_t key = next_key_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Error::Wrap("epoll add", base::LastSysError());
  }
  watchers_[key] = {fd, w};
  keys_[fd] = key;
  return base::Ok();
}

base::Status Loop::Change(int fd, uint32_t events) {
  auto it = keys_.find(fd);
  if (it == keys_.end()) return base::Error("epoll mod: descriptor not watched");
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
    return base::Error::Wrap("epoll mod", base::LastSysError());
  }
  return base::Ok();
}

void Loop::Unwatch(int fd) {
  auto it = keys_.find(fd);
  if (it == keys_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(it->second);
  keys_.erase(it);
}

uint64_t Loop::At(Clock::time_point when, std::function<void()> cb) {
  const uint64_t id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), std::move(cb));
  timer_when_[id] = when;
  return id;
}

void Loop::Cancel(uint64_t id) {
  auto it = timer_when_.find(id);
  if (it == timer_when_.end()) return;
  timers_.erase({it->second, id});
  timer_when_.erase(it);
}

void Loop::AtEnd(std::function<void()> fn) { at_end_.push_back(std::move(fn)); }

int Loop::TimeoutMs() const {
  if (timers_.empty()) return -1;
  const auto first = timers_.begin()->first.first;
  const auto now = Clock::now();
  if (first <= now) return 0;
  // Rounded up, so a timer never fires early and the loop never spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

int Loop::Wait(epoll_event* events, int max) {
  base::BusyPoll poll(busy_poll_);
  while (poll.Next()) {
    const int n = ::epoll_wait(epoll_.get(), events, max, 0);
    if (n != 0) return n;
  }
  return ::epoll_wait(epoll_.get(), events, max, TimeoutMs());
}

void Loop::Run() {
  thread_id_ = std::this_thread::get_id();
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (stopped_) break;
    }
    const int n = Wait(events, kMaxEvents);
    if (n < 0 && base::LastErrno() != EINTR) break;  // a bad epoll descriptor: nothing can be served
    // Held through the wake-up, so a callback that drops the last holder
    // does not free the loop under it. Not held while waiting: a loop
    // nobody holds any more must be free to go.
    std::shared_ptr<Loop> self = weak_self_.lock();
    if (self == nullptr) return;  // being destroyed: the destructor waits for this thread
    now_ = Clock::now();
    if (n > 0) RunReady(events, n);
    RunTasks();
    RunTimers();
    RunAtEnd();
    std::weak_ptr<Loop> alive = self;
    self.reset();  // may destroy the loop, on this thread
    if (alive.expired()) return;  // touch nothing of it any more
  }
}

void Loop::RunReady(const epoll_event* events, int n) {
  for (int i = 0; i < n; i++) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      base::MutexLock lock(mu_);
      woken_ = false;
      continue;
    }
    // Looked up for every event: an earlier watcher of this wake-up may
    // have removed this one.
    auto it = watchers_.find(key);
    if (it == watchers_.end()) continue;
    it->second.watcher->OnReady(events[i].events);
  }
}

void Loop::RunTasks() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      base::MutexLock lock(mu_);
      if (tasks_.empty() || stopped_) return;
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }
}

void Loop::RunTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timer_when_.erase(node.key().second);
    node.mapped()();
  }
}

void Loop::RunAtEnd() {
  // Callbacks may add more (a flush that frees room for another writer).
  while (!at_end_.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(at_end_);
    for (auto& fn : batch) fn();
  }
}

}  // namespace loop
