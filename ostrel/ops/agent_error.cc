#include "ostrel/ops/agent_error.h"

#include <algorithm>
#include <cstdint>

#include "protocols/quote.h"

namespace ops {

std::string AgentError::Text() const {
  if (!cause_) return message_;
  std::string text = message_ + "\n\nCaused by:\n    ";
  for (char c : *cause_) {
    text.push_back(c);
    if (c == '\n') text += "    ";
  }
  return text;
}

std::string AgentError::StatusMessage() const {
  return resource_exhausted() ? Text() : oam::StatusMessage(Text());
}

AgentError BoundToAnswer(AgentError error) {
  if (error.StatusMessage().size() <= kMaxAnswerBytes) return error;
  const std::string text = error.Text();
  // Keep the start so the client still learns which step failed.
  size_t keep = std::min<size_t>(text.size(), 256);
  const auto continuation = [&](size_t i) {
    return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
  };
  while (keep > 0 && keep < text.size() && continuation(keep)) --keep;
  return AgentError::ResourceExhausted("error text exceeds the answer limit of " +
                                       std::to_string(kMaxAnswerBytes) + " bytes; it begins " +
                                       oam::Quote(std::string_view(text).substr(0, keep)));
}

}  // namespace ops
