// The agent's command execution: a shell command line, or a program with an
// argument list. The child gets the agent's environment and working
// directory, the null device as standard input, default signal handling and
// an empty signal mask; both output pipes are drained at once and the child
// is always waited for (no zombie is left). No time limit: a call returns only
// once the child has ended and both pipes are closed.
//
// The process must not ignore SIGCHLD (children would be reaped by the
// kernel and the wait would fail). Safe to call from many threads at once:
// every descriptor is close-on-exec, so one call's pipes never leak into
// another call's child.
//
// Output beyond what fits in one answer (kMaxAnswerBytes) is read and dropped
// so the child never blocks, and the call then fails with a kResourceExhausted
// error. Errors have no cause and no "oam error " prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ops/agent_error.h"

namespace ops {

// Runs "sh" "-c" command and answers its standard output as text (invalid
// UTF-8 replaced by U+FFFD). Fails with "cannot exec cmd: {command}\n{error}"
// when sh cannot be started, and with "exec cmd error. {exit status}\n{stderr}"
// when the command wrote anything to standard error.
Result<std::string> run_command(std::string_view command);

struct CommandExtAnswer {
  int32_t exit_code = 0;  // 0 when a signal ended the child
  std::string stdout_text;
  std::string stderr_text;
};

// Runs program command (looked up in PATH when it has no slash; never split)
// with args. Fails only when it cannot be started:
// "cannot exec cmd: {command} args: [\"a\", ...] error: Os { code: .. }".
Result<CommandExtAnswer> run_command_ext(std::string_view command,
                                         const std::vector<std::string>& args);

// The text of a wait status: "exit status: N", or "signal: N" with
// " (core dumped)" when a core was dumped.
std::string ExitStatusText(int wait_status);

// Bytes to text: every invalid UTF-8 sequence becomes U+FFFD.
std::string OutputText(std::string_view bytes);

}  // namespace ops
