// Stacks of every thread of this process, as text.
//
// The threads are paused together while their stacks are taken (a
// consistent snapshot; see capture.h) and run again before names, files and
// lines are looked up from the program's own debug information. One capture
// runs at a time. At most 1024 threads and 64 frames a thread are shown; a
// line says how many more were left out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace stackdump {

// One text block per thread, the calling thread first:
//   thread 4242 "balsard" state S (sleeping):
//     #0  0x00005598c2a1b2c4 in backend::SocketListener::Accept() at pkg/backend/socket_conn.cc:52
//   ...
// frames innermost first; a frame without debug information shows its
// symbol name or "??"; a thread that did not answer says so. Names are
// looked up in a short-lived child process where one can be started, so
// the lookup's state does not stay in this one.
std::string AllThreadStacks();

// Writes the same text to fd without allocating (for fatal-signal reports;
// names are left mangled). Returns false when another capture was running
// and could not be waited for; then only the calling thread is shown.
bool WriteAllThreadStacks(int fd);

// Writes all n bytes to fd (retrying EINTR), allocating nothing; gives up
// silently when the descriptor fails. Async-signal-safe.
void WriteRaw(int fd, const char* data, size_t n);

// Installs the capture signal's handler and prepares the symbol lookup
// (its tables are loaded on first use).
// Called at process start (later calls do nothing); AllThreadStacks calls
// it too.
void InitStacks();

}  // namespace stackdump
