// Kernel preparation shared by every IPVS handle of the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/netlink/socket.h"

namespace ipvs {

// The combined output of a finished command and how it ended.
struct CommandResult {
  std::string output;
  // Empty on success, else "exit status N", "signal: S", or why it could
  // not start ("exec: \"modprobe\": executable file not found in $PATH").
  std::string error;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

// The record of a failed "modprobe -va ip_vs".
std::string ModprobeFailureMessage(const CommandResult& r);
extern const char kNoFamilyMessage[];

// On the first call in the process: runs "modprobe -va ip_vs" and looks up
// the family "IPVS", writing a warning / error record through log (or the
// structured logger when log is null) when either fails. Later calls do
// nothing. Never fails.
void PrepareKernelOnce(const LogSink& log);

// The family id found by PrepareKernelOnce; when that look-up failed (IPVS
// was not loaded yet), it is tried again on sock, and its error returned.
base::Result<uint16_t> FamilyId(netlink::Socket& sock);

}  // namespace ipvs
