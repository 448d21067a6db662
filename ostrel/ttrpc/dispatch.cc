#include "ostrel/ttrpc/dispatch.h"

#include "ostrel/ttrpc/envelope.h"

namespace ttrpc {

base::Status DispatchRequest(const MethodTable& table, const Context& ctx, std::string body) {
  auto request = DecodeRequest(body);
  std::string().swap(body);  // the decoded request holds its own copy
  if (!request.ok()) {
    // The envelope is broken but the frame boundary is intact, so the
    // connection stays usable; a failed Send only means it is closing.
    return ctx.answers->Send(ctx.stream_id, EncodeStatusResponse(envelope::INVALID_ARGUMENT, request.error().Text()));
  }
  std::string path = "/" + request->service() + "/" + request->method();
  const auto it = table.find(path);
  if (it == table.end()) {
    return ctx.answers->Send(ctx.stream_id, EncodeStatusResponse(envelope::INVALID_ARGUMENT, path + " does not exist"));
  }
  return it->second->Handle(ctx, std::move(*request));
}

}  // namespace ttrpc
