// Host side of the serial-port lab scenario, talking to the guest through
// the QEMU chardev socket of port "kubeproxy.agent.channel.20":
//   1. starts serial_lab_server in the guest (two serve cycles);
//   2. connects, opens streams in a yamux client session, checks echoes;
//   3. hangs up and waits for the guest's cycle to end with "EOF";
//   4. reconnects: the next cycle serves new streams the same way.
// Exit status 0 when everything held.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/yamux/session.h"

namespace {

// Runs argv in the guest through LAB_EXEC; its standard output.
std::string Guest(const std::vector<std::string>& cmd) {
  std::vector<std::string> args;
  std::istringstream prefix(std::getenv("LAB_EXEC"));
  for (std::string w; prefix >> w;) args.push_back(w);
  args.insert(args.end(), {"--timeout", "60", "--"});
  args.insert(args.end(), cmd.begin(), cmd.end());
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    auto r = base::ReadSome(out[0], buf, sizeof buf);
    if (!r.ok() || *r == 0) break;
    text.append(buf, *r);
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

bool WaitForGuestLog(const std::string& needle) {
  for (int i = 0; i < 120; i++) {
    std::string log = Guest({"cat", "/tmp/serial_lab.out"});
    if (log.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // polling the guest
  }
  return false;
}

// One host connection: several streams, each echoed.
bool EchoRound(const char* socket_path, int round) {
  auto conn = backend::DialUnix(socket_path);
  if (!conn.ok()) {
    std::printf("round %d: %s\n", round, conn.error().Text().c_str());
    return false;
  }
  auto session = yamux::Session::Client(std::move(*conn), yamux::DefaultServerConfig(nullptr));
  if (!session.ok()) return false;
  bool good = true;
  for (int i = 0; i < 8; i++) {
    auto s = (*session)->Open();
    if (!s.ok()) return false;
    std::string data(16384 + i, static_cast<char>('a' + round + i));
    if (!(*s)->Write(data.data(), data.size()).ok()) return false;
    std::string back;
    char buf[4096];
    while (back.size() < data.size()) {
      auto r = (*s)->Read(buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      back.append(buf, *r);
    }
    if (back != data) {
      std::printf("round %d stream %d: echo differs (%zu bytes back)\n", round, i, back.size());
      good = false;
    }
  }
  std::printf("round %d: %s\n", round, good ? "echoes ok" : "echo failures");
  return good;  // the session's destructor hangs up (shutdown of the socket)
}

}  // namespace

int main() {
  ::alarm(280);  // never outlive the scenario's time-out silently
  const char* path = std::getenv("LAB_SERIAL_SOCKET");
  if (!path || !std::getenv("LAB_EXEC")) {
    std::printf("LAB_SERIAL_SOCKET and LAB_EXEC must be set\n");
    return 1;
  }
  Guest({"sh", "-c",
         "/lab/bin/serial_lab_server 2 >/tmp/serial_lab.out 2>/tmp/serial_lab.err & echo $! >/tmp/serial_lab.pid"});
  bool ok = EchoRound(path, 1) && WaitForGuestLog("cycle 1 ended: EOF") && EchoRound(path, 2) &&
            WaitForGuestLog("cycle 2 teardown: ok");
  std::string out = Guest({"cat", "/tmp/serial_lab.out"});
  std::string err = Guest({"cat", "/tmp/serial_lab.err"});
  Guest({"sh", "-c", "kill $(cat /tmp/serial_lab.pid) 2>/dev/null; true"});
  std::printf("guest stdout:\n%s\nguest stderr:\n%s\n", out.c_str(), err.c_str());
  for (const char* want : {"successfully create serialport listener from /dev/vport", "msg=\"open /dev/vport",
                           "cycle 1 teardown: ok"}) {
    if ((out + err).find(want) == std::string::npos) {
      std::printf("missing from the guest output: %s\n", want);
      ok = false;
    }
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
