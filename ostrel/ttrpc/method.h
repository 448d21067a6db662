// What the ttrpc server hands to a service: the call's context and the
// decoded envelope; what a service gives back: one encoded Response per call,
// through the connection's answer queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace ttrpc {

// The answers of one connection. Send is safe from any thread; answers leave
// in the order Send was called. A body over the frame limit is not sent: the
// stream gets a RESOURCE_EXHAUSTED status naming the size instead. Send fails
// once the connection is closing.
//
// Reserve holds room in the connection's memory budget (connection.h) for an
// answer of up to bytes bytes that the call is about to build, waiting while
// the budget is spent; call it before allocating a large answer. The room is
// held until the call ends (its Send counts the answer on its own, as the
// call may still hold what the answer was encoded from). It fails once
// the connection is aborted (the answer could not be sent). Queues that keep
// no budget grant every reservation at once.
class AnswerQueue {
 public:
  virtual ~AnswerQueue() = default;
  virtual base::Status Reserve(size_t bytes) {
    (void)bytes;
    return base::Ok();
  }
  virtual base::Status Send(uint32_t stream_id, std::string response_body) = 0;
};

// One call: its stream id and its answer queue (the connection's, with what
// the call holds of the budget).
struct Context {
  uint32_t stream_id = 0;
  std::shared_ptr<AnswerQueue> answers;
};

// The handler of one method. Handle decodes request.payload, runs the
// operation and sends exactly one answer for ctx.stream_id, or returns an
// error without answering (the payload did not decode, or the queue is gone);
// the server then stops taking requests from that connection.
// Handlers are shared by all connections and threads.
class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  virtual base::Status Handle(const Context& ctx, envelope::Request&& request) const = 0;
};

// Full method path ("/service/method") to handler. Read-only once serving.
using MethodTable = std::unordered_map<std::string, std::shared_ptr<MethodHandler>>;

}  // namespace ttrpc
