// What a method's handler and the unary interceptor see of a call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/grpc/status.h"

namespace grpc {

// Thread safety: all methods may be called from any thread.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // The full method path, e.g. "/v1.IPVSService/NewService".
  virtual std::string_view FullMethod() const = 0;
  // True once the client cancelled the call or the connection went away;
  // the answer of a cancelled call is dropped.
  virtual bool Cancelled() const = 0;
  // Runs next through the server's unary interceptor (or directly when
  // there is none) and returns what the interceptor returns. Handlers call
  // it after decoding the request, around the operation.
  virtual Status Intercept(const std::function<Status()>& next) = 0;
};

// One method: decodes request (the message bytes, without the 5-byte
// prefix), runs the operation and, on OK, sets *response to the encoded
// answer. A decoding failure is answered by the handler itself as
// 13 "grpc: error unmarshalling request: <err>".
using MethodHandler =
    std::function<Status(CallContext& ctx, std::string_view request, std::string* response)>;

// The unary interceptor: gets the call (ctx.FullMethod() names it) and the
// continuation that runs the operation; returns the call's status. The
// program installs BadRequestLogger here to time every call.
using UnaryInterceptor = std::function<Status(CallContext& ctx, const std::function<Status()>& next)>;

}  // namespace grpc
