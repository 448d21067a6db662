/*
 * Supplies the agent's version text, falling back to a built-in default.
 */
#include "ostrel/ops/version.h"

#ifndef AGENT_VERSION
#define AGENT_VERSION "2.1.0-28339860b92221a87822a6e440fcb4c8909a44e2"
#endif

namespace ops {

std::string get_version() { return AGENT_VERSION; }

}  // namespace ops
