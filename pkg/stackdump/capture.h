// Thread capture for the stack dumps (internal to pkg/stackdump).
//
// Each other thread is sent a real-time signal whose handler records its own
// call stack into a static table and then waits; once every thread has
// answered (or two seconds passed) all are released together, so the stacks
// are one consistent snapshot. Allocates nothing and uses only
// async-signal-safe calls, so the crash handler can use it too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace stackdump::capture {

inline constexpr int kMaxThreads = 1024;
inline constexpr int kMaxFrames = 64;

struct ThreadSlot {
  pid_t tid;
  char name[20];
  char state;
  bool answered;
  int depth;
  int frames_left_out;  // frames beyond kMaxFrames, outermost ones
  uintptr_t pcs[kMaxFrames];
};

// Installs the capture signal's handler. Later calls do nothing.
void InstallHandler();

// Held around a capture and the reading of its table: one at a time.
std::timed_mutex& Lock();

// With Lock() held: fills the table with the threads of the process, the
// calling thread first, at most max_threads (kMaxThreads at most; a smaller
// figure is for tests), and returns how many. Pcs are call sites, innermost
// first.
int CaptureAll(int max_threads = kMaxThreads);

// With Lock() held: how many threads the last CaptureAll left out.
int ThreadsLeftOut();

// Without the lock: only the calling thread, into a slot of its own.
const ThreadSlot& CaptureSelf(ThreadSlot* slot);

// The table CaptureAll filled.
const ThreadSlot* Table();

// Decimal text of v into buf (at least 21 bytes); returns its length.
size_t Decimal(uint64_t v, char* buf);

}  // namespace stackdump::capture
