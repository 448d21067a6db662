// The subcommands of ostrelctl, each on an agent that connects on its first
// call, so that a command checks its arguments (a usage error) before any
// connection is made. A command returns the process's exit code (tools/common/exit_codes.h); `exec`
// returns the guest program's own code when the program ran.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/ostrelctl/agent.h"

namespace ostrelctl {

// Where a command writes, and how it reports.
struct Env {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  std::optional<std::chrono::milliseconds> timeout;  // per call, except exec/sh
};

// Splits a guest path into the agent's dir and file name: "/a/b" -> ("/a",
// "b"); "/b" -> ("", "b") (the agent puts it at the root); "b" -> (".", "b");
// "/a/" -> ("/a", local_base). Error when no file name can be formed.
base::Status SplitGuestPath(const std::string& guest_path, const std::string& local_base, std::string* dir,
                            std::string* name);

// args are the subcommand's own arguments (after its name).
int Cp(Agent& agent, const Env& env, const std::vector<std::string>& args);
int Cat(Agent& agent, const Env& env, const std::vector<std::string>& args);
int Tail(Agent& agent, const Env& env, const std::vector<std::string>& args);
int Exec(Agent& agent, const Env& env, const std::vector<std::string>& args);
int Sh(Agent& agent, const Env& env, const std::vector<std::string>& args);
int Version(Agent& agent, const Env& env, const std::vector<std::string>& args);

}  // namespace ostrelctl
