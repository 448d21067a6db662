// balsard: keeps the guest's IPVS table as the host's client wants it.
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/balsard/server.h"
#include "pkg/stackdump/debug.h"

int main(int argc, char** argv) {
  // Before anything else: crash reports cover every thread, SIGUSR1 is
  // ignored until the stack-dump trap is installed.
  stackdump::Init();
  // One malloc arena: each call thread would otherwise keep an arena of its
  // own grown to the largest answer it built (GetServiceList of 10,000
  // services: ~8 MB each), and balsard's RSS would grow with its threads.
  mallopt(M_ARENA_MAX, 1);
  // A fixed mmap threshold: blocks of 128 KiB and more (the kernel's list of
  // services, a big answer) get pages of their own, returned when freed. By
  // default glibc raises the threshold to the largest such block freed, so
  // from the second big listing on these blocks land in the heap, and the
  // freed ones stay resident next to the new ones (peak 5.7 MB -> 8.3 MB).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  srandom(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  return balsard::Main(std::vector<std::string>(argv, argv + argc));
}
