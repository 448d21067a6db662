/*
 * Checks the text of the progress line for fixed inputs, then the exact bytes Progress writes to a
 * string stream, with the bar enabled and disabled.
 */
#include "tools/ostrelctl/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrelctl {
namespace {

TEST(ProgressLine, ShowsBytesPercentRateAndEta) {
  // 4 MiB in 2 s gives 2 MiB/s, and the 6 MiB left then take 3 s.
  EXPECT_EQ(ProgressLine(4 << 20, 10 << 20, 2.0),
            "4.0 MiB / 10.0 MiB   40% [=========>              ]  2.0 MiB/s  ETA 0:03");
  EXPECT_EQ(ProgressLine(0, 1000, 0.0), "0 B / 1000 B    0% [                        ]  --  ETA --");
  // 1000 bytes in 0.5 s is 2000 B/s, or 1.95 KiB/s, printed as 2.0.
  EXPECT_EQ(ProgressLine(1000, 1000, 0.5), "1000 B / 1000 B  100% [========================]  2.0 KiB/s  ETA 0:00");
  // An empty file is complete at once.
  EXPECT_EQ(ProgressLine(0, 0, 0.1), "0 B / 0 B  100% [========================]  --  ETA --");
  // A resumed copy: 4 MiB were there before; the rate counts the 2 MiB sent.
  EXPECT_EQ(ProgressLine(6 << 20, 10 << 20, 2.0, 4 << 20),
            "6.0 MiB / 10.0 MiB   60% [==============>         ]  1.0 MiB/s  ETA 0:04");
  // Time has passed but every done byte was resumed, so nothing was sent and there is no rate to
  // divide by.
  EXPECT_EQ(ProgressLine(4 << 20, 10 << 20, 0.5, 4 << 20),
            "4.0 MiB / 10.0 MiB   40% [=========>              ]  --  ETA --");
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

TEST(Progress, ALineWipesTheBarWhichComesBackOnTheNextUpdate) {
  std::ostringstream out;
  Progress p(out, 100, true);
  p.Update(10);
  // Holds only while the stream contains a single drawing, hence it is taken before Line.
  const size_t width = out.str().size() - 1;  // after the '\r'
  p.Line("ostrelctl: cp: skipped x");
  EXPECT_EQ(out.str().substr(width + 1), "\r" + std::string(width, ' ') + "\rostrelctl: cp: skipped x\n");
  // Emptied so that the next check sees only what the second Update writes.
  out.str("");
  p.Update(20);  // at once, not 100 ms later
  EXPECT_EQ(out.str().rfind("\r20 B / 100 B", 0), 0u) << out.str();

  std::ostringstream off;
  Progress q(off, 100, false);
  q.Update(10);
  // Without a bar there is nothing to wipe, so the text comes out with no '\r' or padding.
  q.Line("text");
  EXPECT_EQ(off.str(), "text\n");
}

}  // namespace
}  // namespace ostrelctl
