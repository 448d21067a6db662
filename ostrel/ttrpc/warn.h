// Warnings of the ttrpc server: the agent has no logger, so a warning is one
// line on standard error, "ttrpc warning: <text>", written in one piece.
#pragma once

#include <string_view>

namespace ttrpc {

void Warn(std::string_view text);

}  // namespace ttrpc
