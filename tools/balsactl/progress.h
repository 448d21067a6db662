// The progress bar of `balsactl apply`: calls done of the plan's calls,
// drawn on standard error when it is a terminal and the plan is long.
#pragma once

#include <cstddef>
#include <string>

namespace balsactl {

// Plans of more calls than this get a bar; shorter ones end before a bar
// would tell anything.
constexpr size_t kProgressMinCalls = 200;

// "apply: 1200 / 20000 calls   6% [=>                  ]  ETA 2:35"
std::string CallProgressLine(size_t done, size_t total, double seconds);

}  // namespace balsactl
