// Diagnostics of balsard: the stack dump on SIGUSR1 and the crash report.
//
// Init() runs first thing in main: SIGUSR1 is ignored from then on until
// SetupDumpStackTrap() installs the trap, and a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) writes "fatal error:
// signal N (name)" and the stacks of all threads to standard error before
// the process dies of that signal.
//
// After SetupDumpStackTrap() every SIGUSR1 queues one dump (a queue with
// room for one signal: signals arriving while one is queued are dropped),
// and one thread performs the queued dumps in turn, for the life of the
// process. A dump is one info record through logging::Logger():
//   === BEGIN thread stack dump ===
//   <AllThreadStacks() text>
//   === END thread stack dump ===
#pragma once

#include <signal.h>

#include <string_view>

namespace stackdump {

// The signals whose delivery ends the process with a crash report.
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

inline constexpr std::string_view kDumpBegin = "=== BEGIN thread stack dump ===";
inline constexpr std::string_view kDumpEnd = "=== END thread stack dump ===";

// Process start: crash report for all threads, SIGUSR1 ignored. Call once,
// before other threads exist.
void Init();

// Installs the SIGUSR1 trap and starts its thread. Later calls do nothing.
void SetupDumpStackTrap();

// Writes the stacks of all threads as one record through logging::Logger().
void DumpStacks();

}  // namespace stackdump
