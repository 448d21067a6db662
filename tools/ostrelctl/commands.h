// The subcommands of ostrelctl, each on an agent that connects on its first
// call, so that a command checks its arguments (a usage error) before any
// connection is made. A command returns the process's exit code (tools/common/exit_codes.h); `exec`
// returns the guest program's own code when the program ran.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "tools/ostrelctl/ttrpc_client.h"

namespace google::protobuf {
class MessageLite;
}

namespace ostrelctl {

inline constexpr char kService[] = "oam.AgentService";
inline constexpr uint64_t kDefaultChunk = 1 << 20;
// Chunks stay well below the 4 MiB frame limit, envelope included.
inline constexpr uint64_t kMaxChunk = 3 << 20;

// Where a command writes, and how it reports.
struct Env {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  std::optional<std::chrono::milliseconds> timeout;  // per call, except exec/sh
};

// The agent as the commands see it: typed calls on one connection, made
// by dial on the first call.
class Agent {
 public:
  using Dial = std::function<base::Result<base::Fd>()>;
  explicit Agent(Dial dial) : dial_(std::move(dial)) {}

  // Connects unless connected; the Error is dial's.
  base::Status Connect();

  // Sends req to method and decodes the answer into resp. The Error is a
  // transport failure; a daemon failure is in *code / *message. Connect()
  // must have succeeded.
  base::Status Call(const std::string& method, const google::protobuf::MessageLite& req,
                    google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout,
                    int* code, std::string* message);

 private:
  Dial dial_;
  std::optional<TtrpcClient> client_;  // set by the first successful Connect()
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
