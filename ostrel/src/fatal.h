// Diagnostics of the agent's start-up failures. Each names the thread, the
// source location and the error, on standard error:
//   thread 'main' failed at ostrel/src/rpc_server.cc:41:5: bind vsock://-1:2048: ...
#pragma once

#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace ostrel {

// Where a diagnostic was raised: std::source_location where the standard
// library has it (g++), else the same from the compiler's builtins (clang
// with libstdc++ 12 lacks it). Both take the caller's position when used as a
// default argument.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation at;
    at.file_ = file;
    at.line_ = line;
    at.column_ = column;
    return at;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// The status of a start-up failure.
inline constexpr int kFailureExitStatus = 101;

// Names the calling thread for diagnostics and, for threads other than the
// main thread, for the system (at most 15 characters are kept there).
void SetThreadName(const char* name, bool is_main = false);

// Prints the diagnostic for message on standard error.
void Diagnose(std::string_view message, SourceLocation where = SourceLocation::current());

// Prints the diagnostic and ends the process with kFailureExitStatus.
[[noreturn]] void Fatal(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace ostrel
