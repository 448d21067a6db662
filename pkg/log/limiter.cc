/*
 * Decides for each kind whether a record may go out, by comparing the clock with the time of the
 * last one that did.
 */
#include "pkg/log/limiter.h"

#include <utility>

namespace logging {

RecordLimiter::RecordLimiter(std::chrono::milliseconds interval, Clock now)
    : interval_(interval), now_(std::move(now)) {}

bool RecordLimiter::Allow(std::string_view kind, uint64_t* suppressed) {
  const auto now = now_();
  base::MutexLock l(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(kind), Kind{now, 0});
    *suppressed = 0;
    return true;
  }
  Kind& k = it->second;
  if (now - k.last < interval_) {
    // A refused record leaves last alone, so a steady flood still lets one out per interval.
    k.held++;
    return false;
  }
  k.last = now;
  *suppressed = std::exchange(k.held, 0);
  return true;
}

}  // namespace logging
