#include "pkg/ipvs/prepare.h"

#include <errno.h>
#include <linux/ip_vs.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fd.h"
#include "base/io.h"
#include "pkg/log/logger.h"
#include "pkg/netlink/genl.h"

extern char** environ;

namespace ipvs {

namespace {

std::once_flag prepare_once;
// 0 until the family is known; written once found, read by every exchange.
std::atomic<uint16_t> family_id{0};

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string SignalName(int sig) {
  // The lower-case description, as "signal: killed".
  std::string text = strsignal(sig);
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void Log(const LogSink& log, std::string_view level, std::string_view msg) {
  if (log) {
    log(level, msg);
    return;
  }
  // The records of the kernel preparation carry no sub-system field.
  logging::Std().Log(level == "error" ? logging::Level::kError : logging::Level::kWarning, {}, msg);
}

base::Result<uint16_t> Resolve(netlink::Socket& sock) {
  auto id = netlink::ResolveGenlFamily(sock, IPVS_GENL_NAME);
  if (id.ok()) family_id.store(*id);
  return id;
}

}  // namespace

const char kNoFamilyMessage[] =
    "Could not get ipvs family information from the kernel. It is possible that ipvs is not enabled in "
    "your kernel. Native loadbalancing will not work until this is fixed.";

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) {
    r.error = "pipe: " + base::ErrnoText(errno);
    return r;
  }
  base::Fd rd(p[0]), wr(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  wr.reset();
  if (err != 0) {
    r.error = err == ENOENT ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                            : "fork/exec " + argv[0] + ": " + base::ErrnoText(err);
    return r;
  }
  char buf[4096];
  for (;;) {
    auto n = base::ReadSome(rd.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    r.output.append(buf, *n);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.error = "signal: " + SignalName(WTERMSIG(status));
  }
  return r;
}

std::string ModprobeFailureMessage(const CommandResult& r) {
  return "Running modprobe ip_vs failed with message: `" + Trim(r.output) + "`, error: " + r.error;
}

void PrepareKernelOnce(const LogSink& log) {
  std::call_once(prepare_once, [&] {
    CommandResult r = RunCommand({"modprobe", "-va", "ip_vs"});
    if (!r.error.empty()) Log(log, "warning", ModprobeFailureMessage(r));
    auto sock = netlink::Socket::Open(NETLINK_GENERIC);
    bool found = sock.ok() && Resolve(*sock).ok();
    if (!found) Log(log, "error", kNoFamilyMessage);
  });
}

base::Result<uint16_t> FamilyId(netlink::Socket& sock) {
  uint16_t id = family_id.load();
  if (id != 0) return id;
  // Without the family every request would go to message type 0, which the
  // kernel acknowledges without doing anything; look it up again instead.
  auto found = Resolve(sock);
  if (!found.ok()) return base::Error::Wrap("get ipvs family", std::move(found).error());
  return found;
}

}  // namespace ipvs
