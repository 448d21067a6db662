/*
 * Checks the joined version line on fixed input, then the constants the build put in.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

// GCC 12 warns falsely inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace version {
namespace {

// The commits lie on both sides of the cut: 40 characters, 3, exactly 7 and none, which leaves the
// trailing blank.
TEST(GetVersionTest, Line) {
  struct Case {
    const char* commit;
    const char* want;
  } cases[] = {
      {"c41bfce0123456789abcdef0123456789abcdef0", "v1 2026-12-15T05:14:37Z c41bfce"},
      {"abc", "v1 2026-12-15T05:14:37Z abc"},
      {"1234567", "v1 2026-12-15T05:14:37Z 1234567"},
      {"", "v1 2026-12-15T05:14:37Z "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    EXPECT_EQ(GetVersion("v1", c.commit, "2026-12-15T05:14:37Z"), c.want);
  }
}

// The version must be exactly v1, so a build configured with another one fails here.
TEST(GetVersionTest, BuildSettings) {
  EXPECT_STREQ(Version, "v1");
  EXPECT_TRUE(std::regex_match(BuildTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << BuildTime;
  // The optional group lets an empty commit pass; otherwise the whole string must be 40 lower-case
  // hex digits.
  EXPECT_TRUE(std::regex_match(GitCommit, std::regex("([0-9a-f]{40})?"))) << GitCommit;
}

}  // namespace
}  // namespace version
