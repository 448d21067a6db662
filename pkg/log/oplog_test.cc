/*
 * Compares FormatOpLine with whole expected lines at a fixed time in UTC, then runs the
 * OPLOG_ERROR macro and matches what reached standard error against a pattern, since its time
 * stamp can't be known in advance.
 */
#include "pkg/log/oplog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// GCC 12 warns falsely inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace logging {
namespace {

using Clock = std::chrono::system_clock;

TEST(OpLogTest, LineLayout) {
  // FormatOpLine prints local time, so the zone is fixed before the first call and unset again at
  // the end.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = Clock::from_time_t(1797311677) + std::chrono::microseconds(7);  // 12-15 05:14:37.000007
  // The process ids have 5, 1, 7 and 8 digits: shorter ones are padded to seven columns, and the
  // longest is printed whole.
  struct Case {
    OpSeverity sev;
    pid_t pid;
    const char* file;
    int line;
    const char* msg;
    const char* want;
  } cases[] = {
      {OpSeverity::kInfo, 12345, "/src/pkg/service/new_service.cc", 42, "add service",
       "I1215 05:14:37.000007   12345 new_service.cc:42] add service\n"},
      {OpSeverity::kError, 1, "route.cc", 7, "already ends\n", "E1215 05:14:37.000007       1 route.cc:7] already ends\n"},
      {OpSeverity::kWarning, 4194304, "a.cc", 1, "", "W1215 05:14:37.000007 4194304 a.cc:1] \n"},
      {OpSeverity::kFatal, 99999999, "a.cc", 1, "x", "F1215 05:14:37.000007 99999999 a.cc:1] x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatOpLine(c.sev, t, c.pid, c.file, c.line, c.msg), c.want);
  }
  unsetenv("TZ");
  tzset();
}

TEST(OpLogTest, MacroWritesToStderrWithThisFileAndLine) {
  ::testing::internal::CaptureStderr();
  // The macro call sits on the line after this one, hence the + 1.
  int line = __LINE__ + 1;
  OPLOG_ERROR("delete %s: %s", "10.0.0.1:80", "no such process");
  std::string got = ::testing::internal::GetCapturedStderr();
  char pid[16];
  snprintf(pid, sizeof pid, "%7d", static_cast<int>(getpid()));
  std::regex want("E\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " + std::string(pid) + " oplog_test\\.cc:" +
                  std::to_string(line) + "\\] delete 10\\.0\\.0\\.1:80: no such process\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace logging
