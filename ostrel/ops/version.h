// The agent's version string, AGENT_VERSION, fixed at build time: set the
// CMake cache variable AGENT_VERSION (default
// "2.1.0-28339860b92221a87822a6e440fcb4c8909a44e2").
#pragma once

#include <string>

namespace ops {

// AGENT_VERSION. Never fails.
std::string get_version();

}  // namespace ops
