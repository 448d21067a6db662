// A log file that rotates by size.
//
// Records are appended to the file at `path` (an existing file is appended
// to). A record that would take the file past max_size renames the file to
// "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (rotation time in UTC, same
// directory) and starts a new, empty file at `path`. After a rotation, rotated
// files beyond the newest max_backups, and those older than max_age, are
// removed. A single record larger than max_size is refused with an error.
// The file and missing directories (mode 0744) are made when first needed; a
// new file takes the mode of the file it replaces, else 0644.
//
// Thread safety: Write may be called from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/log/logger.h"

namespace logging {

struct RotationOptions {
  std::string path;
  int64_t max_size = 1024 * 1024;
  int max_backups = 3;
  std::chrono::hours max_age{28 * 24};
  // The clock that dates rotations and ages rotated files (tests set it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotationOptions options) : options_(std::move(options)) {}
  base::Status Write(std::string_view record) override;

  // The rotated name of path at time t: "/d/app-2026-12-15T05-14-37.123.log".
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  base::Status OpenExistingOrNew(size_t write_len);
  base::Status OpenNew();
  base::Status Rotate();
  void RemoveOldBackups();

  const RotationOptions options_;
  std::mutex mu_;      // guards file_ and size_
  base::Fd file_;
  int64_t size_ = 0;
};

}  // namespace logging
