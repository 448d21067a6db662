/*
 * Puts counts, percentage, bar and remaining time into one line, without printing it.
 */
#include "tools/balsactl/progress.h"

#include <cstdio>

#include "tools/common/progress.h"

namespace balsactl {

std::string CallProgressLine(size_t done, size_t total, double seconds) {
  // A total of zero counts as complete and avoids dividing by zero. Integer division rounds down,
  // so 19999 of 20000 gives 99.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  char head[96];
  std::snprintf(head, sizeof head, "apply: %zu / %zu calls %3d%% [", done, total, percent);
  return head + tools::ProgressCells(done, total, 20) + "]  ETA " + tools::EtaText(done, total, seconds);
}

}  // namespace balsactl
