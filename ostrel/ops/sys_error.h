// Texts of system errors as the agent's error texts show them (internal).
#pragma once

#include <string>

namespace ops {

// A path or argument held a NUL byte and never reached the system; stands in
// for an errno in the helpers below.
inline constexpr int kNulInPath = -1;  // "file name contained an unexpected NUL byte"
inline constexpr int kNulInArg = -2;   // "nul byte found in provided data"

// The system's description of err, e.g. "No such file or directory".
std::string ErrnoDescription(int err);

// "No such file or directory (os error 2)".
std::string OsErrorText(int err);

// "ENOENT: No such file or directory".
std::string SymbolicErrorText(int err);

// The kind name of an errno, e.g. "NotFound"; "Uncategorized" for the rest.
const char* ErrorKindName(int err);

// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string StructuredErrorText(int err);

}  // namespace ops
