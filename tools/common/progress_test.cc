/*
 * Pins down the bar and time texts from tables, and LiveLine by the exact bytes it writes to
 * string streams. A hand-moved clock replaces the real one, so interval checks don't depend on the
 * machine's speed.
 */
#include "tools/common/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tools {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The table includes done beyond total, which is capped at a full bar, and a total of 0, which
// counts as complete.
TEST(ProgressCells, FillsTheShareDoneWithAHead) {
  const struct {
    uint64_t done, total;
    const char* want;
  } cases[] = {
      {0, 10, "          "},  {1, 10, "=>        "}, {5, 10, "=====>    "}, {9, 10, "=========>"},
      {10, 10, "=========="}, {12, 10, "=========="}, {0, 0, "=========="}, {1, 3, "===>      "},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressCells(c.done, c.total, 10), c.want) << c.done << "/" << c.total;
}

// 1 of 1000 in 10 s leaves 9990 s, "2:46:30". 1 of 3 in 0.25 s leaves 0.5 s, which rounds up to
// "0:01".
TEST(EtaText, TimeLeftAtTheRateSoFar) {
  const struct {
    uint64_t done, total;
    double seconds;
    const char* want;
  } cases[] = {
      {0, 100, 5, "--"},      {10, 100, 0, "--"},       {50, 100, 30, "0:30"},     {10, 100, 10, "1:30"},
      {100, 100, 7, "0:00"},  {1, 1000, 10, "2:46:30"}, {1, 3, 0.25, "0:01"},      {120, 100, 3, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(EtaText(c.done, c.total, c.seconds), c.want) << c.done << "/" << c.total;
}

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now{};
  LiveLine::Clock Fn() {
    // The function refers to this object, so the FakeClock must outlive the LiveLine and stay in
    // place; the tests declare it first.
    return [this] { return now; };
  }
};

// The interval runs from the last draw, not on a fixed grid: after the draw at 350 ms, 449 is too
// early and 450 is due.
TEST(LiveLine, UpdatesAtMostOncePerInterval) {
  // Each step: ms since the start, then whether an update is due then.
  const struct {
    int at_ms;
    bool due;
  } steps[] = {{0, true}, {1, false}, {99, false}, {100, true}, {150, false}, {199, false}, {350, true}, {449, false},
               {450, true}};
  FakeClock clock;
  std::ostringstream out;
  LiveLine line(out, true, milliseconds(100), clock.Fn());
  int updates = 0;
  for (const auto& s : steps) {
    clock.now = TimePoint{} + milliseconds(s.at_ms);
    EXPECT_EQ(line.Due(), s.due) << "at " << s.at_ms << " ms";
    // The count in the text shows which steps drew: those at 0, 100, 350 and 450 ms.
    if (line.Due()) line.Update("n=" + std::to_string(++updates));
  }
  EXPECT_EQ(out.str(), "\rn=1\rn=2\rn=3\rn=4");
  EXPECT_DOUBLE_EQ(line.Elapsed(), 0.45);
}

TEST(LiveLine, PadsOverALongerLineAndClearsBeforeOtherOutput) {
  FakeClock clock;
  std::ostringstream out;
  LiveLine line(out, true, milliseconds(100), clock.Fn());
  line.Update("12345");
  clock.now += milliseconds(100);
  line.Update("abc");
  // "abc" gets two spaces to cover the "45" left from the longer text.
  EXPECT_EQ(out.str(), "\r12345\rabc  ");
  line.Clear();
  // Three spaces are enough, because the padding had already blanked the other two columns.
  EXPECT_EQ(out.str(), "\r12345\rabc  \r   \r");
  line.Clear();  // nothing shown: nothing to erase
  EXPECT_EQ(out.str(), "\r12345\rabc  \r   \r");
  // The clock hasn't moved since the last draw, so only the reset in Clear can make this true.
  EXPECT_TRUE(line.Due());  // a later update draws at once
}

TEST(LiveLine, LiftsItselfOnlyForOutputOnTheSameTerminal) {
  FakeClock clock;
  std::ostringstream bar, other;
  LiveLine line(bar, true, milliseconds(100), clock.Fn());
  line.Print(bar, true, "first\n");  // nothing drawn yet: nothing to lift
  EXPECT_EQ(bar.str(), "first\n");
  // Empties the buffer so that the next check sees only what follows.
  bar.str("");
  line.Update("[==>]");
  line.Print(bar, true, "a line\n");  // one terminal: erased, the line, drawn again unchanged
  EXPECT_EQ(bar.str(), "\r[==>]\r     \ra line\n[==>]");
  line.Print(other, false, "to a file\n");  // elsewhere: the bar stays as it is
  EXPECT_EQ(other.str(), "to a file\n");
  EXPECT_EQ(bar.str(), "\r[==>]\r     \ra line\n[==>]");
}

TEST(LiveLine, DisabledWritesNothingButTheOtherOutput) {
  FakeClock clock;
  std::ostringstream bar, other;
  LiveLine line(bar, false, milliseconds(100), clock.Fn());
  EXPECT_FALSE(line.Due());
  // Returns before any text is remembered, so Print and Clear below find nothing to erase.
  line.Update("x");
  line.Print(other, true, "kept\n");
  line.Clear();
  EXPECT_EQ(bar.str(), "");
  EXPECT_EQ(other.str(), "kept\n");
}

}  // namespace
}  // namespace tools
