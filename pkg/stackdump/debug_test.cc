#include "pkg/stackdump/debug.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/stackdump/capture.h"
#include "pkg/stackdump/lookup.h"
#include "pkg/stackdump/stack_text.h"
#include "pkg/stackdump/stacks.h"
#include "pkg/log/logger.h"

namespace stackdump {
namespace {

// Parks at the bottom of depth nested calls of itself.
__attribute__((noinline)) void Nest(int depth, const std::function<void()>& park) {
  if (depth == 0) {
    park();
  } else {
    Nest(depth - 1, park);
  }
  asm volatile("" ::: "memory");  // not a tail call: every level keeps its frame
}

// Threads parked in a known function (depth calls deep) until the test ends.
class ParkedThreads {
 public:
  explicit ParkedThreads(int n, const std::string& prefix = "parked-", int depth = 0) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i, prefix, depth] {
        pthread_setname_np(pthread_self(), (prefix + std::to_string(i)).c_str());
        Nest(depth, [this] { ParkHere(); });
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return parked_ == threads_.size(); }));
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::vector<pid_t> tids() {
    std::lock_guard<std::mutex> lock(mu_);
    return tids_;
  }

 private:
  __attribute__((noinline)) void ParkHere() {
    std::unique_lock<std::mutex> lock(mu_);
    tids_.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    ++parked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_; });
  }

  std::mutex mu_;  // guards parked_, stop_, tids_
  std::condition_variable cv_;
  size_t parked_ = 0;
  bool stop_ = false;
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

void AppendTo(void* ctx, const char* data, size_t n) { static_cast<std::string*>(ctx)->append(data, n); }

class DebugTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(DebugTest, EveryThreadWithNameStateAndFunctions) {
  ParkedThreads parked(3);
  std::string text = AllThreadStacks();
  for (pid_t tid : parked.tids()) {
    SCOPED_TRACE(tid);
    auto at = text.find("thread " + std::to_string(tid) + " \"parked-");
    ASSERT_NE(at, std::string::npos) << text;
    auto end = text.find("\nthread ", at);
    std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Parked, or still on its way into the wait when the state was read.
    EXPECT_TRUE(block.find("state S (sleeping):\n    #0  0x") != std::string::npos ||
                block.find("state R (running):\n    #0  0x") != std::string::npos)
        << block;
    EXPECT_EQ(block.find("#0  0x"), block.find("#0  0x", block.find("#0  0x")));
    // Frame #0 has a name ("#1  " exactly: not #10 after an unnamed #9).
    EXPECT_EQ(block.find(" in ??\n    #1  "), std::string::npos) << block;
    // Innermost first: the wait comes before the test's own parking function.
    auto wait = block.find("wait");
    auto park = block.find("ParkedThreads::ParkHere() at ");
    ASSERT_NE(park, std::string::npos) << block;
    EXPECT_NE(block.find("debug_test.cc:", park), std::string::npos) << block;
    EXPECT_LT(wait, park) << block;
  }
  // The signal machinery itself never shows up in a thread's stack.
  EXPECT_EQ(text.find("CaptureHandler"), std::string::npos) << text;
  EXPECT_EQ(text.find("__restore_rt"), std::string::npos) << text;
  // The calling thread comes first and shows this test.
  EXPECT_EQ(text.rfind("thread " + std::to_string(getpid()), 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("EveryThreadWithNameStateAndFunctions"), std::string::npos);
}

// The lookup runs in a child started from this program, and its text is
// the one this process would have written for the same capture.
TEST_F(DebugTest, ChildLookupWritesWhatThisProcessWould) {
  ParkedThreads parked(2, "parked-", 3);
  std::string here;
  bool in_child = false;
  std::string there;
  {
    std::lock_guard<std::timed_mutex> lock(capture::Lock());
    const int count = capture::CaptureAll();
    text::Out out(AppendTo, &here);
    text::FormatAll(capture::Table(), count, capture::ThreadsLeftOut(), true, out);
    out.Drain();
    there = lookup::Request(capture::Table(), count, capture::ThreadsLeftOut()).Format(&in_child);
  }
  EXPECT_TRUE(in_child);
  EXPECT_NE(there.find("ParkedThreads::ParkHere() at "), std::string::npos) << there;
  EXPECT_EQ(there, here);
}

// The text block of thread tid in a dump.
std::string BlockOf(const std::string& text, pid_t tid) {
  auto at = text.find("thread " + std::to_string(tid) + " \"");
  if (at == std::string::npos) return "";
  auto end = text.find("\nthread ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int TaskCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Frames and threads past the limits are not shown, but counted.
TEST_F(DebugTest, WhatIsLeftOutIsCounted) {
  ParkedThreads deep(1, "deep-", 100);
  ParkedThreads shallow(1, "shallow-");
  std::string text = AllThreadStacks();
  std::string deep_block = BlockOf(text, deep.tids()[0]);
  ASSERT_NE(deep_block, "") << text;
  EXPECT_NE(deep_block.find("    #63 0x"), std::string::npos) << deep_block;
  EXPECT_EQ(deep_block.find("    #64 "), std::string::npos) << deep_block;
  // 100 levels of Nest, the park and the wait: at least 40 beyond the 64.
  auto more = deep_block.find("\n    ... ");
  ASSERT_NE(more, std::string::npos) << deep_block;
  int left_out = atoi(deep_block.c_str() + more + 9);
  EXPECT_GE(left_out, 40) << deep_block.substr(more);
  EXPECT_EQ(deep_block.substr(deep_block.find(" more frames", more)),
            " more frames left out (at most 64 are shown)\n");
  std::string shallow_block = BlockOf(text, shallow.tids()[0]);
  ASSERT_NE(shallow_block, "") << text;
  EXPECT_EQ(shallow_block.find("left out"), std::string::npos) << shallow_block;
  EXPECT_EQ(text.find("threads left out"), std::string::npos);

  // With room for two threads the others are counted, and the text says so.
  std::string limited;
  {
    std::lock_guard<std::timed_mutex> lock(capture::Lock());
    int tasks = TaskCount();
    ASSERT_EQ(capture::CaptureAll(2), 2);
    EXPECT_EQ(capture::ThreadsLeftOut(), tasks - 2);
    text::Out out(AppendTo, &limited);
    text::FormatAll(capture::Table(), 2, capture::ThreadsLeftOut(), false, out);
    out.Drain();
    std::string line = "\n\n... " + std::to_string(tasks - 2) + " more threads left out (at most 1024 are shown)\n";
    ASSERT_GT(limited.size(), line.size());
    EXPECT_EQ(limited.substr(limited.size() - line.size()), line) << limited;
  }
}

// Collects the records written through the process-wide logger.
class Records : public logging::Writer {
 public:
  base::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu);
    list.emplace_back(record);
    cv.notify_all();
    return base::Ok();
  }
  std::mutex mu;  // guards list
  std::condition_variable cv;
  std::vector<std::string> list;
};

TEST_F(DebugTest, ManyThreadsMakeOneCompleteRecord) {
  ParkedThreads parked(60, "many-");
  auto records = std::make_unique<Records>();
  Records* rec = records.get();
  logging::Std().SetOutput(std::move(records));
  logging::Std().SetLayout(logging::Layout::kPlain);
  DumpStacks();
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    got = rec->list;
  }
  logging::Std().SetOutput(logging::FdWriter::Borrow(2));
  ASSERT_EQ(got.size(), 1u);
  const std::string& r = got[0];
  EXPECT_GT(r.size(), 16384u);
  EXPECT_EQ(r.rfind("level=info msg=" + std::string(kDumpBegin) + "\nthread ", 0), 0u) << r.substr(0, 100);
  std::string tail = "\n" + std::string(kDumpEnd) + "\n";
  EXPECT_EQ(r.compare(r.size() - tail.size(), tail.size(), tail), 0) << r.substr(r.size() - 200);
  for (pid_t tid : parked.tids()) EXPECT_NE(r.find("thread " + std::to_string(tid) + " \"many-"), std::string::npos);
}

