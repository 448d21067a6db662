// The agent as ostrelctl's commands see it: typed calls on one connection,
// made by a dial function on the first call, and the outcome of each step
// as an exit code with the text to print.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// How a step ended: the process exit code it implies (tools/common/exit_codes.h,
// 0 on success) and, on failure, the text to print after "ostrelctl: ".
struct Outcome {
  int code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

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

  // Connects if needed and calls. Failures: kExitTransport with "cannot
  // reach the agent: <error>" or "<method>: <transport error>"; kExitFailed
  // with the agent's status message.
  Outcome Do(const std::string& method, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout);

 private:
  Dial dial_;
  std::optional<TtrpcClient> client_;  // set by the first successful Connect()
};

// Reads a guest file with ReadFileByOffset from offset on, in pieces of at
// most kDefaultChunk, and hands each piece to sink, until `limit` bytes were
// read, the file's size as the agent last reported it is reached, or an
// answer is empty (the file shrank). A single read may come back short. A
// failed sink ends the loop with its Outcome.
using ReadSink = std::function<Outcome(const std::string& data)>;
Outcome ReadRange(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const std::string& path,
                  uint64_t offset, std::optional<uint64_t> limit, const ReadSink& sink);

}  // namespace ostrelctl
