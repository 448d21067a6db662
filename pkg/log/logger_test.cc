/*
 * Checks records and time stamps against exact strings, then the process-wide logger with its
 * output replaced. ZoneGuard fixes the time zone that FormatTimestamp depends on, and
 * CaptureWriter collects records in a vector owned by the fixture. That logger lives as long as
 * the process, so the fixture puts back standard error and the time-stamped layout after each of
 * its tests.
 */
#include "pkg/log/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>
#include <vector>

namespace logging {
namespace {

using Clock = std::chrono::system_clock;

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old text is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ by itself, so tzset follows each change.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was set from one that was not, as the destructor must unset it in the second
  // case.
  bool had_ = false;
};

// 2026-12-15T05:14:37.000000123Z
const Clock::time_point kTime =
    Clock::from_time_t(1797311677) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(123));

TEST(FormatRecordTest, Layouts) {
  ZoneGuard utc("UTC");
  Fields ipvs{{"sub-system", "ipvs"}};
  // Given out of order, so the cases show the fields coming out sorted by key, alpha before zeta.
  Fields two{{"zeta", "last"}, {"alpha", "a b"}};
  struct Case {
    const char* name;
    Layout layout;
    bool color;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"plain info", Layout::kPlain, false, Level::kInfo, "rpc serve begin", ipvs,
       "level=info msg=rpc serve begin sub-system=ipvs\n"},
      {"plain never quotes", Layout::kPlain, false, Level::kError, "failed to listen: new vsock: \"x\"\nnext", {},
       "level=error msg=failed to listen: new vsock: \"x\"\nnext\n"},
      {"plain sorts fields", Layout::kPlain, false, Level::kWarning, "w", two,
       "level=warning msg=w alpha=a b zeta=last\n"},
      {"stamped quotes what needs it", Layout::kTimestamped, false, Level::kInfo, "log file: /var/log/b.log", ipvs,
       "time=\"2026-12-15T05:14:37.000000123Z\" level=info msg=\"log file: /var/log/b.log\" sub-system=ipvs\n"},
      {"stamped plain word", Layout::kTimestamped, false, Level::kInfo, "x/y@z^1+2_3.4-5", two,
       "time=\"2026-12-15T05:14:37.000000123Z\" level=info msg=x/y@z^1+2_3.4-5 alpha=\"a b\" zeta=last\n"},
      {"stamped colour", Layout::kTimestamped, true, Level::kError, "m", {},
       "time=\"2026-12-15T05:14:37.000000123Z\" level=\x1b[31merror\x1b[0m msg=m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRecord(c.layout, c.color, c.level, c.msg, c.fields, kTime), c.want);
  }
}

TEST(FormatTimestampTest, ZoneOffset) {
  {
    ZoneGuard zone("XST-05:30");  // POSIX sign: five and a half hours east
    EXPECT_EQ(FormatTimestamp(kTime), "2026-12-15T10:44:37.000000123+05:30");
  }
  {
    // Three hours west: 05:14 becomes 02:14, and the printed offset has the opposite sign to the
    // one in TZ.
    ZoneGuard zone("XST+03");
    EXPECT_EQ(FormatTimestamp(kTime), "2026-12-15T02:14:37.000000123-03:00");
  }
}

// Collects records; fails on demand.
class CaptureWriter : public Writer {
 public:
  explicit CaptureWriter(std::vector<std::string>* out, bool fail = false) : out_(out), fail_(fail) {}
  base::Status Write(std::string_view record) override {
    // Returns before storing, so a record that fails never shows up in the vector.
    if (fail_) return base::Error("disk full");
    out_->emplace_back(record);
    return base::Ok();
  }

 private:
  std::vector<std::string>* out_;
  bool fail_;
};

class StdLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Std().SetOutput(std::make_unique<CaptureWriter>(&records_));
    // The plain layout has no time stamp, which lets the tests compare whole lines.
    Std().SetLayout(Layout::kPlain);
  }
  void TearDown() override {
    // Destroys the CaptureWriter, which points at records_, before the fixture's own members go.
    Std().SetOutput(FdWriter::Borrow(2));
    Std().SetLayout(Layout::kTimestamped);
  }
  std::vector<std::string> records_;
};

TEST_F(StdLoggerTest, EntryAddsFieldsAndSkipsDebug) {
  Entry ipvs = Entry().WithField("sub-system", "ipvs");
  ipvs.Infof("request %s elapse %s", "/v1.IPVSService/NewService", "612.345678ms");
  Entry().Error("plain");
  ipvs.Log(Level::kDebug, "hidden");
  // Three calls but two records: the debug one is dropped before it reaches the writer.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0], "level=info msg=request /v1.IPVSService/NewService elapse 612.345678ms sub-system=ipvs\n");
  EXPECT_EQ(records_[1], "level=error msg=plain\n");
}

// The writer's vector has no lock of its own and relies on the logger calling Write under its
// mutex. Four threads with 200 records each must give 800.
TEST_F(StdLoggerTest, RecordsFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Entry().Infof("thread %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(records_.size(), 800u);
  // With position 0, rfind can match only at the start, so this is a prefix test.
  for (const auto& r : records_) EXPECT_EQ(r.rfind("level=info msg=thread ", 0), 0u) << r;
}

TEST_F(StdLoggerTest, FailedWriteIsReportedOnStderr) {
  Std().SetOutput(std::make_unique<CaptureWriter>(&records_, /*fail=*/true));
  ::testing::internal::CaptureStderr();
  Entry().Info("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

TEST(LoggerHandleTest, SetLoggerReplacesSharedHandle) {
  // A copy, not a reference: SetLogger assigns into the object that Logger() returns, so a
  // reference would change with it and nothing could be restored.
  Entry before = Logger();
  SetLogger(Entry().WithField("sub-system", "ipvs"));
  EXPECT_EQ(Logger().fields().at("sub-system"), "ipvs");
  SetLogger(before);
}

}  // namespace
}  // namespace logging
