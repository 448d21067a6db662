/*
 * Builds one log line from a severity, a source position and a message, and writes it to standard
 * error. OpLogf takes the time first, expands the printf arguments, lets FormatOpLine add the head
 * and the line break, and holds a mutex just for the write.
 */
#include "pkg/log/oplog.h"

#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/io.h"

namespace logging {

std::string FormatOpLine(OpSeverity severity, std::chrono::system_clock::time_point time, pid_t pid,
                         std::string_view file, int line, std::string_view msg) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  struct tm tm;
  localtime_r(&secs, &tm);
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  char head[96];
  int n = std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06ld %7d %.*s:%d] ",
                        static_cast<char>(severity), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long>(us % 1'000'000), static_cast<int>(pid), static_cast<int>(file.size()),
                        file.data(), line);
  // snprintf returns the length it would have needed, so a head cut short by a long file name is
  // limited to the 95 characters stored.
  std::string out(head, n > 0 ? std::min<size_t>(n, sizeof head - 1) : 0);
  out.append(msg);
  if (msg.empty() || msg.back() != '\n') out += '\n';
  return out;
}

void OpLogf(OpSeverity severity, const char* file, int line, const char* format, ...) {
  auto now = std::chrono::system_clock::now();
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // The first pass uses up the copy, leaving args for a second pass when the message has 512
  // characters or more.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string msg;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    msg.assign(small, n);
  } else if (n >= 0) {
    msg.resize(n);
    std::vsnprintf(msg.data(), n + 1, format, args);
  }
  va_end(args);
  std::string text = FormatOpLine(severity, now, ::getpid(), file, line, msg);
  static std::mutex mu;  // keeps lines whole when several threads log at once
  std::lock_guard<std::mutex> lock(mu);
  (void)base::WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace logging
