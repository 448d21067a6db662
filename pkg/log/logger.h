// The structured logger of balsard: one record per line, key=value pairs.
//
// The process-wide logger (Std()) starts in the time-stamped layout
//   time="2026-12-15T05:14:37.123456789Z" level=info msg="log file: /x" sub-system=ipvs
// (values quoted where they hold anything but [A-Za-z0-9-._/@^+], the level
// coloured when the output is a terminal) and is switched once, at start-up,
// to the plain layout
//   level=info msg=rpc serve begin sub-system=ipvs
// (no time stamp, no colour, no quoting). Fields follow level and msg,
// sorted by key. Debug records are never written (the minimum level is info).
//
// Thread safety: Std() serialises records, so lines never interleave; a
// record that cannot be written is reported on standard error as
// "Failed to write to log, <error>" and dropped. SetOutput/SetLayout may be
// called at any time. Logger() is replaced (SetLogger) only during start-up,
// before other threads exist, and only read afterwards.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace logging {

enum class Level { kError, kWarning, kInfo, kDebug };

// "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

using Fields = std::map<std::string, std::string, std::less<>>;

// Where formatted records go. Write gets one whole record at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view record) = 0;
  // Whether the output is a terminal (the time-stamped layout colours it).
  virtual bool IsTerminal() const { return false; }
};

// Writes to a descriptor, owned (closed with the writer) or borrowed.
class FdWriter : public Writer {
 public:
  static std::unique_ptr<FdWriter> Borrow(int fd) { return std::unique_ptr<FdWriter>(new FdWriter(fd, base::Fd())); }
  static std::unique_ptr<FdWriter> Own(base::Fd fd) {
    int n = fd.get();
    return std::unique_ptr<FdWriter>(new FdWriter(n, std::move(fd)));
  }
  base::Status Write(std::string_view record) override;
  bool IsTerminal() const override;

 private:
  FdWriter(int fd, base::Fd owned) : fd_(fd), owned_(std::move(owned)) {}
  const int fd_;
  const base::Fd owned_;
};

enum class Layout { kTimestamped, kPlain };

// One record, line break included. time is used by kTimestamped only.
std::string FormatRecord(Layout layout, bool color, Level level, std::string_view msg, const Fields& fields,
                         std::chrono::system_clock::time_point time);

// Local time as 2026-12-15T05:14:37.123456789Z, or with the zone's offset
// (+05:30) where local time is not UTC.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

// The process-wide logger.
class StdLogger {
 public:
  StdLogger();
  void SetOutput(std::unique_ptr<Writer> out);
  void SetLayout(Layout layout);
  void Log(Level level, const Fields& fields, std::string_view msg);

 private:
  std::mutex mu_;                // guards out_ and layout_
  std::unique_ptr<Writer> out_;  // standard error until SetOutput
  Layout layout_ = Layout::kTimestamped;
};

StdLogger& Std();

// A logger with fields: writes through Std(), adding its fields to every
// record. Cheap to copy.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  Entry WithField(std::string key, std::string value) const;
  const Fields& fields() const { return fields_; }

  void Log(Level level, std::string_view msg) const { Std().Log(level, fields_, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warning(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warningf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Fields fields_;
};

// The shared handle of balsard's records: Std() itself until start-up sets
// it to Std() with sub-system=ipvs.
const Entry& Logger();
void SetLogger(Entry entry);

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace logging
