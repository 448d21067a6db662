// balsard: keeps the guest's IPVS table as the host's client wants it.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/balsard/server.h"
#include "pkg/debug/debug.h"

int main(int argc, char** argv) {
  // Before anything else: crash reports cover every thread, SIGUSR1 is
  // ignored until the stack-dump trap is installed.
  debug::Init();
  srandom(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  return balsard::Main(std::vector<std::string>(argv, argv + argc));
}
