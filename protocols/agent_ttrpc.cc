/*
 * Carries a call from raw payload bytes to one encoded answer. AgentMethod holds the whole path:
 * check the bytes against a shape, parse them, run the operation, encode its result, send it. The
 * named handlers supply the types, operation and shape, and create_agent_service files them by
 * path around one shared service. A payload that fails to decode comes back as a returned error
 * with nothing sent, while a failed operation is an answer like any other.
 */
#include "protocols/agent_ttrpc.h"

#include "ostrel/ttrpc/envelope.h"
#include "ostrel/ttrpc/wire.h"

namespace oam {
namespace {

using ttrpc::FieldKind;
using ttrpc::MessageShape;

// Field lists of the request messages, for the strict payload check.
const MessageShape kEmptyShape{"Empty", {}};
const MessageShape kCopyFileRequestShape{"CopyFileRequest",
                                       {{1, FieldKind::kString},
                                        {2, FieldKind::kString},
                                        {3, FieldKind::kVarint},
                                        {4, FieldKind::kVarint},
                                        {5, FieldKind::kBytes}}};
const MessageShape kReadFileByOffsetRequestShape{
    "ReadFileByOffsetRequest", {{1, FieldKind::kString}, {2, FieldKind::kVarint}, {3, FieldKind::kVarint}}};
const MessageShape kRunCommandRequestShape{"RunCommandRequest", {{1, FieldKind::kString}}};
// Field 2 is the repeated args: one entry covers it, since each element travels under its own copy
// of the key.
const MessageShape kRunCommandExtRequestShape{"RunCommandExtRequest",
                                            {{1, FieldKind::kString}, {2, FieldKind::kString}}};
const MessageShape kReadLastRequestShape{"ReadLastRequest", {{1, FieldKind::kString}, {2, FieldKind::kVarint}}};

// The pointer type is spelled from Req and Resp, so pairing a handler with another message's
// operation does not compile. Nothing ties the shape to Req in that way: a wrong one compiles.
template <typename Req, typename Resp>
using Operation = ops::Result<Resp> (AgentService::*)(const ttrpc::Context&, Req) const;

// What every method handler does; the six named handlers only fix the types.
template <typename Req, typename Resp, Operation<Req, Resp> kOp, const MessageShape* kShape>
class AgentMethod : public ttrpc::MethodHandler {
 public:
  explicit AgentMethod(std::shared_ptr<const AgentService> service) : service_(std::move(service)) {}

  // Keeps no state between calls. Once the operation has run, the returned status is that of Send,
  // not of the operation.
  base::Status Handle(const ttrpc::Context& ctx, ttrpc::envelope::Request&& request) const override {
    const std::string& payload = request.payload();
    // Must come before the parse, which is laxer: protobuf keeps a known field number with the
    // wrong wire type as an unknown field and still succeeds.
    BASE_RETURN_IF_ERROR(ttrpc::CheckWire(payload, *kShape));
    Req req;
    if (!req.ParseFromString(payload)) return base::Error(std::string(kShape->name) + ": malformed message");
    // Swapping frees the buffer before the operation runs, where clear() may keep its capacity.
    // payload refers to the request's field, so don't read it below.
    std::string().swap(*request.mutable_payload());  // req holds its own copy
    // The operations are virtual, so the call through kOp reaches the implementation's override.
    auto result = ((*service_).*kOp)(ctx, std::move(req));
    std::string body =
        result.ok() ? ttrpc::EncodeOkResponse(*result) : EncodeCallError(result.error());
    return ctx.answers->Send(ctx.stream_id, std::move(body));
  }

 private:
  const std::shared_ptr<const AgentService> service_;
};

}  // namespace

// The handler classes stay outside the unnamed namespace because the header declares them.
class CopyFileMethod final
    : public AgentMethod<CopyFileRequest, Empty, &AgentService::copy_file, &kCopyFileRequestShape> {
  using AgentMethod::AgentMethod;
};
class ReadFileByOffsetMethod final
    : public AgentMethod<ReadFileByOffsetRequest, ReadFileByOffsetResponse, &AgentService::read_file_by_offset,
                         &kReadFileByOffsetRequestShape> {
  using AgentMethod::AgentMethod;
};
class RunCommandMethod final : public AgentMethod<RunCommandRequest, RunCommandResponse, &AgentService::run_command,
                                                  &kRunCommandRequestShape> {
  using AgentMethod::AgentMethod;
};
class RunCommandExtMethod final
    : public AgentMethod<RunCommandExtRequest, RunCommandExtResponse, &AgentService::run_command_ext,
                         &kRunCommandExtRequestShape> {
  using AgentMethod::AgentMethod;
};
class ReadLastMethod final
    : public AgentMethod<ReadLastRequest, ReadLastResponse, &AgentService::read_last, &kReadLastRequestShape> {
  using AgentMethod::AgentMethod;
};
class GetVersionMethod final
    : public AgentMethod<Empty, GetVersionResponse, &AgentService::get_version, &kEmptyShape> {
  using AgentMethod::AgentMethod;
};

std::string EncodeCallError(const ops::AgentError& error) {
  // Picks only the code; any wrapping of the text is StatusMessage's work.
  const auto code = error.resource_exhausted() ? ttrpc::envelope::RESOURCE_EXHAUSTED : ttrpc::envelope::UNKNOWN;
  return ttrpc::EncodeStatusResponse(code, error.StatusMessage());
}

ttrpc::MethodTable create_agent_service(std::shared_ptr<const AgentService> service) {
  const std::string prefix = std::string("/") + kServiceName + "/";
  ttrpc::MethodTable table;
  table[prefix + "CopyFile"] = std::make_shared<CopyFileMethod>(service);
  table[prefix + "ReadFileByOffset"] = std::make_shared<ReadFileByOffsetMethod>(service);
  table[prefix + "RunCommand"] = std::make_shared<RunCommandMethod>(service);
  table[prefix + "RunCommandExt"] = std::make_shared<RunCommandExtMethod>(service);
  table[prefix + "ReadLast"] = std::make_shared<ReadLastMethod>(service);
  table[prefix + "GetVersion"] = std::make_shared<GetVersionMethod>(service);
  return table;
}

}  // namespace oam
