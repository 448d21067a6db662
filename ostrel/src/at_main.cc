// ostrel_at: the agent program on a given address, for tests and benchmarks
// (the agent itself always listens on vsock port 2048).
//   ostrel_at ADDRESS [agent arguments...]   e.g. ostrel_at unix:///tmp/a.sock
#include <cstdio>

#include "ostrel/src/run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [agent arguments...]\n", argv[0]);
    return 2;
  }
  const std::string_view address = argv[1];
  argv[1] = argv[0];  // the agent sees its own name and the remaining arguments
  return ostrel::Run(argc - 1, argv + 1, address, 0);
}
