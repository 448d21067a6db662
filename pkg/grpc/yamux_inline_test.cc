// The gRPC server over a yamux stream, fed on the session's receive thread:
// calls of every kind on one connection, the writer-task path when TryWrite
// takes nothing, and the connection ending while bytes are delivered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/grpc/client.h"
#include "pkg/grpc/server.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pattern;
using testing::SocketPair;

// The server's stream, seen through a Conn that counts the bytes delivered
// on the receive thread and can make TryWrite take nothing (every other
// call), so the server's writer-task path runs on demand.
class ProbeConn : public backend::Conn, public backend::ConnHandler {
 public:
  ProbeConn(std::unique_ptr<Stream> s, bool decline) : s_(std::move(s)), decline_(decline) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return s_->Read(buf, n); }
  base::Status Write(const void* buf, size_t n) override { return s_->Write(buf, n); }
  void Close() override { s_->Close(); }
  base::Result<size_t> TryWrite(const void* buf, size_t n) override {
    if (decline_ && tries_.fetch_add(1) % 2 == 0) {
      declined_++;
      return size_t{0};
    }
    auto r = s_->TryWrite(buf, n);
    if (r.ok() && *r < n) declined_++;
    return r;
  }
  base::Status StartDelivery(backend::ConnHandler* h) override {
    next_ = h;
    return s_->StartDelivery(this);
  }
  void StopDelivery() override { s_->StopDelivery(); }
  void OnBytes(const uint8_t* data, size_t n) override {
    taken_ += n;
    next_->OnBytes(data, n);
  }
  void OnEnd(base::Status why) override { next_->OnEnd(std::move(why)); }

  std::atomic<size_t> taken_{0}, declined_{0};

 private:
  std::unique_ptr<Stream> s_;
  const bool decline_;
  backend::ConnHandler* next_ = nullptr;  // set before delivery starts
  std::atomic<unsigned> tries_{0};
};

// Echo answers the request; Big answers a pattern of the size the request
// names (beyond the client's 4 MiB stream window, so the rest of the answer
// leaves when the client's WINDOW_UPDATE arrives: on the receive thread).
class GrpcInlineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.RegisterMethod("/t.S/Echo", [](grpc::CallContext&, std::string_view req, std::string* resp) {
      *resp = req;
      return grpc::Status::Ok();
    });
    server_.RegisterMethod("/t.S/Big", [](grpc::CallContext&, std::string_view req, std::string* resp) {
      *resp = Pattern(std::stoul(std::string(req)), static_cast<int>(req.size()));
      return grpc::Status::Ok();
    });
    auto [a, b] = SocketPair();
    auto s = Session::Server(std::move(a), DefaultServerConfig(log_.Sink()));
    ASSERT_TRUE(s.ok());
    server_session_ = std::move(*s);
    Config cc;
    cc.log_sink = log_.Sink();
    auto c = Session::Client(std::move(b), cc);
    ASSERT_TRUE(c.ok());
    client_session_ = std::move(*c);
    serving_ = std::thread([this] {
      auto st = server_session_->AcceptStream();
      if (!st.ok()) return;
      auto conn = std::make_unique<ProbeConn>(std::move(*st), GetParam());
      probe_ = conn.get();
      accepted_ = true;
      server_.ServeConn(std::move(conn));
    });
    auto st = client_session_->Open();
    ASSERT_TRUE(st.ok());
    auto client = grpc::Client::Make(std::move(*st));
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    if (client_session_) client_session_->Close();
    if (server_session_) server_session_->Close();
    if (serving_.joinable()) serving_.join();
  }

  LogCapture log_;
  grpc::Server server_;
  std::unique_ptr<Session> server_session_, client_session_;
  std::unique_ptr<grpc::Client> client_;
  std::thread serving_;
  std::atomic<bool> accepted_{false};
  ProbeConn* probe_ = nullptr;  // valid while serving_ runs ServeConn
};

// Concurrent calls of every kind on one connection: small and big echoes,
// answers bigger than the client's window, answers the receive thread
// makes itself (unknown method). Every answer arrives intact.
TEST_P(GrpcInlineTest, ConcurrentCallsAnswerIntact) {
  constexpr int kThreads = 4, kCalls = 12;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        std::string resp;
        grpc::Status st;
        std::string want;
        switch ((t + i) % 4) {
          case 0:
            want = Pattern(static_cast<size_t>(1 + 97 * i), t);
            st = client_->Call("/t.S/Echo", want, &resp);
            break;
          case 1:
            want = Pattern(300000, t * 100 + i);
            st = client_->Call("/t.S/Echo", want, &resp);
            break;
          case 2: {
            const std::string req = std::to_string(5 * 1024 * 1024 + i);
            want = Pattern(5 * 1024 * 1024 + i, static_cast<int>(req.size()));
            st = client_->Call("/t.S/Big", req, &resp);
            break;
          }
          default:
            st = client_->Call("/t.S/Nope", "x", &resp);
            if (st.code() != grpc::Code::kUnimplemented) bad++;
            continue;
        }
        if (!st.ok() || resp != want) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(accepted_);
  EXPECT_GT(probe_->taken_.load(), 0u);  // the receive thread fed the server
  if (GetParam()) {
    EXPECT_GT(probe_->declined_.load(), 0u);  // the writer-task path ran
  }
  EXPECT_FALSE(log_.Contains("[ERR]"));
}

// The connection ends while calls are in flight and bytes are being
// delivered inline: from either side, the server's connection ends and
// nothing hangs or touches freed state (run under the sanitizers).
TEST_P(GrpcInlineTest, ConnectionEndsWhileDelivering) {
  for (bool server_side : {true, false}) {
    SCOPED_TRACE(server_side ? "server session closed" : "client session closed");
    if (!server_side) {
      TearDown();
      SetUp();
    }
    std::mutex mu;
    std::condition_variable flowing;
    int answered = 0;  // guarded by mu
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
      threads.emplace_back([&, t] {
        const std::string req = Pattern(static_cast<size_t>(1000 + 50000 * t), t);
        while (!stop) {
          std::string resp;
          grpc::Status st = client_->Call("/t.S/Echo", req, &resp, 10s);
          if (!st.ok()) return;
          EXPECT_EQ(resp, req);
          std::lock_guard<std::mutex> l(mu);
          answered++;
          flowing.notify_all();
        }
      });
    }
    // Let calls flow (the 30th answer is the sign; this thread sleeps till
    // then), then end the connection mid-stream.
    {
      std::unique_lock<std::mutex> l(mu);
      EXPECT_TRUE(flowing.wait_for(l, 120s, [&] { return answered >= 30; })) << answered;
    }
    (server_side ? server_session_ : client_session_)->Close();
    serving_.join();  // ServeConn returned: the connection ended
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(server_.ActiveConnections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(TryWrite, GrpcInlineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Declining") : std::string("Yamux");
                         });

}  // namespace
}  // namespace yamux
