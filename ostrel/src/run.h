// The agent program from start to exit, over a given listen address so tests
// and benchmarks can run the real program on a Unix socket.
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/ttrpc/connection.h"

namespace ostrel {

// Runs the agent: argv[1] == "-v" as the only argument prints the version
// and returns 0; otherwise serves on host/port until SIGINT and returns 0.
// Start-up failures end the process with status 101 and a diagnostic.
// The server's limits are the defaults but where a test program sets them.
int Run(int argc, char** argv, std::string_view host, uint16_t port, const ttrpc::Limits& limits = {});

}  // namespace ostrel
