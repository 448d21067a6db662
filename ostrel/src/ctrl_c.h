// The interrupt watcher. SetCtrlCHandler installs a SIGINT handler (restart
// flag set, empty signal mask) whose only work is to write one byte to a
// pipe; a thread named "ctrl-c" waits on that pipe and runs callback once per
// interrupt received, outside signal context. Other signals are untouched.
//
// At most one installation per process: a second call fails. If callback
// returns an error, or the wait on the pipe fails for a reason other than
// EINTR, the watcher prints a diagnostic and ends, dropping the callback
// (and whatever it owns).
#pragma once

#include <functional>

#include "base/result.h"

namespace ostrel {

base::Status SetCtrlCHandler(std::function<base::Status()> callback);

}  // namespace ostrel
