// Diagnostics of the agent's start-up failures. Each names the thread, the
// source location and the error, on standard error:
//   thread 'main' failed at ostrel/src/rpc_server.cc:41:5: bind vsock://-1:2048: ...
#pragma once

#include <source_location>
#include <string_view>

namespace ostrel {

// The status of a start-up failure.
inline constexpr int kFailureExitStatus = 101;

// Names the calling thread for diagnostics and, for threads other than the
// main thread, for the system (at most 15 characters are kept there).
void SetThreadName(const char* name, bool is_main = false);

// Prints the diagnostic for message on standard error.
void Diagnose(std::string_view message, std::source_location where = std::source_location::current());

// Prints the diagnostic and ends the process with kFailureExitStatus.
[[noreturn]] void Fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace ostrel
