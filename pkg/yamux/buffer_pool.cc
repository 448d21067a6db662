#include "pkg/yamux/buffer_pool.h"

namespace yamux {

int BufferPool::ClassOf(size_t n) {
  for (int c = 0; c < kClasses; c++) {
    if (n <= ClassCapacity(c)) return c;
  }
  return -1;
}

Buffer BufferPool::Get(size_t n) {
  const int c = ClassOf(n);
  if (c >= 0) {
    base::MutexLock l(mu_);
    auto& list = free_[c];
    if (!list.empty()) {
      Buffer b = std::move(list.back());
      list.pop_back();
      pooled_bytes_ -= b.capacity;
      b.size = n;
      return b;
    }
  }
  // Allocated at the class's full size so the buffer fits any request of
  // its class when it comes back.
  Buffer b;
  b.capacity = c >= 0 ? ClassCapacity(c) : n;
  b.data = std::make_unique_for_overwrite<uint8_t[]>(b.capacity);
  b.size = n;
  return b;
}

void BufferPool::Put(Buffer b) {
  if (!b.data) return;
  const int c = ClassOf(b.capacity);
  // Only buffers made by Get (exactly a class size) come back into a class.
  if (c < 0 || b.capacity != ClassCapacity(c)) return;
  base::MutexLock l(mu_);
  if (pooled_bytes_ + b.capacity > kMaxPooledBytes) return;  // freed after the lock is dropped
  pooled_bytes_ += b.capacity;
  free_[c].push_back(std::move(b));
}

}  // namespace yamux
