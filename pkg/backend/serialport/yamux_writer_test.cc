// yamuxWriter: the session's lines as warning records, and the limit on the
// warnings a host's junk can repeat at will.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"
#include "pkg/log/limiter.h"
#include "pkg/log/logger.h"
#include "pkg/yamux/testing/served_mux.h"

namespace serialport {
namespace {

using namespace std::chrono_literals;

// Captures the records of the process-wide logger, plain layout, while a
// test runs.
class YamuxWriterLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = std::make_unique<Capture>(this);
    logging::Std().SetOutput(std::move(out));
    logging::Std().SetLayout(logging::Layout::kPlain);
  }
  void TearDown() override { logging::Std().SetOutput(logging::FdWriter::Borrow(2)); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  class Capture : public logging::Writer {
   public:
    explicit Capture(YamuxWriterLimitTest* t) : t_(t) {}
    base::Status Write(std::string_view record) override {
      std::lock_guard<std::mutex> l(t_->mu_);
      t_->lines_.emplace_back(record);
      return base::Ok();
    }

   private:
    YamuxWriterLimitTest* t_;
  };
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// On a fake clock: the two warnings a peer repeats at will go out once a
// second per kind, the next one with the count held back; other lines are
// never held back; every record's text is the line's.
TEST_F(YamuxWriterLimitTest, RepeatedJunkWarningsGoOutOnceASecondWithTheCount) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  logging::RecordLimiter limiter(1s, [&] { return now; });
  const std::string missing = "2024/03/05 07:08:09 [WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:7 Length:0\n";
  const std::string discard = "2024/03/05 07:08:09 [WARN] yamux: Discarding data for stream: 9\n";
  const std::string backlog = "2024/03/05 07:08:09 [WARN] yamux: backlog exceeded, forcing connection reset\n";
  struct Step {
    const std::string* line;
    int times;
    int advance_ms;  // before the lines
  };
  const Step steps[] = {{&missing, 1000, 0}, {&discard, 500, 0}, {&backlog, 3, 0},
                        {&missing, 1, 1000}, {&discard, 1, 0},   {&missing, 1, 1000}};
  for (const Step& s : steps) {
    now += std::chrono::milliseconds(s.advance_ms);
    for (int i = 0; i < s.times; i++) EXPECT_EQ(yamuxWriter::Write(*s.line, limiter), s.line->size());
  }
  const std::string head = "level=warning msg=yamux message: ";
  const std::vector<std::string> want = {
      head + missing, head + discard, head + backlog, head + backlog, head + backlog,
      head + missing + " suppressed=999", head + discard + " suppressed=499", head + missing,
  };
  const std::vector<std::string> got = Lines();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].substr(0, got[i].size() - 1), want[i]);  // less the record's newline
  }
}

// Takes the streams a session hands out and closes them.
class DropStreams : public backend::StreamSink {
 public:
  void Adopt(std::unique_ptr<backend::Stream>) override {}
  void Refused(const base::Error&) override {}
};

// 120 KB of junk for streams that do not exist, through a session with the
// daemon's settings (a Mux on a loop of its own, its lines through the
// codec's log to yamuxWriter): a few records, not one per frame.
TEST_F(YamuxWriterLimitTest, JunkInputWritesAFewRecords) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd host(sv[1]);
  auto session = yamux::testing::ServedMux::Start(base::Fd(sv[0]), MuxConfig(), [](yamux::Mux& mux) {
    DropStreams sink;
    return mux.Run(sink);
  });
  ASSERT_TRUE(session.ok()) << session.error().Text();
  std::string junk;
  for (uint32_t id = 1; junk.size() < 120 * 1024; id += 2) {
    junk += id % 4 == 1 ? Frame(1, 0, id) : Data(id, std::string(20, 'j'));
  }
  ASSERT_TRUE(Send(host.get(), junk));
  // The PING's answer comes once every frame before it was read.
  ASSERT_TRUE(Send(host.get(), Frame(2, 1, 0)));
  char ack[12];
  ASSERT_TRUE(base::ReadFull(host.get(), ack, sizeof ack).ok());
  EXPECT_EQ(ack[1], 2);  // PING
  session->reset();  // ends the session, stops its loop
  size_t bytes = 0;
  for (const std::string& r : Lines()) bytes += r.size();
  // At most one record per kind per second passes; however slow the
  // machine, far less than the 8000 frames would write.
  EXPECT_LT(bytes, 16u * 1024) << Lines().size() << " records";
}

}  // namespace
}  // namespace serialport
