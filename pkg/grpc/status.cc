/*
 * Turns status codes into names and statuses into text; ToString relies on CodeName's fallback to
 * spot codes outside the table.
 */
#include "pkg/grpc/status.h"

#include <array>

namespace grpc {

std::string_view CodeName(Code code) {
  // Indexed by the numeric code, so the order must match the enum: 5 gives NOT_FOUND.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND",    "ALREADY_EXISTS",     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED",     "OUT_OF_RANGE",      "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE",  "DATA_LOSS",          "UNAUTHENTICATED"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "CODE";
}

std::string Status::ToString() const {
  std::string name(CodeName(code_));
  // The fallback name carries no number, so it is added here: 17 becomes CODE(17).
  if (name == "CODE") name = "CODE(" + std::to_string(static_cast<int>(code_)) + ")";
  return "rpc error: code = " + name + " desc = " + message_;
}

}  // namespace grpc
