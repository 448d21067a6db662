// Refusals a connection makes on its own, seen by a client over a Unix
// socket: only the Server's public behaviour (options, statuses, records),
// whatever drives the connection underneath.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/grpc/server.h"
#include "pkg/grpc/test_util.h"

namespace grpc {
namespace {

using namespace std::chrono_literals;
using testing::ServingServer;

// Handlers of "/t.S/Block" counted in and out; they wait for Release()
// (bounded), whatever happens to their call meanwhile.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> l(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait_for(l, 30s, [&] { return released_; });
    left_++;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until at least n handlers have entered; how many did.
  int WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] { return entered_ >= n; });
    return entered_;
  }
  int WaitLeft(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] { return left_ >= n; });
    return left_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, left_ = 0;
  bool released_ = false;
};

// Keeps the server's refusal records.
class Records {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Calls the client gave up on (200 ms deadlines, so it resets their
// streams) whose handlers still run hold their place: past the stream
// limit, or with the call threads busy and the queue full, the next call
// is refused with REFUSED_STREAM, and once they end it is served again.
TEST(ServerRefusalTest, CallsStillRunningHoldTheirPlace) {
  const Status refused(Code::kInternal, "stream reset with code 7");  // REFUSED_STREAM
  struct Case {
    const char* name;
    uint32_t streams;
    size_t threads, queue;
    int blocking;  // calls of Block, each given up by the client
    int running;   // of them, those whose handler runs at once
    Status probe;  // one more call while they run
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"within every limit", 3, 64, 4096, 2, 2, Status::Ok(), {}},
      {"reset calls count toward the stream limit", 2, 64, 4096, 2, 2, refused, {}},
      {"a full call queue", 100, 1, 1, 2, 1, refused, {"grpc call refused: worker pool full: 1 tasks waiting"}},
      // Both at once: the stream limit is checked first, and says nothing.
      {"one thread, a queue of one, two streams", 2, 1, 1, 2, 1, refused, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    ServerOptions o;
    o.max_concurrent_streams = c.streams;
    o.max_call_threads = c.threads;
    o.max_queued_calls = c.queue;
    o.refusal_log = records.Sink();
    Gate gate;
    Server server(o);
    server.RegisterMethod("/t.S/Echo", [](CallContext&, std::string_view req, std::string* resp) {
      *resp = req;
      return Status::Ok();
    });
    server.RegisterMethod("/t.S/Block", [&gate](CallContext&, std::string_view, std::string*) {
      gate.Enter();
      return Status::Ok();
    });
    ServingServer serving(server);
    ASSERT_TRUE(serving.ok());
    auto client = serving.Connect();
    ASSERT_NE(client, nullptr);
    std::string resp;
    ASSERT_TRUE(client->Call("/t.S/Echo", "warm-up", &resp).ok());
    for (int i = 0; i < c.blocking; i++) {
      EXPECT_EQ(client->Call("/t.S/Block", "", &resp, 200ms).code(), Code::kDeadlineExceeded);
      if (i < c.running) {
        ASSERT_EQ(gate.WaitEntered(i + 1), i + 1);  // in its handler, not queued
      }
    }
    const Status probe = client->Call("/t.S/Echo", "probe", &resp);
    EXPECT_EQ(probe, c.probe) << probe.ToString();
    gate.Release();
    // Queued calls run too, though nobody waits for them any more.
    EXPECT_EQ(gate.WaitLeft(c.blocking), c.blocking);
    // Their places come free as the handlers return (bounded).
    Status again;
    for (int i = 0; i < 3000; i++) {
      again = client->Call("/t.S/Echo", "again", &resp);
      if (again.ok()) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(again.ok()) << again.ToString();
    EXPECT_EQ(records.Lines(), c.records);
  }
}

// An answer larger than max_send_message is not sent: the call fails with
// RESOURCE_EXHAUSTED and the connection serves on. "/t.S/Sized" answers as
// many bytes as its request says.
TEST(ServerRefusalTest, AnswersPastTheSendLimitFail) {
  ServerOptions o;
  o.max_send_message = 1000;
  Server server(o);
  server.RegisterMethod("/t.S/Sized", [](CallContext&, std::string_view req, std::string* resp) {
    *resp = std::string(std::stoul(std::string(req)), 'a');
    return Status::Ok();
  });
  ServingServer serving(server);
  ASSERT_TRUE(serving.ok());
  auto client = serving.Connect();
  ASSERT_NE(client, nullptr);
  struct Case {
    size_t size;
    Status want;
  };
  const Case cases[] = {
      {0, Status::Ok()},
      {1000, Status::Ok()},
      {1001, Status(Code::kResourceExhausted, "grpc: trying to send message larger than max (1001 vs. 1000)")},
      {1 << 20, Status(Code::kResourceExhausted, "grpc: trying to send message larger than max (1048576 vs. 1000)")},
      {999, Status::Ok()},  // the connection serves on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string resp = "stale";
    const Status st = client->Call("/t.S/Sized", std::to_string(c.size), &resp);
    EXPECT_EQ(st, c.want) << st.ToString();
    if (c.want.ok()) {
      EXPECT_EQ(resp, std::string(c.size, 'a'));
    }
  }
}

}  // namespace
}  // namespace grpc
