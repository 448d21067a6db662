#include "pkg/log/limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace logging {
namespace {

using std::chrono::milliseconds;

// Records of two kinds at given times on a fake clock: which go out, and
// the count each carries of those held back before it.
TEST(RecordLimiterTest, OnePerKindPerIntervalWithTheCountHeldBack) {
  struct Event {
    int at_ms;
    const char* kind;
    bool allowed;
    uint64_t suppressed;  // when allowed
  };
  const Event events[] = {
      {0, "a", true, 0},        // the first of a kind goes out
      {0, "a", false, 0},       // the same instant: held back
      {1, "b", true, 0},        // another kind has its own allowance
      {500, "a", false, 0},
      {999, "a", false, 0},     // just short of the interval
      {1000, "a", true, 3},     // a full interval after the last that went out
      {1000, "b", false, 0},
      {1001, "b", true, 1},
      {1500, "a", false, 0},
      {5000, "a", true, 1},     // long quiet: goes out, with the one held back
      {6000, "a", true, 0},     // nothing held back since: no count
  };
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto start = now;
  RecordLimiter limiter(std::chrono::seconds(1), [&] { return now; });
  for (const Event& e : events) {
    SCOPED_TRACE(std::to_string(e.at_ms) + " ms, kind " + e.kind);
    now = start + milliseconds(e.at_ms);
    uint64_t suppressed = 12345;
    EXPECT_EQ(limiter.Allow(e.kind, &suppressed), e.allowed);
    EXPECT_EQ(suppressed, e.allowed ? e.suppressed : 12345u);
  }
}

// A flood at one instant lets one record out, however long it is.
TEST(RecordLimiterTest, AFloodLetsOneOut) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  RecordLimiter limiter(std::chrono::seconds(1), [&] { return now; });
  int out = 0;
  uint64_t suppressed = 0;
  for (int i = 0; i < 100000; i++) out += limiter.Allow("junk", &suppressed) ? 1 : 0;
  EXPECT_EQ(out, 1);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(limiter.Allow("junk", &suppressed));
  EXPECT_EQ(suppressed, 99999u);
}

}  // namespace
}  // namespace logging
