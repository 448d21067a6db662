/*
 * Compares whole progress lines, from no calls done to all done.
 */
#include "tools/balsactl/progress.h"

#include <gtest/gtest.h>

namespace balsactl {
namespace {

TEST(CallProgressLine, CallsPercentBarAndTimeLeft) {
  // 1200 calls in 9.3 s leave 18800, about 145.7 s at that rate, shown as 2:26. With nothing done
  // there is no rate, hence "--"; one call short of the end still reads 99%.
  const struct {
    size_t done, total;
    double seconds;
    const char* want;
  } cases[] = {
      {0, 20000, 0, "apply: 0 / 20000 calls   0% [                    ]  ETA --"},
      {1200, 20000, 9.3, "apply: 1200 / 20000 calls   6% [=>                  ]  ETA 2:26"},
      {10000, 20000, 60, "apply: 10000 / 20000 calls  50% [==========>         ]  ETA 1:00"},
      {19999, 20000, 100, "apply: 19999 / 20000 calls  99% [===================>]  ETA 0:00"},
      {201, 201, 2, "apply: 201 / 201 calls 100% [====================]  ETA 0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallProgressLine(c.done, c.total, c.seconds), c.want);
}

}  // namespace
}  // namespace balsactl
