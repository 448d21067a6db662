/*
 * Turns a level, a message and fields into one line of key=value pairs and writes it to the output
 * of the process-wide logger. An Entry expands its printf arguments, adds its own fields and hands
 * over to StdLogger::Log, which drops debug records, builds the line with FormatRecord and passes
 * it to the Writer. Threads share the layout and the output, so the line is both built and written
 * under the logger's mutex.
 */
#include "pkg/log/logger.h"

#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/io.h"
#include "pkg/log/text.h"

namespace logging {

namespace {

// Formats into a stack buffer first and, when the text is longer, a second time into a string of
// the exact size. The first pass runs on a copy, because vsnprintf uses up its va_list and args is
// still needed for the second.
std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  // n leaves out the terminating NUL, so 255 characters still fit in the buffer and 256 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  std::vsnprintf(out.data(), n + 1, format, args);
  return out;
}

// An empty text has no character to object to, so it stays unquoted.
bool NeedsQuoting(std::string_view text) {
  for (char ch : text) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

const char* LevelColor(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarning: return "\x1b[33m";
    default: return "\x1b[36m";
  }
}

void AppendPair(std::string& out, std::string_view key, std::string_view value, bool quote) {
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  if (quote && NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out.append(value);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

base::Status FdWriter::Write(std::string_view record) { return base::WriteAll(fd_, record.data(), record.size()); }

bool FdWriter::IsTerminal() const { return ::isatty(fd_) == 1; }

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // For a time before 1970 the remainder can be negative: -1 ns gives secs 0 and frac -1, which
  // becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char zone[32] = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // An offset of 19800 s gives 19800 / 3600 = 5 and 19800 / 60 % 60 = 30, hence +05:30.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
  return buf;
}

std::string FormatRecord(Layout layout, bool color, Level level, std::string_view msg, const Fields& fields,
                         std::chrono::system_clock::time_point time) {
  std::string out;
  bool stamped = layout == Layout::kTimestamped;
  if (stamped) AppendPair(out, "time", FormatTimestamp(time), true);
  if (stamped && color) {
    // The escape sequences hold characters that NeedsQuoting rejects, so quoting is off here to
    // keep them working on the terminal.
    AppendPair(out, "level", std::string(LevelColor(level)) + std::string(LevelName(level)) + "\x1b[0m", false);
  } else {
    AppendPair(out, "level", LevelName(level), false);
  }
  AppendPair(out, "msg", msg, stamped);
  for (const auto& [key, value] : fields) AppendPair(out, key, value, stamped);
  out += '\n';
  return out;
}

StdLogger::StdLogger() : out_(FdWriter::Borrow(STDERR_FILENO)) {}

void StdLogger::SetOutput(std::unique_ptr<Writer> out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = std::move(out);
}

void StdLogger::SetLayout(Layout layout) {
  std::lock_guard<std::mutex> lock(mu_);
  layout_ = layout;
}

void StdLogger::Log(Level level, const Fields& fields, std::string_view msg) {
  // Levels run from most to least severe, so of the four only kDebug compares greater than kInfo.
  if (level > Level::kInfo) return;
  auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  std::string record = FormatRecord(layout_, layout_ == Layout::kTimestamped && out_->IsTerminal(), level, msg,
                                    fields, now);
  auto st = out_->Write(record);
  if (!st.ok()) {
    // Goes straight to the descriptor: a report through this logger would have to take mu_, which
    // is already held.
    std::string report = "Failed to write to log, " + st.error().Text() + "\n";
    (void)base::WriteAll(STDERR_FILENO, report.data(), report.size());
  }
}

StdLogger& Std() {
  static StdLogger* logger = new StdLogger();  // never destroyed: threads may log during exit
  return *logger;
}

Entry Entry::WithField(std::string key, std::string value) const {
  Fields f = fields_;
  f[std::move(key)] = std::move(value);
  return Entry(std::move(f));
}

// A macro because va_start has to run in the variadic function itself and name its last fixed
// parameter, format.
#define LOGGING_FORMATTED(level)         \
  va_list args;                          \
  va_start(args, format);                \
  std::string msg = VSprintf(format, args); \
  va_end(args);                          \
  Log(level, msg)

void Entry::Infof(const char* format, ...) const { LOGGING_FORMATTED(Level::kInfo); }
void Entry::Warningf(const char* format, ...) const { LOGGING_FORMATTED(Level::kWarning); }
void Entry::Errorf(const char* format, ...) const { LOGGING_FORMATTED(Level::kError); }

#undef LOGGING_FORMATTED

namespace {
Entry& SharedLogger() {
  static Entry* entry = new Entry();
  return *entry;
}
}  // namespace

const Entry& Logger() { return SharedLogger(); }
// Assigns into the one shared object, so a reference taken earlier from Logger() shows the new
// fields too.
void SetLogger(Entry entry) { SharedLogger() = std::move(entry); }

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace logging
