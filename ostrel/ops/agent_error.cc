/*
 * Builds both texts of an error once, when it is made, and replaces an error too long to be
 * answered with a short one that quotes its start.
 */
#include "ostrel/ops/agent_error.h"

#include <algorithm>
#include <cstdint>

#include "base/quote.h"

namespace ops {

namespace {

std::string ErrorText(const std::string& message, const std::optional<std::string>& cause) {
  if (!cause) return message;
  std::string text = message + "\n\nCaused by:\n    ";
  for (char c : *cause) {
    text.push_back(c);
    if (c == '\n') text += "    ";
  }
  return text;
}

}  // namespace

AgentError::AgentError(Kind kind, std::string message, std::optional<std::string> cause)
    : kind_(kind), text_(ErrorText(message, cause)) {
  status_message_ = kind_ == Kind::kResourceExhausted ? text_ : "Others(" + base::Quote(text_) + ")";
}

AgentError BoundToAnswer(AgentError error) {
  if (error.StatusMessage().size() <= kMaxAnswerBytes) return error;
  const std::string& text = error.Text();
  // Keep the start so the client still learns which step failed.
  size_t keep = std::min<size_t>(text.size(), 256);
  // UTF-8 continuation bytes have the form 10xxxxxx. If byte 256 is one, a cut there would split a
  // character, so keep steps back to that character's lead byte, and the whole character is left
  // out.
  const auto continuation = [&](size_t i) {
    return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
  };
  while (keep > 0 && keep < text.size() && continuation(keep)) --keep;
  return AgentError::ResourceExhausted("error text exceeds the answer limit of " +
                                       std::to_string(kMaxAnswerBytes) + " bytes; it begins " +
                                       base::Quote(std::string_view(text).substr(0, keep)));
}

}  // namespace ops
