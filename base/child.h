// Running one child process with its output captured, and waiting for it.
//
// The child runs program (looked up in PATH when it has no slash) with
// argv, standard input on the null device (or options.stdin_fd), default
// signal handling and an empty signal mask (the parent's threads may block
// or ignore signals).
// Both output streams are drained at once, so the child never blocks on a
// full pipe: at most options.limit bytes of each are kept, the rest is read
// and dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// What one output stream of the child produced.
struct Captured {
  std::string bytes;
  bool overflow = false; // more than the limit came; the rest was dropped
};

struct ChildOptions {
  size_t limit = SIZE_MAX;   // bytes kept of each stream
  bool merge_stderr = false; // standard error into the same pipe as output
  int stdin_fd = -1;         // the child's standard input; -1: the null device
  // A child still running this long after its start is killed (SIGKILL)
  // and reaped; the run then fails at step "timeout" with ETIMEDOUT. -1:
  // no limit.
  int timeout_ms = -1;
};

struct ChildRun {
  // The errno of the step that failed, named by failed_step: "pipe" or
  // "spawn" (the child never ran), "wait" (it was not reaped), "read" (its
  // output was cut short; wait_status is still valid), "timeout" (it was
  // killed; wait_status is valid). 0 and "" otherwise.
  int start_error = 0;
  const char *failed_step = "";
  int wait_status =
      0; // waitpid status, valid unless the child never ran or was not reaped
  Captured out; // standard output (and error, when merged)
  Captured err;
};

ChildRun RunChild(std::string_view program,
                  const std::vector<std::string> &argv,
                  const ChildOptions &options = {});

} // namespace base
