// Runs the hashicorp yamux peer (peer/main.go) as a child process that
// speaks over one end of a socketpair, inherited as its descriptor 3.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/io.h"

namespace yamux::interop {

class GoPeer {
 public:
  // Starts `peer scenario args...` with child_end as its descriptor 3.
  GoPeer(const std::string& path, std::vector<std::string> args, base::Fd child_end) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    stdout_ = base::Fd(out[0]);
    base::Fd out_w(out[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(child_end.get(), 3);  // dup2 clears close-on-exec on 3
      ::dup2(out_w.get(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;
  ~GoPeer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the child to exit (killing it after the time-out). True when
  // it exited with status 0 and printed "ok".
  bool Succeeded(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the child's exit
    }
    exited_ = true;
    std::string out;
    char buf[256];
    for (;;) {
      auto r = base::ReadSome(stdout_.get(), buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      out.append(buf, *r);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("ok") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  base::Fd stdout_;
};

}  // namespace yamux::interop
