#include "pkg/grpc/client.h"

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/test_pattern.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/test_util.h"

namespace grpc {
namespace {

using namespace std::chrono_literals;
using base::testing::Pattern;
using testing::ServingServer;

// Our server with "/t.S/Echo", served on a Unix socket.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    server_->RegisterMethod("/t.S/Echo", [](CallContext&, std::string_view req, std::string* resp) {
      *resp = req;
      return Status::Ok();
    });
    serving_ = std::make_unique<ServingServer>(*server_);
    ASSERT_TRUE(serving_->ok());
  }

  // Ends the server and so every connection: a client stuck in a write
  // gets an error and its calls return.
  void HangUp() {
    serving_.reset();
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<ServingServer> serving_;
};

// Requests and answers far beyond the HTTP/2 windows and the socket buffers
// flow in both directions at once on one connection. A client that stops
// reading while one of its calls waits to write stalls here, with the
// server blocked writing an answer the client does not take.
TEST_F(ClientTest, ConcurrentLargeCallsOnOneConnectionComplete) {
  struct Case {
    const char* name;
    int calls;
    size_t size;
  };
  const Case cases[] = {{"two of 1 MiB", 2, 1 << 20}, {"eight of 3 MiB", 8, 3 << 20}};
  auto client = serving_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests, answers(c.calls);
    std::vector<std::future<Status>> results;
    for (int i = 0; i < c.calls; ++i) requests.push_back(Pattern(c.size, i));
    for (int i = 0; i < c.calls; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        return client->Call("/t.S/Echo", requests[i], &answers[i], 120s);
      }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool finished = true;
    for (auto& r : results) finished = finished && r.wait_until(deadline) == std::future_status::ready;
    if (!finished) {
      ADD_FAILURE() << "calls still running after 30 s";
      HangUp();  // lets the stuck calls return, so the futures can be joined
      for (auto& r : results) r.wait();
      return;
    }
    for (int i = 0; i < c.calls; ++i) {
      const Status st = results[i].get();
      EXPECT_TRUE(st.ok()) << i << ": " << st.message();
      EXPECT_TRUE(answers[i] == requests[i]) << i << ": answer of " << answers[i].size() << " bytes differs";
    }
  }
}

// Calls that give up at different stages of sending a large request (before
// its HEADERS went out, amid its DATA, after it) are reset without harm:
// the next call on the same connection works.
TEST_F(ClientTest, CallsThatTimeOutWhileSendingLeaveTheConnectionUsable) {
  auto client = serving_->Connect();
  ASSERT_NE(client, nullptr);
  const std::string big = Pattern(4 << 20, 7);
  for (auto timeout : {0ms, 1ms, 2ms, 5ms, 20ms}) {
    SCOPED_TRACE(std::to_string(timeout.count()) + " ms");
    std::string answer;
    const Status st = client->Call("/t.S/Echo", big, &answer, timeout);
    if (timeout == 0ms) {
      EXPECT_EQ(st.code(), Code::kDeadlineExceeded) << st.message();
    } else {
      EXPECT_TRUE(st.code() == Code::kDeadlineExceeded || (st.ok() && answer == big)) << st.message();
    }
    const Status next = client->Call("/t.S/Echo", "after", &answer, 30s);
    EXPECT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(answer, "after");
  }
}

// A peer that grants all the HTTP/2 window there is and then reads nothing:
// the client's writes block on the full socket. That must hold up neither
// the time-outs of calls nor closing the client.
TEST(ClientStallTest, PeerThatStopsReadingHoldsUpNeitherTimeOutsNorClose) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd peer(sv[1]);
  auto made = Client::Make(std::make_unique<backend::SocketConn>(base::Fd(sv[0])));
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Client> client = std::move(*made);
  // SETTINGS (INITIAL_WINDOW_SIZE 2^31-1), then WINDOW_UPDATE of the
  // connection window to 2^31-1.
  const std::string grant("\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                          "\x00\x04\x7f\xff\xff\xff"
                          "\x00\x00\x04\x08\x00\x00\x00\x00\x00"
                          "\x7f\xff\x00\x00",
                          28);
  ASSERT_TRUE(base::WriteAll(peer.get(), grant.data(), grant.size()).ok());

  auto calls = std::async(std::launch::async, [&] {
    std::vector<Status> st;
    std::string answer;
    // Far more than the socket buffers hold, so the writer blocks.
    for (int i = 0; i < 4; ++i) st.push_back(client->Call("/t.S/Echo", Pattern(4 << 20, i), &answer, 200ms));
    return st;
  });
  if (calls.wait_for(30s) == std::future_status::ready) {
    for (const Status& st : calls.get()) EXPECT_EQ(st.code(), Code::kDeadlineExceeded) << st.message();
  } else {
    ADD_FAILURE() << "calls did not time out";
    peer.reset();  // the hang-up frees the stuck write, so the calls end
    calls.wait();
  }
  auto closed = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready) << "closing the client hangs";
  peer.reset();  // frees a stuck writer, so that the future can be joined
}

}  // namespace
}  // namespace grpc
