#include "base/child.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RunChildTest, CapturesBothStreamsWithinTheLimit) {
  struct Case {
    const char *name;
    std::string script;
    ChildOptions options;
    std::string want_out, want_err;
    bool want_out_overflow;
    int want_exit;
  };
  const std::vector<Case> cases = {
      {"separate",
       "echo out; echo err >&2; exit 3",
       {},
       "out\n",
       "err\n",
       false,
       3},
      {"merged in order",
       "echo a; echo b >&2; echo c",
       {.merge_stderr = true},
       "a\nb\nc\n",
       "",
       false,
       0},
      // The rest is read and dropped, so the child still ends.
      {"over the limit",
       "head -c 300000 /dev/zero",
       {.limit = 1000},
       "",
       "",
       true,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = RunChild("sh", {"sh", "-c", c.script}, c.options);
    ASSERT_EQ(run.start_error, 0) << run.failed_step;
    ASSERT_TRUE(WIFEXITED(run.wait_status));
    EXPECT_EQ(WEXITSTATUS(run.wait_status), c.want_exit);
    EXPECT_EQ(run.out.overflow, c.want_out_overflow);
    if (!c.want_out_overflow) {
      EXPECT_EQ(run.out.bytes, c.want_out);
    }
    EXPECT_EQ(run.err.bytes, c.want_err);
  }
}

TEST(RunChildTest, ReadsTheGivenStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  ChildRun run = RunChild("cat", {"cat"}, {.stdin_fd = fds[0]});
  ::close(fds[0]);
  ASSERT_EQ(run.start_error, 0) << run.failed_step;
  EXPECT_EQ(run.out.bytes, "abc");
}

// A child that hands its output pipe on to a process of its own still ends
// the run at the deadline, killed, and what it wrote before is kept. A slow
// machine may not let the shell write before a short deadline, so the
// deadline doubles until the output is there (about 13 s in all at most);
// every run must end killed.
TEST(RunChildTest, AChildPastItsTimeIsKilled) {
  ChildRun run;
  for (int timeout_ms = 200; timeout_ms <= 6400; timeout_ms *= 2) {
    SCOPED_TRACE(timeout_ms);
    run = RunChild("sh", {"sh", "-c", "echo started; sleep 10 & exec sleep 30"}, {.timeout_ms = timeout_ms});
    EXPECT_STREQ(run.failed_step, "timeout");
    EXPECT_EQ(run.start_error, ETIMEDOUT);
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    EXPECT_EQ(WTERMSIG(run.wait_status), SIGKILL);
    if (!run.out.bytes.empty()) break;
  }
  EXPECT_EQ(run.out.bytes, "started\n");
}

TEST(RunChildTest, AMissingProgramFailsToSpawn) {
  ChildRun run = RunChild("no-such-program-here", {"no-such-program-here"});
  EXPECT_EQ(run.start_error, ENOENT);
  EXPECT_STREQ(run.failed_step, "spawn");
}

} // namespace
} // namespace base
