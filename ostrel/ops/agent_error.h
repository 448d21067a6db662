// The error of an agent operation, and the result type the operations return.
//
// An AgentError is a message with at most one cause (the text of the system
// error that made a step fail). Its text, Text(), is the message alone, or
//
//   message + "\n\nCaused by:\n    " + cause
//
// with every further line of the cause indented by four spaces as well.
//
// How the server answers a failed call (the only place that turns an
// AgentError into a ttrpc status):
//   - kind() == Kind::kOther: status code 2 (UNKNOWN), message StatusMessage(),
//     that is oam::StatusMessage(Text()) == "Others(" + oam::Quote(Text()) + ")"
//     (protocols/quote.h, the same quoted form the messages use for paths).
//   - kind() == Kind::kResourceExhausted: status code 8 (RESOURCE_EXHAUSTED),
//     message StatusMessage(), which for this kind is Text() unchanged (it
//     names the answer limit, kMaxAnswerBytes).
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

  explicit AgentError(std::string message) : message_(std::move(message)) {}
  AgentError(std::string message, std::string cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // An error answered with code 8; message should name the limit.
  static AgentError ResourceExhausted(std::string message) {
    AgentError e(std::move(message));
    e.kind_ = Kind::kResourceExhausted;
    return e;
  }

  Kind kind() const { return kind_; }
  bool resource_exhausted() const { return kind_ == Kind::kResourceExhausted; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& cause() const { return cause_; }

  // The error text (see the file comment).
  std::string Text() const;

  // The ttrpc status message for this error (see the file comment).
  std::string StatusMessage() const;

 private:
  std::string message_;
  std::optional<std::string> cause_;
  Kind kind_ = Kind::kOther;
};

// The error unchanged when its StatusMessage() fits in kMaxAnswerBytes,
// otherwise a kResourceExhausted error naming the limit.
AgentError BoundToAnswer(AgentError error);

// A value or an AgentError, never both; Result<void> is success or an AgentError.
template <typename T>
using Result = base::Result<T, AgentError>;

}  // namespace ops
