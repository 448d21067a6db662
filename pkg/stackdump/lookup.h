// Names, files and lines of a dump, looked up in a child process (internal
// to pkg/stackdump).
//
// The lookup reads the program's debug information into tables that
// cannot be freed again (about 20 MB for balsard), so a SIGUSR1 dump does
// not do it in the daemon: the daemon starts its own program file again
// (/proc/self/exe, which stays the running program even when the file on
// disk was replaced) under the name kProcessName, hands it the captured
// stacks on its standard input and reads the text from its standard
// output. Starting a program is safe from a threaded process, unlike a
// fork that goes on running this process's code. A process started under
// that name serves the lookup before main and ends, so every program that
// links the dump (the daemons, their tests) answers it the same way.
#pragma once

#include <string>

#include "pkg/stackdump/capture.h"

namespace stackdump::lookup {

inline constexpr char kProcessName[] = "balsa-stack-lookup";

// The longest a lookup may take before its child is killed.
inline constexpr int kTimeoutMs = 60'000;

// A captured table, copied so that the capture's own table can be reused
// while the lookup runs.
class Request {
 public:
  Request(const capture::ThreadSlot* slots, int count, int threads_left_out);

  // The text FormatAll writes for the table (names demangled), made by a
  // child process; where no child could be started, or it failed or did
  // not finish in time, made in this process instead. *in_child (when
  // given) says which.
  std::string Format(bool* in_child = nullptr) const;

 private:
  std::string bytes_;  // the child's standard input: head, objects, slots
};

}  // namespace stackdump::lookup
