/*
 * Runs real shell commands through RunCommand and checks the output and error text that come back,
 * then checks how ModprobeFailureMessage words a failure.
 */
#include "pkg/ipvs/prepare.h"

#include <gtest/gtest.h>

namespace ipvs {
namespace {

TEST(RunCommandTest, ReportsHowTheCommandEndedWithCombinedOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {{"sh", "-c", "echo 'modprobe: FATAL: Module ip_vs not found.' >&2; exit 1"},
       "modprobe: FATAL: Module ip_vs not found.\n", "exit status 1"},
      {{"sh", "-c", "kill -9 $$"}, "", "signal: killed"},
      {{"no-such-program-here"}, "", "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    // The last argument names the case when it fails: the script for the sh cases, the program for
    // the one that cannot start.
    SCOPED_TRACE(c.argv.back());
    CommandResult r = RunCommand(c.argv);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RunCommandTest, FailureRecordTrimsTheOutput) {
  // The white space around the text must go, while the spaces inside the message stay.
  CommandResult r{"\n  modprobe: FATAL: Module ip_vs not found in directory /lib/modules/6.1.0\n\n", "exit status 1"};
  EXPECT_EQ(ModprobeFailureMessage(r),
            "Running modprobe ip_vs failed with message: `modprobe: FATAL: Module ip_vs not found in directory "
            "/lib/modules/6.1.0`, error: exit status 1");
}

}  // namespace
}  // namespace ipvs
