/*
 * Checks IdSet by what Insert returns and how many ranges remain, first under the default cap,
 * then past a cap of three.
 */
#include "pkg/yamux/id_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yamux {
namespace {

TEST(IdSet, TellsNewIdsFromSeenOnesInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::vector<bool> added;
    size_t ranges;
  };
  // The top id needs Insert's 64-bit sums: in 32 bits 4294967295 + 2 wraps to 1, and 4294967293
  // would land after it as a second range.
  const std::vector<Case> cases = {
      {"growing", {1, 3, 5, 7}, {true, true, true, true}, 1},
      {"a gap filled later", {1, 5, 3}, {true, true, true}, 1},
      {"downwards", {7, 5, 3, 1}, {true, true, true, true}, 1},
      {"far apart", {1, 201, 3}, {true, true, true}, 2},
      {"repeats", {3, 1, 3, 5, 1}, {true, true, false, true, false}, 1},
      {"inside a range", {1, 3, 5, 9, 3}, {true, true, true, true, false}, 2},
      {"the top id", {4294967295u, 4294967293u, 4294967295u}, {true, true, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdSet s;
    std::vector<bool> added;
    for (uint32_t id : c.ids) added.push_back(s.Insert(id));
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(s.Ranges(), c.ranges);
  }
}

TEST(IdSet, PastTheCapTheLowestGapCountsAsSeen) {
  IdSet s(3);
  // Steps of 4 never touch, so 13 makes a fourth range and [1,1] and [5,5] become [1,5].
  for (uint32_t id : {1u, 5u, 9u, 13u}) ASSERT_TRUE(s.Insert(id));
  EXPECT_EQ(s.Ranges(), 3u);
  EXPECT_FALSE(s.Insert(3));  // the gap given up
  // Extends [1,5] to 7, which then meets 9: [1,9].
  EXPECT_TRUE(s.Insert(7));   // later gaps are kept
  EXPECT_TRUE(s.Insert(11));
  EXPECT_EQ(s.Ranges(), 1u);
}

}  // namespace
}  // namespace yamux
