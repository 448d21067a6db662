// Reusable byte buffers for Data frames, shared by the threads of one
// session.
//
// A busy session allocates a buffer per Data frame on one thread (a writer,
// the receive thread) and frees it on another (the send thread, a reader).
// With the system allocator that means cross-thread frees into per-thread
// arenas, their lock contention and the trimming of freed memory; recycling
// the buffers here avoids all three. The pool keeps at most kMaxPooledBytes
// per session; beyond that buffers go back to the allocator.
//
// Thread safety: Get and Put may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace yamux {

// Bytes [0, size) are in use; the allocation holds capacity bytes. Not
// zero-filled.
struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;
};

class BufferPool {
 public:
  // Buffers are kept in size classes of a power of two from 4 KiB up to
  // the 256 KiB window, plus kSlack so a whole frame (header and a body of
  // a class size) fits the body's class: a 64 KiB write and the chunk it
  // arrives as share one class, and neither reaches the allocator's mmap
  // threshold (128 KiB) where every allocation would fault in fresh pages.
  static constexpr size_t kMinClass = 4 * 1024;
  static constexpr size_t kSlack = 64;
  static constexpr int kClasses = 7;  // 4 KiB .. 256 KiB
  static constexpr size_t kMaxPooledBytes = 4 * 1024 * 1024;

  static constexpr size_t ClassCapacity(int c) { return (kMinClass << c) + kSlack; }

  // A buffer of size n (capacity may be larger).
  Buffer Get(size_t n);
  // Takes b back for reuse, or frees it when the pool is full.
  void Put(Buffer b);

 private:
  // The smallest class holding n bytes; -1 when none does.
  static int ClassOf(size_t n);

  base::Mutex mu_;  // guards the block below
  std::vector<Buffer> free_[kClasses] GUARDED_BY(mu_);
  size_t pooled_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace yamux