TEST_F(DebugTest, Usr1IgnoredUntilTrapThenDumps) {
  ASSERT_EQ(raise(SIGUSR1), 0);  // ignored: the process goes on
  auto records = std::make_unique<Records>();
  Records* rec = records.get();
  logging::Std().SetOutput(std::move(records));
  logging::Std().SetLayout(logging::Layout::kPlain);
  SetupDumpStackTrap();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  bool dumped;
  {
    std::unique_lock<std::mutex> lock(rec->mu);
    dumped = rec->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !rec->list.empty(); });
  }
  // The trap thread itself is among the dumped threads.
  std::string first;
  size_t count;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    first = dumped ? rec->list[0] : "";
    count = rec->list.size();
  }
  logging::Std().SetOutput(logging::FdWriter::Borrow(2));
  ASSERT_TRUE(dumped);
  EXPECT_LE(count, 3u);
  EXPECT_NE(first.find("\"stack-dump\""), std::string::npos);
  EXPECT_NE(first.find(std::string(kDumpEnd)), std::string::npos);
}

__attribute__((noinline)) void CrashNow() {
  // An unmapped, non-null address: a real fault that no sanitizer reports first.
  volatile int* volatile nowhere = reinterpret_cast<int*>(uintptr_t{16});
  *nowhere = 1;
}

TEST(DebugDeathTest, FatalSignalReportsAllThreads) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer defers signals to its own points of delivery and takes
  // internal locks in the handler's path: the crashing child deadlocks in the
  // runtime instead of reaching our report. Covered by the other builds.
  GTEST_SKIP() << "fatal-signal report is not observable under ThreadSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Init();
        ParkedThreads peer(1, "crash-peer");
        CrashNow();
      },
      "fatal error: signal 11 \\(SEGV\\).*CrashNow.*crash-peer.*ParkHere");
}

}  // namespace
}  // namespace stackdump
