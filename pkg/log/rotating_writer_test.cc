/*
 * Runs RotatingWriter against real files in a temporary directory made anew for each test, then
 * checks names, contents and permission bits on disk. Where the fixture's Options is used, the
 * writer's clock reads now_, so moving that field decides which stamp the next rotation carries.
 * Helpers prepare and inspect files without going through the writer. The last test routes the
 * process-wide logger into a writer and has to put its output and layout back.
 */
#include "pkg/log/rotating_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace logging {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::milliseconds;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream closes at the end of this statement, so the text is on file before chmod,
  // which sets the exact mode whatever the umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, leaving a value comparable with a plain octal mode.
  return st.st_mode & 07777;
}

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // The umask is fixed because it applies to the whole process and would alter modes of new files;
  // 022 takes no bit from 0744 or 0644.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/rotating_writer_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::umask(022);
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

  RotationOptions Options(const std::string& path, int64_t max_size) {
    RotationOptions o;
    o.path = path;
    o.max_size = max_size;
    // Captures the fixture, not the time: a later change to now_ reaches a writer already built.
    o.now = [this] { return now_; };
    return o;
  }

  std::string dir_;
  Clock::time_point now_ = Clock::from_time_t(1797311677) + milliseconds(42);  // 2026-12-15T05:14:37.042Z
};

TEST_F(RotatingWriterTest, BackupNames) {
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/balsard.log", now_), "/var/log/balsard-2026-12-15T05-14-37.042.log");
  // Only the last dot starts the extension; a path without a directory, as below, comes back under
  // "./".
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/a.b.txt", now_), "/var/log/a.b-2026-12-15T05-14-37.042.txt");
  EXPECT_EQ(RotatingWriter::BackupName("noext", now_), "./noext-2026-12-15T05-14-37.042");
}

TEST_F(RotatingWriterTest, CreatesDirectoriesAndFileThenAppends) {
  std::string path = dir_ + "/a/b/balsard.log";
  {
    RotatingWriter w(Options(path, 1024));
    ASSERT_TRUE(w.Write("one\n").ok());
  }
  EXPECT_EQ(Mode(dir_ + "/a"), 0744u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0744u);
  EXPECT_EQ(Mode(path), 0644u);
  // The first writer is gone by now, so this one starts with no open file and must find and append
  // to the existing one.
  RotatingWriter again(Options(path, 1024));
  ASSERT_TRUE(again.Write("two\n").ok());
  EXPECT_EQ(ReadAll(path), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, RotatesKeepsThreeNewestAndInheritsMode) {
  std::string path = dir_ + "/balsard.log";
  // 0600 differs from the 0644 default, so the final mode check can only pass if rotation carries
  // the mode over.
  WriteFile(path, std::string(60, 'x'), 0600);
  RotatingWriter w(Options(path, 100));
  std::string record(50, 'r');
  record.back() = '\n';
  // The existing 60 bytes plus 50 pass 100: the first write already rotates.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.Write(record).ok()) << i;
    ASSERT_TRUE(w.Write(record).ok()) << i;  // exactly 100 bytes: no rotation
    // Time moves between rotations so that each gets its own name. The next pass finds 100 bytes,
    // and 50 more force a rotation.
    now_ += milliseconds(1500);
  }
  EXPECT_EQ(ReadAll(path), record + record);
  EXPECT_EQ(Mode(path), 0600u);
  // Five rotations happened at 05:14:37.042 + k*1.5s for k = 0..4; three stay.
  std::set<std::string> want = {"balsard.log", "balsard-2026-12-15T05-14-40.042.log",
                                "balsard-2026-12-15T05-14-41.542.log", "balsard-2026-12-15T05-14-43.042.log"};
  EXPECT_EQ(List(dir_), want);
  EXPECT_EQ(ReadAll(dir_ + "/balsard-2026-12-15T05-14-43.042.log"), record + record);
}

TEST_F(RotatingWriterTest, RemovesBackupsOlderThan28DaysOnly) {
  std::string path = dir_ + "/svc.log";
  // Both backups are created moments apart, so only the stamps in their names separate 29 days
  // from 27. With the new one they make three, within max_backups, so age alone can remove one.
  std::string old_backup = RotatingWriter::BackupName(path, now_ - hours(29 * 24));
  std::string young_backup = RotatingWriter::BackupName(path, now_ - hours(27 * 24));
  WriteFile(old_backup, "old");
  WriteFile(young_backup, "young");
  // Right base but no valid stamp; the next file has a valid stamp but another base. Cleanup must
  // leave both.
  WriteFile(dir_ + "/svc-notastamp.log", "other");
  WriteFile(dir_ + "/other-2026-12-15T05-14-37.042.log", "other");
  WriteFile(path, std::string(90, 'x'));
  RotatingWriter w(Options(path, 100));
  // 90 + 20 = 110 bytes passes 100, and the rotation sets off the cleanup.
  ASSERT_TRUE(w.Write(std::string(20, 'y')).ok());
  std::set<std::string> names = List(dir_);
  EXPECT_EQ(names.count(old_backup.substr(dir_.size() + 1)), 0u);
  EXPECT_EQ(names.count(young_backup.substr(dir_.size() + 1)), 1u);
  EXPECT_EQ(names.count("svc-notastamp.log"), 1u);
  EXPECT_EQ(names.count("other-2026-12-15T05-14-37.042.log"), 1u);
  EXPECT_EQ(names.count("svc-2026-12-15T05-14-37.042.log"), 1u);
}

TEST_F(RotatingWriterTest, RecordOverOneMegabyteIsRefused) {
  std::string path = dir_ + "/big.log";
  RotatingWriter w(RotationOptions{.path = path});
  ASSERT_TRUE(w.Write("small\n").ok());
  // One byte over the default limit: the refusal must neither write nor rotate, so the earlier
  // record stays alone in the file.
  auto st = w.Write(std::string(1024 * 1024 + 1, 'z'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(ReadAll(path), "small\n");
  // A record of exactly one megabyte fits, in a fresh file.
  ASSERT_TRUE(w.Write(std::string(1024 * 1024, 'm')).ok());
  // The 6 bytes already there left no room, so they were rotated out: one backup plus the current
  // file.
  EXPECT_EQ(List(dir_).size(), 2u);
}

TEST_F(RotatingWriterTest, OversizedRecordIsReportedAndLoggingGoesOn) {
  std::string path = dir_ + "/balsard.log";
  Std().SetOutput(std::make_unique<RotatingWriter>(RotationOptions{.path = path}));
  Std().SetLayout(Layout::kPlain);
  ::testing::internal::CaptureStderr();
  // 15 bytes of prefix + 1048576 + 1 newline = 1048592, the length in the expected message.
  Entry().Info(std::string(1024 * 1024, 'd'));  // with "level=info msg=" and "\n": over 1 MiB
  std::string reported = ::testing::internal::GetCapturedStderr();
  Entry().Info("next");
  // Restored before the checks, so later tests do not log into a directory that TearDown deletes.
  Std().SetOutput(FdWriter::Borrow(2));
  Std().SetLayout(Layout::kTimestamped);
  EXPECT_EQ(reported, "Failed to write to log, write length 1048592 exceeds maximum file size 1048576\n");
  EXPECT_EQ(ReadAll(path), "level=info msg=next\n");
}

}  // namespace
}  // namespace logging
