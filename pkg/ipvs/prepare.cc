#include "pkg/ipvs/prepare.h"

#include <errno.h>
#include <linux/ip_vs.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/child.h"
#include "base/io.h"
#include "pkg/log/logger.h"
#include "pkg/netlink/genl.h"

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
  base::ChildRun run = base::RunChild(argv[0], argv, {.merge_stderr = true});
  const std::string_view step = run.failed_step;
  if (step == "pipe") {
    r.error = "pipe: " + base::ErrnoText(run.start_error);
    return r;
  }
  if (step == "spawn") {
    r.error = run.start_error == ENOENT ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                                        : "fork/exec " + argv[0] + ": " + base::ErrnoText(run.start_error);
    return r;
  }
  // Output cut short by a failed read is kept as it is; a child that could
  // not be reaped counts as a success, as its status is unknown.
  r.output = std::move(run.out.bytes);
  const int status = run.wait_status;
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
