/*
 * Supplies and checks session settings, and builds log lines: Printf puts the time prefix before
 * the message and a line break after it, then passes the whole line to the sink or standard error.
 */
#include "pkg/yamux/config.h"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace yamux {

Config DefaultServerConfig(LogSink sink) {
  Config c;
  c.enable_keepalive = false;
  c.log_sink = std::move(sink);
  return c;
}

base::Status VerifyConfig(const Config& c) {
  if (c.accept_backlog <= 0) return base::Error("backlog must be positive");
  // Checked even with keep-alive off, as peers' tooling does.
  if (c.keepalive_interval.count() <= 0) return base::Error("keep-alive interval must be positive");
  // Exactly 262144 passes; 262143 fails.
  if (c.max_stream_window < kInitialStreamWindow)
    return base::Error("MaxStreamWindowSize must be larger than 262144");
  if (c.connection_write_timeout.count() <= 0) return base::Error("connection write timeout must be positive");
  // Zero is allowed here, unlike above, because it turns the timer off.
  if (c.stream_close_timeout.count() < 0) return base::Error("stream close timeout must not be negative");
  return base::Ok();
}

std::string LogTimePrefix() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char buf[32];
  size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

Logger::Logger(LogSink sink) : sink_(std::move(sink)) {}

void Logger::Printf(const char* fmt, ...) const {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line = LogTimePrefix();
  // vsnprintf returns the untruncated length. For a 600-character message n is 600, but msg holds
  // 511 characters and the terminator, so the copy is capped at 511.
  line.append(msg, std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1));
  line.push_back('\n');
  if (sink_) {
    sink_(line);
  } else {
    // One write per line keeps lines whole when threads log at once.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

}  // namespace yamux
