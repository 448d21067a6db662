// Test helpers of the tools' tests: the project's child-process helper
// (base/test_process.h) under the names these tests use, and a listener that
// never answers. For tests only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/test_process.h"

namespace tools::testing {

using base::testing::RunProgram;
using base::testing::RunResult;

// A long-running server process: started at construction, its standard
// output read until a line appears (WaitForOutput), its standard error the
// test's own; killed (with its group) at destruction.
class Server : public base::testing::Process {
 public:
  explicit Server(const std::vector<std::string>& argv) : Process(argv, {}, base::testing::StderrTo::kInherit) {}
  bool WaitForOutput(const std::string& want, int timeout_ms = 30000) {
    return Process::WaitForOutput(want, timeout_ms);
  }
};

// A Unix socket listening at path that never answers: the kernel completes
// a client's connection, nobody reads or writes on it. For a client's
// answer time-out. Closed at destruction.
class MuteListener {
 public:
  explicit MuteListener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MuteListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tools::testing
