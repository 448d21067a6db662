// gRPC status: a canonical code and a message, the outcome of every call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace grpc {

// The canonical gRPC status codes (the numbers travel as "grpc-status").
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The upper-case canonical name of a code ("UNKNOWN"), "CODE(<n>)" otherwise.
std::string_view CodeName(Code code);

// A code and a message. Default-constructed is OK with an empty message.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  // How an operation's error reaches the client: UNKNOWN with the error's
  // complete text (all context phrases included) as the message.
  static Status FromError(const base::Error& error) { return Status(Code::kUnknown, error.Text()); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "rpc error: code = <Name> desc = <message>" style text for logs and tools.
  std::string ToString() const;

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace grpc
