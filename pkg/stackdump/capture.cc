#include "pkg/stackdump/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>

#include "base/error.h"
#include <cstdlib>
#include <cstring>

namespace stackdump::capture {

namespace {

constexpr long kTimeoutNs = 2'000'000'000;

// Slot states: the dumper requests, the thread's handler captures.
enum : int { kIdle, kRequested, kCapturing, kDone, kAbandoned };

// Static so that a late signal never touches freed memory; the pages are
// only touched by threads that exist.
ThreadSlot g_slots[kMaxThreads];
std::atomic<int> g_state[kMaxThreads];
std::atomic<int> g_count{0};
int g_threads_left_out = 0;  // guarded by g_capture_mu
std::atomic<bool> g_release{true};
std::timed_mutex g_capture_mu;  // one capture at a time; guards g_slots

// A real-time signal nobody else in the program uses.
int CaptureSignal() { return SIGRTMIN + 3; }

long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

void Nap() {
  timespec ts{0, 200'000};
  nanosleep(&ts, nullptr);
}

struct UnwindState {
  uintptr_t* pcs;
  int max;
  int depth;
  int skip;
  int left_out;
};

_Unwind_Reason_Code UnwindStep(_Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  int before = 0;
  uintptr_t pc = _Unwind_GetIPInfo(ctx, &before);
  if (pc == 0) return _URC_END_OF_STACK;
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  if (st->depth >= st->max) {
    // Walked on only to count what the dump leaves out.
    ++st->left_out;
    return _URC_NO_REASON;
  }
  // Return addresses point after the call; step back into it for lookup.
  st->pcs[st->depth++] = before ? pc : pc - 1;
  return _URC_NO_REASON;
}

// Fills slot's pcs and depth, and counts the frames beyond them.
__attribute__((noinline)) void Unwind(ThreadSlot* slot, int skip) {
  UnwindState st{slot->pcs, kMaxFrames, 0, skip, 0};
  _Unwind_Backtrace(UnwindStep, &st);
  slot->depth = st.depth;
  slot->frames_left_out = st.left_out;
}

__attribute__((noinline)) void CaptureHandler(int, siginfo_t*, void*) {
  base::SavedErrno saved;
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  int n = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_slots[i].tid != me) continue;
    int expected = kRequested;
    if (!g_state[i].compare_exchange_strong(expected, kCapturing)) break;
    // Skip Unwind, this handler and the signal trampoline: the stack
    // starts where the thread was interrupted.
    Unwind(&g_slots[i], 3);
    g_state[i].store(kDone, std::memory_order_release);
    // Stay parked until every thread is captured, so the snapshot holds.
    long deadline = NowNs() + 2 * kTimeoutNs;
    while (!g_release.load(std::memory_order_acquire) && NowNs() < deadline) Nap();
    break;
  }
}

// Reads a small /proc file into buf (NUL-terminated); returns its length.
ssize_t ReadSmall(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, size - 1);
  } while (n < 0 && base::LastErrno() == EINTR);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return n;
}

void DescribeThread(ThreadSlot* slot) {
  char path[64] = "/proc/self/task/";
  size_t len = strlen(path);
  len += Decimal(static_cast<uint64_t>(slot->tid), path + len);
  char buf[512];
  memcpy(path + len, "/comm", 6);
  slot->name[0] = '\0';
  if (ReadSmall(path, buf, sizeof buf) > 0) {
    size_t n = strcspn(buf, "\n");
    if (n >= sizeof slot->name) n = sizeof slot->name - 1;
    memcpy(slot->name, buf, n);
    slot->name[n] = '\0';
  }
  memcpy(path + len, "/stat", 6);
  slot->state = '?';
  if (ReadSmall(path, buf, sizeof buf) > 0) {
    const char* close_paren = strrchr(buf, ')');
    if (close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] != '\0') slot->state = close_paren[2];
  }
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Fills g_slots with the threads of the process, the caller first, at
// most max; counts the others in g_threads_left_out.
int ListThreads(pid_t self, int max) {
  int count = 0;
  g_threads_left_out = 0;
  g_slots[count++].tid = self;
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return count;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      pid_t tid = static_cast<pid_t>(atol(d->d_name));
      if (tid == self) continue;
      if (count < max) {
        g_slots[count++].tid = tid;
      } else {
        ++g_threads_left_out;
      }
    }
  }
  close(fd);
  return count;
}

// Captures every thread into g_slots; g_capture_mu must be held.
__attribute__((noinline)) int CaptureLocked(int max_threads) {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t pid = getpid();
  int count = ListThreads(self, max_threads < 1 ? 1 : max_threads > kMaxThreads ? kMaxThreads : max_threads);
  for (int i = 0; i < count; ++i) {
    DescribeThread(&g_slots[i]);
    g_slots[i].depth = 0;
    g_slots[i].frames_left_out = 0;
    g_slots[i].answered = false;
    g_state[i].store(i == 0 ? kDone : kRequested);
  }
  g_release.store(false, std::memory_order_release);
  g_count.store(count, std::memory_order_release);
  for (int i = 1; i < count; ++i) {
    if (syscall(SYS_tgkill, pid, g_slots[i].tid, CaptureSignal()) != 0) g_state[i].store(kAbandoned);
  }
  Unwind(&g_slots[0], 2);
  long deadline = NowNs() + kTimeoutNs;
  for (int i = 1; i < count; ++i) {
    while (g_state[i].load(std::memory_order_acquire) != kDone && g_state[i].load() != kAbandoned &&
           NowNs() < deadline) {
      Nap();
    }
  }
  g_release.store(true, std::memory_order_release);
  for (int i = 0; i < count; ++i) {
    int expected = kRequested;
    g_state[i].compare_exchange_strong(expected, kAbandoned);
    g_slots[i].answered = g_state[i].load(std::memory_order_acquire) == kDone;
  }
  g_count.store(0, std::memory_order_release);
  return count;
}

}  // namespace

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = CaptureHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(CaptureSignal(), &sa, nullptr);
  });
}

size_t Decimal(uint64_t v, char* buf) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return n;
}

std::timed_mutex& Lock() { return g_capture_mu; }

int CaptureAll(int max_threads) { return CaptureLocked(max_threads); }

int ThreadsLeftOut() { return g_threads_left_out; }

const ThreadSlot& CaptureSelf(ThreadSlot* slot) {
  slot->tid = static_cast<pid_t>(syscall(SYS_gettid));
  DescribeThread(slot);
  Unwind(slot, 1);
  slot->answered = true;
  return *slot;
}

const ThreadSlot* Table() { return g_slots; }

}  // namespace stackdump::capture
