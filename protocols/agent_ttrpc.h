// Module agent_ttrpc: the service oam.AgentService on the ttrpc server.
//
// AgentService is the interface the agent implements; one shared instance
// serves every connection and call at once, so implementations must be safe
// to call from many threads. Each operation takes the call's context (not
// used by this system's operations) and its decoded request, which it owns,
// and returns the answer message or an ops::AgentError (ostrel/ops/agent_error.h,
// the one error type of the agent's calls).
//
// A method handler (CopyFileMethod ...) decodes the request payload (a
// payload that does not decode strictly, see ostrel/ttrpc/wire.h, makes the
// handler return an error without answering, and the server stops the
// connection), runs the operation and sends one Response for the stream:
//   - success: status code 0, empty message, payload = the encoded answer;
//   - AgentError::Kind::kOther: code 2 (UNKNOWN), message
//     error.StatusMessage() == "Others(" + Quote(text) + ")", no payload;
//   - AgentError::Kind::kResourceExhausted: code 8, message = text unchanged.
#pragma once

#include <memory>
#include <string>

#include "ostrel/ops/agent_error.h"
#include "ostrel/ttrpc/method.h"
#include "protocols/agent.pb.h"

namespace oam {

inline constexpr char kServiceName[] = "oam.AgentService";

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual ops::Result<Empty> copy_file(const ttrpc::Context& ctx, CopyFileRequest req) const = 0;
  virtual ops::Result<ReadFileByOffsetResponse> read_file_by_offset(const ttrpc::Context& ctx,
                                                                   ReadFileByOffsetRequest req) const = 0;
  virtual ops::Result<RunCommandResponse> run_command(const ttrpc::Context& ctx, RunCommandRequest req) const = 0;
  virtual ops::Result<RunCommandExtResponse> run_command_ext(const ttrpc::Context& ctx,
                                                            RunCommandExtRequest req) const = 0;
  virtual ops::Result<ReadLastResponse> read_last(const ttrpc::Context& ctx, ReadLastRequest req) const = 0;
  virtual ops::Result<GetVersionResponse> get_version(const ttrpc::Context& ctx, Empty req) const = 0;
};

// The six method handlers. Each holds its own reference to the service.
class CopyFileMethod;
class ReadFileByOffsetMethod;
class RunCommandMethod;
class RunCommandExtMethod;
class ReadLastMethod;
class GetVersionMethod;

// The Response body a handler sends for a failed call.
std::string EncodeCallError(const ops::AgentError& error);

// The dispatch table: "/oam.AgentService/<Method>" to handler, for the six
// methods, all sharing service.
ttrpc::MethodTable create_agent_service(std::shared_ptr<const AgentService> service);

}  // namespace oam
