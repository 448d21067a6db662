/*
 * Checks how a guest path is split into directory and name, with a local name to fall back on and
 * without one.
 */
#include "tools/ostrelctl/commands.h"

#include <gtest/gtest.h>

namespace ostrelctl {
namespace {

TEST(SplitGuestPath, FormsTheAgentsDirAndName) {
  struct Case {
    std::string path, want_dir, want_name;
  };
  for (const Case& c : {Case{"/var/log/app.log", "/var/log", "app.log"}, Case{"/app", "", "app"},
                        Case{"app", ".", "app"}, Case{"/opt/", "/opt", "local.bin"},
                        Case{"rel/dir/", "rel/dir", "local.bin"}}) {
    SCOPED_TRACE(c.path);
    std::string dir, name;
    ASSERT_TRUE(SplitGuestPath(c.path, "local.bin", &dir, &name).ok());
    EXPECT_EQ(dir, c.want_dir);
    EXPECT_EQ(name, c.want_name);
  }
  // The empty local name matters for "/": with a usable one it would split into "" and that name.
  for (const std::string bad : {"", "/a/..", "/a/.", "/"}) {
    SCOPED_TRACE(bad);
    std::string dir, name;
    EXPECT_FALSE(SplitGuestPath(bad, "", &dir, &name).ok());
  }
}

}  // namespace
}  // namespace ostrelctl
