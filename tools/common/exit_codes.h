// Exit codes of the host tools, for scripts. `ostrelctl exec` exits with
// the guest program's own code when the program ran.
#pragma once

namespace tools {

inline constexpr int kExitOk = 0;
// The daemon answered an error, or the operation failed after reaching it
// (e.g. a verification mismatch, an unreadable local file).
inline constexpr int kExitFailed = 1;
// Bad command line.
inline constexpr int kExitUsage = 2;
// The guest could not be reached or the connection failed or timed out.
inline constexpr int kExitTransport = 3;

}  // namespace tools
