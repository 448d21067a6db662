// Dispatch of one request frame body, the same on every connection:
//   - a body that does not decode as Request: code 3 (INVALID_ARGUMENT) with
//     the decoder's text;
//   - "/" + service + "/" + method not in the table: code 3 and
//     "<path> does not exist";
//   - otherwise the handler runs; its error is returned, meaning "stop
//     serving this connection".
#pragma once

#include <string>

#include "base/result.h"
#include "ostrel/ttrpc/method.h"

namespace ttrpc {

// The body is let go once decoded, before the handler runs.
base::Status DispatchRequest(const MethodTable& table, const Context& ctx, std::string body);

}  // namespace ttrpc
