#include "ostrel/ttrpc/warn.h"

#include <unistd.h>

#include <string>

#include "base/io.h"

namespace ttrpc {

// One write, not stdio: lines of threads warning at once stay whole, and no
// lock is shared with the agent's own output.
void Warn(std::string_view text) {
  const std::string line = "ttrpc warning: " + std::string(text) + "\n";
  (void)base::WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace ttrpc
