// The subcommands of balsactl over one gRPC connection to balsard. Each
// returns the process's exit code (tools/common/exit_codes.h).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/grpc/client.h"

namespace balsactl {

// The connection is made on the first call, after the command line has
// been checked, so usage errors never wait for an unreachable guest.
using ClientSource = std::function<base::Result<grpc::Client*>()>;

struct Env {
  std::ostream& out;
  std::ostream& err;
  ClientSource client;
  bool json = false;
  std::chrono::milliseconds timeout{10'000};
  // Where out and err are terminals: a long apply draws its progress bar on
  // err only when it is one, and lifts it for lines to out on the same one.
  bool out_is_terminal = false;
  bool err_is_terminal = false;
};

struct Endpoint {
  std::string address;
  uint32_t port = 0;
};

// "10.0.0.1:80" or "[2001:db8::1]:80"; the address must be IPv4 or IPv6.
base::Result<Endpoint> ParseEndpoint(const std::string& text);

// "tcp", "udp" or "sctp" in any letter case, answered in upper case.
base::Result<std::string> ParseProtocol(const std::string& text);

// Runs the subcommand named args[0] with its arguments args[1..].
// Unknown names are usage errors.
int RunCommand(const Env& env, const std::vector<std::string>& args);

// Whether name is a subcommand (checked before connecting).
bool IsCommand(const std::string& name);

}  // namespace balsactl
