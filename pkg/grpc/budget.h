// A process-wide budget of bytes (request bytes buffered by all
// connections), and the move-only charge that gives its bytes back when it
// goes out of scope.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace grpc {

// Thread safety: all methods may be called from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false (taking nothing) when that would pass the limit.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  bool Exhausted() const { return used_.load(std::memory_order_relaxed) >= limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Bytes taken from a budget; given back by Reset or the destructor.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  explicit BudgetCharge(ByteBudget* budget) : budget_(budget) {}
  BudgetCharge(BudgetCharge&& o) noexcept : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = o.budget_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BudgetCharge() { Reset(); }

  // Adds n bytes to the charge; false when the budget has no room for them.
  bool Grow(size_t n) {
    if (budget_ == nullptr || !budget_->TryTake(n)) return false;
    bytes_ += n;
    return true;
  }
  void Reset() {
    if (budget_ != nullptr && bytes_ != 0) budget_->Give(bytes_);
    bytes_ = 0;
  }
  size_t bytes() const { return bytes_; }

 private:
  ByteBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace grpc
