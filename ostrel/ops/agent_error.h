// The error of an agent operation, and the result type the operations (and
// the AgentService interface above them) return. The one error type of the
// agent's calls, from the operation up to the status of the answer.
//
// An AgentError is a message with at most one cause (the text of the system
// error that made a step fail). Its text, Text(), is the message alone, or
//
//   message + "\n\nCaused by:\n    " + cause
//
// with every further line of the cause indented by four spaces as well.
//
// How a failed call is answered (the handlers in protocols/agent_ttrpc.h
// turn kind() into the status code):
//   - kind() == Kind::kOther: status code 2 (UNKNOWN), message
//     StatusMessage() == "Others(" + base::Quote(Text()) + ")".
//   - kind() == Kind::kResourceExhausted: status code 8 (RESOURCE_EXHAUSTED),
//     message StatusMessage() == Text() unchanged (it names the answer
//     limit, kMaxAnswerBytes).
// Text and status message are computed once, when the error is made.
// The operations guarantee that StatusMessage() of every error they return is
// at most kMaxAnswerBytes long, so the answer frame always fits the 4 MiB
// ttrpc frame limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace ops {

// The most bytes of answer data (the encoded answer message's variable part:
// file data, command output, or the status message of a failed call) that an
// operation returns. A ttrpc frame body may hold 4194304 bytes; 64 KiB are
// left for the Response envelope, the status and the message's own fields.
inline constexpr size_t kMaxFrameBytes = 4194304;
inline constexpr size_t kMaxAnswerBytes = kMaxFrameBytes - 64 * 1024;

class [[nodiscard]] AgentError {
 public:
  enum class Kind {
    kOther,              // every failure described by the operations' contracts
    kResourceExhausted,  // the answer would not fit in one answer frame
  };

  explicit AgentError(std::string message) : AgentError(Kind::kOther, std::move(message), std::nullopt) {}
  AgentError(std::string message, std::string cause)
      : AgentError(Kind::kOther, std::move(message), std::move(cause)) {}

  // An error answered with code 8; message should name the limit.
  static AgentError ResourceExhausted(std::string message) {
    return AgentError(Kind::kResourceExhausted, std::move(message), std::nullopt);
  }

  Kind kind() const { return kind_; }
  bool resource_exhausted() const { return kind_ == Kind::kResourceExhausted; }

  // The error text (see the file comment).
  const std::string& Text() const { return text_; }

  // The status message of the failed call's answer (see the file comment).
  const std::string& StatusMessage() const { return status_message_; }

 private:
  AgentError(Kind kind, std::string message, std::optional<std::string> cause);

  Kind kind_;
  std::string text_;
  std::string status_message_;
};

// The error unchanged when its StatusMessage() fits in kMaxAnswerBytes,
// otherwise a kResourceExhausted error naming the limit.
AgentError BoundToAnswer(AgentError error);

// A value or an AgentError, never both; Result<void> is success or an AgentError.
template <typename T>
using Result = base::Result<T, AgentError>;

}  // namespace ops
