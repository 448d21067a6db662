/*
 * Runs real shells and programs through run_command and run_command_ext and compares the exact
 * answers and error texts. Tables cover ordinary results and start failures; separate tests cover
 * signal state, concurrent calls and the answer limit. Many tests end by checking that no child is
 * left, which works only while nothing else in the process has children of its own.
 */
#include "ostrel/ops/command.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/ops/version.h"

namespace ops {
namespace {

// True when this process has no child left, reaped or not.
bool NoChildren() {
  int status;
  // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it finds a zombie, so
  // either makes this false. Only -1 with ECHILD means there is no child at all.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunCommandTest, Answers) {
  ::setenv("OSTREL_OPS_TEST_VAR", "from-agent", 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // None of these commands writes to standard error, so all succeed, even "exit 3" and the shell
  // that kills itself. In the printf row the shell's printf turns the octal escape into the byte
  // 0xFF, which comes back as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"echo hi", "hi\n"},
      {"exit 3", ""},
      {"printf partial; kill -9 $$", "partial"},  // a signal decides nothing
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"cat", ""},  // standard input is the null device
      {"echo $OSTREL_OPS_TEST_VAR", "from-agent\n"},
      {"pwd", std::string(cwd) + "\n"},
  };
  for (const auto& [command, output] : cases) {
    SCOPED_TRACE(command);
    const auto r = run_command(command);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, output);
  }
  EXPECT_TRUE(NoChildren());
}

TEST(RunCommandTest, Errors) {
  // One byte on standard error is enough to fail the call, even with exit status 0. The last row
  // is refused before any shell starts, and its NUL is kept as it is in the error text.
  const std::pair<std::string, std::string> cases[] = {
      {"echo x >&2", "exec cmd error. exit status: 0\nx\n"},
      {"echo out; echo err >&2; exit 5", "exec cmd error. exit status: 5\nerr\n"},
      {"echo e >&2; kill -9 $$", "exec cmd error. signal: 9\ne\n"},
      {"printf '\\377' >&2", "exec cmd error. exit status: 0\n\xEF\xBF\xBD"},
      {std::string("a\0b", 3),
       "cannot exec cmd: a" + std::string(1, '\0') + "b\nnul byte found in provided data"},
  };
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(command);
    const auto r = run_command(command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), text);
    EXPECT_FALSE(r.error().resource_exhausted());
  }
  EXPECT_TRUE(NoChildren());
}

TEST(ExitStatusTextTest, Forms) {
  EXPECT_EQ(ExitStatusText(0), "exit status: 0");
  // These statuses are put together by hand in the Linux layout: the exit code sits in the second
  // byte, so 3 << 8 is exit 3. The low seven bits hold a signal number, and 0x80 marks a core
  // dump.
  EXPECT_EQ(ExitStatusText(3 << 8), "exit status: 3");
  EXPECT_EQ(ExitStatusText(SIGKILL), "signal: 9");
  EXPECT_EQ(ExitStatusText(SIGSEGV | 0x80), "signal: 11 (core dumped)");
}

// Gives each test a fresh directory of its own, removed with its contents afterwards, so files
// from one test cannot affect another.
class RunCommandExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel_cmd_XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so root_ is taken from tmpl
    // only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = root_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out and
    // the file is no longer open for writing when a test executes it. The mode is set separately
    // because the umask would affect it at creation.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string root_;
};

TEST_F(RunCommandExtTest, Answers) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int32_t exit_code;
    std::string out, err;
  };
  // printf reuses its format for every argument, so each one shows up followed by a bar, and the
  // final empty argument appears as the second of the two closing bars. The killed shell reports
  // exit code 0 and keeps the output it wrote before.
  const Case cases[] = {
      {"sh", {"-c", "printf out; printf err >&2; exit 7"}, 7, "out", "err"},
      {"sh", {"-c", "printf so-far; kill -9 $$"}, 0, "so-far", ""},
      // Arguments pass unchanged: no shell, no splitting, no expansion.
      {"printf", {"%s|", "a b", "$HOME", "*", ""}, 0, "a b|$HOME|*||", ""},
      {"/bin/echo", {}, 0, "\n", ""},
      {"sh", {"-c", "printf '\\377x'; printf 'y\\376' >&2"}, 0, "\xEF\xBF\xBDx", "y\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run_command_ext(c.command, c.args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
  }
  // A program that starts and then fails is still an answer: its exit code and message are
  // returned, not turned into an error.
  const auto ls = run_command_ext("ls", {"-l", root_ + "/missing"});
  ASSERT_TRUE(ls.ok());
  EXPECT_EQ(ls->exit_code, 2);
  EXPECT_EQ(ls->stdout_text, "");
  EXPECT_NE(ls->stderr_text.find("No such file or directory"), std::string::npos) << ls->stderr_text;
  EXPECT_TRUE(NoChildren());
}

