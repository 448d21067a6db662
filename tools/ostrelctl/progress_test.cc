#include "tools/ostrelctl/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrelctl {
namespace {

TEST(ProgressLine, ShowsBytesPercentRateAndEta) {
  EXPECT_EQ(ProgressLine(4 << 20, 10 << 20, 2.0),
            "4.0 MiB / 10.0 MiB   40% [=========>              ]  2.0 MiB/s  ETA 0:03");
  EXPECT_EQ(ProgressLine(0, 1000, 0.0), "0 B / 1000 B    0% [                        ]  --  ETA --");
  EXPECT_EQ(ProgressLine(1000, 1000, 0.5), "1000 B / 1000 B  100% [========================]  2.0 KiB/s  ETA 0:00");
  // An empty file is complete at once.
  EXPECT_EQ(ProgressLine(0, 0, 0.1), "0 B / 0 B  100% [========================]  --  ETA --");
}

TEST(Progress, DrawsNothingWhenDisabled) {
  std::ostringstream out;
  Progress p(out, 100, false);
  p.Update(50);
  p.Finish(100);
  EXPECT_EQ(out.str(), "");
}

TEST(Progress, RedrawsInPlaceAndEndsTheLine) {
  std::ostringstream out;
  Progress p(out, 100, true);
  p.Update(10);
  p.Finish(100);
  const std::string s = out.str();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), '\r');
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s.find("100 B / 100 B  100%"), std::string::npos) << s;
}

}  // namespace
}  // namespace ostrelctl
