// Starting threads without exceptions.
//
// std::thread throws std::system_error when the system has no thread to give
// (a pids limit, memory); a daemon must refuse the one call or connection
// that needed the thread instead of ending. StartThread turns that into an
// Error ("start thread <name>: resource temporarily unavailable").
#pragma once

#include <functional>
#include <thread>

#include "base/result.h"

namespace base {

// Starts fn on a new thread named name (at most 15 characters show in
// top -H and gdb). The caller owns the returned thread (join or detach).
Result<std::thread> StartThread(const char* name, std::function<void()> fn);

// Test seam: the next n calls of StartThread fail with EAGAIN, as under a
// pids limit. Process-wide; 0 switches it off.
void FailNextThreadStarts(int n);

}  // namespace base
