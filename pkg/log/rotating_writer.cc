/*
 * Writes records to a log file and, before one would take the file past max_size, renames the file
 * with a time stamp and starts a new one. Write opens the file on first use and rotates it when
 * needed; OpenNew moves an existing file aside, and Rotate then deletes backups that are too many
 * or too old. The open descriptor and size_ belong together and are guarded by the mutex that
 * Write takes; the methods it calls take no lock of their own.
 */
#include "pkg/log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io.h"

namespace logging {

using base::Error;
using base::Status;
using Clock = std::chrono::system_clock;

namespace {

struct PathParts {
  std::string dir;     // "." when path has no directory
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;     // ".log" or empty
};

// For /var/log/b.log this gives dir /var/log, prefix b- and ext .log. The dot is looked for in the
// base name alone, so one in a directory name does not count, and the last one wins: a.b.log has
// the prefix a.b-.
PathParts Split(const std::string& path) {
  PathParts p;
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    p.ext = base.substr(dot);
    base.resize(dot);
  }
  p.prefix = base + "-";
  return p;
}

constexpr size_t kStampLen = 23;  // 2026-12-15T05-14-37.123

// In UTC, as ParseStamp reads the text back with timegm.
std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Parses a rotation stamp; false when text is not one.
bool ParseStamp(const std::string& text, Clock::time_point* t) {
  struct tm tm {};
  int ms = 0;
  int used = 0;
  // The widths in the pattern are upper limits, so seven converted numbers do not prove a full
  // match; %n must also report all 23 characters.
  if (text.size() != kStampLen ||
      sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
      used != static_cast<int>(kStampLen)) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *t = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

// mkdir -p with mode; existing directories are fine.
Status MakeDirs(const std::string& dir, mode_t mode) {
  // For /var/log, pos stops at 4 and at 8, making /var and then /var/log. Starting at 1 steps over
  // a leading slash.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) < 0 && base::LastErrno() != EEXIST) {
      return Error::Wrap("can't make directories for new logfile", base::LastSysError());
    }
  }
  return base::Ok();
}

}  // namespace

std::string RotatingWriter::BackupName(const std::string& path, Clock::time_point t) {
  PathParts p = Split(path);
  return (p.dir == "/" ? "/" : p.dir + "/") + p.prefix + Stamp(t) + p.ext;
}

Status RotatingWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto len = static_cast<int64_t>(record.size());
  // Refused before the file is touched, because even a new, empty file could not hold the record.
  if (len > options_.max_size) {
    return Error("write length " + std::to_string(len) + " exceeds maximum file size " +
                 std::to_string(options_.max_size));
  }
  // file_ is empty before the first write and also after a rotation that failed, so the next
  // record tries to open the file again.
  if (!file_) {
    BASE_RETURN_IF_ERROR(OpenExistingOrNew(record.size()));
  } else if (size_ + len > options_.max_size) {
    // With max_size 100 and size_ 90, a record of 10 bytes still fits and one of 11 rotates first.
    BASE_RETURN_IF_ERROR(Rotate());
  }
  Status st = base::WriteAll(file_.get(), record.data(), record.size());
  // Count what reached the file even when the write failed part-way.
  struct stat info;
  size_ = ::fstat(file_.get(), &info) == 0 ? info.st_size : size_ + len;
  return st;
}

Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  struct stat info;
  if (::stat(options_.path.c_str(), &info) < 0) {
    const int err = base::LastErrno();
    if (err == ENOENT) return OpenNew();
    return Error::Wrap("error getting log file info", Error::Sys(err));
  }
  if (info.st_size + static_cast<int64_t>(write_len) > options_.max_size) return Rotate();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unreadable or vanished: start afresh
  file_.reset(fd);
  size_ = info.st_size;
  return base::Ok();
}

Status RotatingWriter::OpenNew() {
  PathParts parts = Split(options_.path);
  BASE_RETURN_IF_ERROR(MakeDirs(parts.dir, 0744));
  mode_t mode = 0644;
  struct stat info;
  if (::stat(options_.path.c_str(), &info) == 0) {
    // The new file takes over the permission bits of the one it replaces.
    mode = info.st_mode & 07777;
    std::string backup = BackupName(options_.path, options_.now());
    if (::rename(options_.path.c_str(), backup.c_str()) < 0) {
      return Error::Wrap("can't rename log file", base::LastSysError());
    }
  }
  // The rename has to come before this, as O_TRUNC would empty a file still at the path.
  base::Fd fd(::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error::Wrap("can't open new logfile", base::LastSysError());
  ::fchmod(fd.get(), mode);  // exact bits, whatever the umask
  file_ = std::move(fd);
  size_ = 0;
  return base::Ok();
}

Status RotatingWriter::Rotate() {
  file_.reset();
  BASE_RETURN_IF_ERROR(OpenNew());
  // Runs after the rename, so the backup just made counts towards max_backups.
  RemoveOldBackups();
  return base::Ok();
}

void RotatingWriter::RemoveOldBackups() {
  PathParts parts = Split(options_.path);
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<Clock::time_point, std::string>> backups;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // For b.log a backup name has 2 + 23 + 4 = 29 characters. Checking the length first keeps the
    // offsets below within the name.
    if (name.size() != parts.prefix.size() + kStampLen + parts.ext.size()) continue;
    if (name.compare(0, parts.prefix.size(), parts.prefix) != 0) continue;
    if (name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) continue;
    Clock::time_point t;
    if (!ParseStamp(name.substr(parts.prefix.size(), kStampLen), &t)) continue;
    backups.emplace_back(t, parts.dir + "/" + name);
  }
  ::closedir(dir);
  // Newest first, so with max_backups 3 the entries from index 3 on are the surplus.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Clock::time_point cutoff = options_.now() - options_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A max_backups of 0 or less sets no limit on the number; the age limit applies either way.
    bool excess = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    if (excess || backups[i].first < cutoff) ::unlink(backups[i].second.c_str());
  }
}

}  // namespace logging