TEST_F(RunCommandExtTest, StartFailures) {
  // Mode 0644 grants execute permission to nobody, so even root gets EACCES (13). The garbage file
  // is executable but in no format the kernel can load, which gives ENOEXEC (8).
  const std::string no_exec = MakeFile("no-exec", "echo hi\n", 0644);
  const std::string garbage = MakeFile("garbage", std::string("\x7f\x01\x02junk", 7), 0755);
  const std::string not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
  const std::string denied = "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string text;
  };
  // The directory row is also denied, since a directory cannot be executed. The NUL row has no
  // operating system code because the run is refused before exec; its argument is shown with the
  // NUL escaped.
  const Case cases[] = {
      {"no-such-program-ostrel", {"a", "b \"c\""},
       "cannot exec cmd: no-such-program-ostrel args: [\"a\", \"b \\\"c\\\"\"] error: " + not_found},
      {"echo hi", {}, "cannot exec cmd: echo hi args: [] error: " + not_found},  // never split
      {"", {}, "cannot exec cmd:  args: [] error: " + not_found},
      {no_exec, {}, "cannot exec cmd: " + no_exec + " args: [] error: " + denied},
      {root_, {"x"}, "cannot exec cmd: " + root_ + " args: [\"x\"] error: " + denied},
      {garbage, {},
       "cannot exec cmd: " + garbage +
           " args: [] error: Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      {"echo", {std::string("a\0b", 3)},
       "cannot exec cmd: echo args: [\"a\\0b\"] error: Error { kind: InvalidInput, message: \"nul "
       "byte found in provided data\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = run_command_ext(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_TRUE(NoChildren());
}

// The agent's threads may block or ignore signals; its children must not
// inherit that (a blocked SIGTERM would keep the child alive, an ignored
// SIGPIPE turns `yes | head` into an error message).
TEST_F(RunCommandExtTest, ChildGetsDefaultSignalHandling) {
  // A blocked mask and an ignored signal both survive fork and exec, so the child has them unless
  // they are reset. The mask belongs to this thread, the SIGPIPE action to the whole process, and
  // both old values are kept for restoring.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // With SIGTERM still blocked the signal would stay pending and the shell would go on to print
  // "survived".
  const auto killed = run_command_ext("sh", {"-c", "kill -TERM $$; echo survived"});
  const auto piped = run_command_ext("sh", {"-c", "yes | head -c 1 >/dev/null"});

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The results are checked after the restore because a failing ASSERT leaves the test at once,
  // and later tests would then run with the changed signal state.
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->stdout_text, "");
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(piped->stderr_text, "");
}

// A call must not wait for another call's child: if a pipe end leaked into a
// concurrently started child, the short commands would only end when the
// long one does, and the long one here ends only after they finished.
TEST_F(RunCommandExtTest, ConcurrentCallsDoNotShareDescriptors) {
  const std::string flag = root_ + "/go";
  // The loop gives up after 6000 sleeps of 10 ms, about a minute, so a leaked descriptor makes the
  // test fail instead of hang. The last check sets the exit code: 0 if the flag was seen, 1 if
  // time ran out.
  const std::string wait_for_flag = "i=0; while [ ! -e '" + flag +
                                    "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
                                    "[ -e '" + flag + "' ]";
  // The error is only a starting value; the thread overwrites it, and it is read again only after
  // join.
  Result<CommandExtAnswer> slow = AgentError("not run");
  std::thread waiter([&] { slow = run_command_ext("sh", {"-c", wait_for_flag}); });
  for (int i = 0; i < 20; ++i) {
    const auto r = run_command("echo " + std::to_string(i));
    // EXPECT lets the loop go on after a failure. An ASSERT would return while waiter is still
    // joinable, and destroying such a thread ends the process.
    EXPECT_TRUE(r.ok() && *r == std::to_string(i) + "\n");
  }
  std::ofstream(flag) << "";
  waiter.join();
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->exit_code, 0) << "the short calls waited for the long one's child";
}

TEST(CommandLimitTest, OutputBeyondOneAnswerFailsAndLeavesNoChild) {
  // With kMaxAnswerBytes at 4128768, over is 4128769 and half is 2064385, so two halves make
  // 4128770, two bytes too many.
  const std::string limit = std::to_string(kMaxAnswerBytes);
  const std::string over = std::to_string(kMaxAnswerBytes + 1);
  const std::string half = std::to_string(kMaxAnswerBytes / 2 + 1);
  {
    // NUL bytes are valid UTF-8 of one byte each, so conversion leaves the size as it was and the
    // capture limit alone decides here.
    const auto r = run_command("head -c " + over + " /dev/zero");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
    EXPECT_NE(r.error().Text().find(limit), std::string::npos) << r.error().Text();
  }
  {
    const auto r = run_command("head -c " + over + " /dev/zero >&2");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
  }
  {
    // Each stream fits, both together do not.
    const auto r = run_command_ext("sh", {"-c", "head -c " + half + " /dev/zero; head -c " + half +
                                                    " /dev/zero >&2"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
    EXPECT_NE(r.error().Text().find(limit), std::string::npos) << r.error().Text();
  }
  {
    // The child keeps writing after the limit and is still drained and reaped.
    const auto r = run_command_ext("sh", {"-c", "head -c 20000000 /dev/zero; echo done >&2; exit 4"});
    // Close to 16 million of the 20000000 bytes are dropped. If reading stopped at the limit, head
    // would block on a full pipe and the call would never return.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
  }
  {
    // Stderr that fits but whose quoted error text would not.
    const auto r = run_command("head -c 3000000 /dev/zero | tr '\\0' '\\n' >&2");
    // The 3000000 newlines pass the capture limit, but quoting makes them 6000000 bytes, so
    // BoundToAnswer replaces the exec cmd error.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
    EXPECT_LE(r.error().StatusMessage().size(), kMaxAnswerBytes);
  }
  {
    // The limit is inclusive: exactly 4128768 bytes are still an answer.
    const auto r = run_command("head -c " + limit + " /dev/zero");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), kMaxAnswerBytes);
  }
  EXPECT_TRUE(NoChildren());
}

TEST(AgentVersionTest, IsTheBuildVersion) {
  EXPECT_EQ(get_version(), AGENT_VERSION_FOR_TEST);
}

}  // namespace
}  // namespace ops
