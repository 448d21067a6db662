// The built balsard program, run as a process: start-up records, the stack
// dump on SIGUSR1 with function names from the program's own debug
// information, and the exit statuses of the version line and of a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// A running balsard whose standard error is read through a pipe; killed and
// reaped when the object goes.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> argv;
      args.insert(args.begin(), BALSARD_PATH);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BALSARD_PATH, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
  }

  // Reads output until it holds `text` (true) or 30 s passed or it ended.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(text, 0) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, n);
    }
    return true;
  }
  // Reads to the end and returns the exit status (-1 on time-out).
  int Wait() {
    WaitFor(std::string(1, '\0'));  // never printed: reads until end of output
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(BalsardProcessTest, StackDumpOnUsr1NamesFunctions) {
  Daemon d({"--type", "vsock"});
  ASSERT_TRUE(d.WaitFor("level=info msg=rpc serve sub-system=ipvs\n")) << d.output();
  ASSERT_EQ(kill(d.pid(), SIGUSR1), 0);
  ASSERT_TRUE(d.WaitFor("=== END thread stack dump === sub-system=ipvs\n")) << d.output();
  const std::string& out = d.output();
  auto begin = out.find("level=info msg==== BEGIN thread stack dump ===\nthread ");
  ASSERT_NE(begin, std::string::npos) << out;
  std::string dump = out.substr(begin);
  EXPECT_NE(dump.find("thread " + std::to_string(d.pid()) + " \"balsard\" state "), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"stack-dump\""), std::string::npos) << dump;
  EXPECT_NE(dump.find(" in balsard::ServeCycle("), std::string::npos) << dump;
  EXPECT_NE(dump.find("cmd/balsard/server.cc:"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" in main at "), std::string::npos) << dump;
}

TEST(BalsardProcessTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  } cases[] = {
      {{"--version"}, 0, "balsard v1 "},
      {{"--type", "VSOCK"}, 1, "ipvs service: unknown backend type VSOCK\n"},
      {{"-h"}, 0, "NAME:\n   balsard - A new cli application\n"},
      {{"--nope"}, 1, "Incorrect Usage. flag provided but not defined: -nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Daemon d(c.args);
    EXPECT_EQ(d.Wait(), c.status);
    EXPECT_EQ(d.output().rfind(c.output_start, 0), 0u) << d.output();
  }
}

}  // namespace
