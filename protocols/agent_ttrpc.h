// Module agent_ttrpc: the service oam.AgentService on the ttrpc server.
//
// AgentService is the interface the agent implements; one shared instance
// serves every connection and call at once, so implementations must be safe
// to call from many threads. Each operation takes the call's context (not
// used by this system's operations) and its decoded request, which it owns,
// and returns the answer message or a CallError.
//
// A method handler (CopyFileMethod ...) decodes the request payload (a
// payload that does not decode strictly, see ostrel/ttrpc/wire.h, makes the
// handler return an error without answering, and the server stops the
// connection), runs the operation and sends one Response for the stream:
//   - success: status code 0, empty message, payload = the encoded answer;
//   - CallError::Kind::kOther: code 2 (UNKNOWN), message
//     StatusMessage(text) == "Others(" + Quote(text) + ")", no payload;
//   - CallError::Kind::kResourceExhausted: code 8, message = text unchanged.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "ostrel/ttrpc/method.h"
#include "protocols/agent.pb.h"

namespace oam {

inline constexpr char kServiceName[] = "oam.AgentService";

// The error of an operation: its error text and how it is answered.
struct CallError {
  enum class Kind {
    kOther,              // code 2 with the wrapped, quoted text
    kResourceExhausted,  // code 8 with the text as it is (an answer too big to send)
  };
  std::string text;
  Kind kind = Kind::kOther;
};

// An answer message or a CallError.
template <typename T>
class [[nodiscard]] CallResult {
 public:
  CallResult(T value) : v_(std::move(value)) {}         // NOLINT: implicit by design
  CallResult(CallError error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const CallError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, CallError> v_;
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual CallResult<Empty> copy_file(const ttrpc::Context& ctx, CopyFileRequest req) const = 0;
  virtual CallResult<ReadFileByOffsetResponse> read_file_by_offset(const ttrpc::Context& ctx,
                                                                   ReadFileByOffsetRequest req) const = 0;
  virtual CallResult<RunCommandResponse> run_command(const ttrpc::Context& ctx, RunCommandRequest req) const = 0;
  virtual CallResult<RunCommandExtResponse> run_command_ext(const ttrpc::Context& ctx,
                                                            RunCommandExtRequest req) const = 0;
  virtual CallResult<ReadLastResponse> read_last(const ttrpc::Context& ctx, ReadLastRequest req) const = 0;
  virtual CallResult<GetVersionResponse> get_version(const ttrpc::Context& ctx, Empty req) const = 0;
};

// The six method handlers. Each holds its own reference to the service.
class CopyFileMethod;
class ReadFileByOffsetMethod;
class RunCommandMethod;
class RunCommandExtMethod;
class ReadLastMethod;
class GetVersionMethod;

// The Response body a handler sends for a failed call.
std::string EncodeCallError(const CallError& error);

// The dispatch table: "/oam.AgentService/<Method>" to handler, for the six
// methods, all sharing service.
ttrpc::MethodTable create_agent_service(std::shared_ptr<const AgentService> service);

}  // namespace oam
