// RecordLimiter: at most one record of each kind per interval (1 s by
// default), so a peer that repeats a fault thousands of times a second
// (frames for streams that are gone, say) cannot fill the log. The records
// held back are counted, and the count goes out with the next record of
// that kind that passes, as the field suppressed=<n>; the record's own
// text stays as it is.
//
// Usage:
//   uint64_t held;
//   if (limiter.Allow("frame for missing stream", &held)) {
//     Entry e = held ? Entry().WithField("suppressed", std::to_string(held)) : Entry();
//     e.Warningf(...);
//   }
//
// Kinds are a fixed set chosen by the callers (one per call site), never
// text from the peer: the limiter keeps one small entry per kind for ever.
// Thread safety: Allow may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace logging {

class RecordLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // now is the clock (tests pass a fake one).
  explicit RecordLimiter(std::chrono::milliseconds interval = std::chrono::seconds(1),
                         Clock now = [] { return std::chrono::steady_clock::now(); });

  // True when a record of kind may go out now: the first one, and the first
  // one at least interval after the last that went out. *suppressed is then
  // set to the number held back since that one (0 when none); on false it is
  // left alone and this record is counted.
  bool Allow(std::string_view kind, uint64_t* suppressed) EXCLUDES(mu_);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };
  const std::chrono::milliseconds interval_;
  const Clock now_;
  base::Mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_ GUARDED_BY(mu_);
};

}  // namespace logging
