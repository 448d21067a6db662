// The operation log: printf-style lines of the virtual-service and routing
// code, always on standard error, whatever the structured logger's output.
//
//   I1215 05:14:37.123456   12345 service.cc:42] add service 10.0.0.1:80
//
// severity letter, month and day, local time with microseconds, the process
// id right-aligned in seven columns, the source file's base name and line,
// "]", the message, and a line break when the message lacks one.
// Use the macros, which capture the call's file and line:
//   OPLOG_INFO("add service %s", key.c_str());
// Thread safety: every line is written with one write(2) under a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace logging {

enum class OpSeverity : char { kInfo = 'I', kWarning = 'W', kError = 'E', kFatal = 'F' };

// One whole line. file may be a path; only its base name is printed.
std::string FormatOpLine(OpSeverity severity, std::chrono::system_clock::time_point time, pid_t pid,
                         std::string_view file, int line, std::string_view msg);

// Formats and writes one line to standard error.
void OpLogf(OpSeverity severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace logging

#define OPLOG_INFO(...) ::logging::OpLogf(::logging::OpSeverity::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define OPLOG_WARNING(...) ::logging::OpLogf(::logging::OpSeverity::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define OPLOG_ERROR(...) ::logging::OpLogf(::logging::OpSeverity::kError, __FILE__, __LINE__, __VA_ARGS__)
