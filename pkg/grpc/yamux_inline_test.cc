// The gRPC server over the streams of a yamux server session (Mux) on a
// loop of its own, as balsard serves the serial port: calls of every kind
// on one connection, the short-write path when a stream's Write takes
// nothing, and the session ending while bytes are delivered.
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
#include "pkg/yamux/testing/served_mux.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pattern;
using testing::ServedMux;
using testing::SocketPair;

// What the probe saw, read by the test after the calls.
struct ProbeCounts {
  std::atomic<size_t> taken{0}, declined{0};
  std::atomic<bool> accepted{false};
};

// The server's stream, seen through a Stream that counts the bytes the
// loop delivers and can make Write take nothing (every other call), so the
// server's short-write path (waiting for OnWritable) runs on demand.
class ProbeStream : public backend::Stream, private backend::StreamReceiver {
 public:
  ProbeStream(std::unique_ptr<backend::Stream> s, bool decline, ProbeCounts* counts)
      : s_(std::move(s)), decline_(decline), counts_(counts) {}
  ~ProbeStream() override { *alive_ = false; }

  const std::shared_ptr<loop::Loop>& loop() const override { return s_->loop(); }
  base::Status Start(backend::StreamReceiver* r) override {
    receiver_ = r;
    return s_->Start(this);
  }
  base::Result<size_t> Write(const iovec* iov, int n) override {
    if (decline_ && tries_++ % 2 == 0) {
      counts_->declined++;
      // More fits at once: the writer hears so on a later turn of the loop.
      s_->loop()->Post([this, alive = alive_] {
        if (*alive && receiver_ != nullptr) receiver_->OnWritable();
      });
      return size_t{0};
    }
    size_t offered = 0;
    for (int i = 0; i < n; i++) offered += iov[i].iov_len;
    auto r = s_->Write(iov, n);
    if (r.ok() && *r < offered) counts_->declined++;
    return r;
  }
  void PauseReading(bool paused) override { s_->PauseReading(paused); }
  void Close() override {
    receiver_ = nullptr;
    s_->Close();
  }
  std::string PeerText() const override { return s_->PeerText(); }

 private:
  void OnBytes(const uint8_t* data, size_t n) override {
    counts_->taken += n;
    receiver_->OnBytes(data, n);
  }
  void OnWritable() override {
    if (receiver_ != nullptr) receiver_->OnWritable();
  }
  void OnEnd(base::Status why) override {
    if (backend::StreamReceiver* r = std::exchange(receiver_, nullptr)) r->OnEnd(std::move(why));
  }

  const std::unique_ptr<backend::Stream> s_;
  const bool decline_;
  ProbeCounts* const counts_;
  backend::StreamReceiver* receiver_ = nullptr;
  unsigned tries_ = 0;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted tasks
};

// The session as the server's listener, each stream wrapped in a probe.
class ProbeListener : public backend::StreamListener, private backend::StreamSink {
 public:
  ProbeListener(Mux& mux, bool decline, ProbeCounts* counts) : mux_(mux), decline_(decline), counts_(counts) {}
  base::Status Run(backend::StreamSink& sink) override {
    next_ = &sink;
    return mux_.Run(*this);
  }
  void Close() override { mux_.Close(); }
  std::string LocalAddress() const override { return mux_.LocalAddress(); }

 private:
  void Adopt(std::unique_ptr<backend::Stream> s) override {
    counts_->accepted = true;
    next_->Adopt(std::make_unique<ProbeStream>(std::move(s), decline_, counts_));
  }
  void Refused(const base::Error& why) override { next_->Refused(why); }

  Mux& mux_;
  const bool decline_;
  ProbeCounts* const counts_;
  backend::StreamSink* next_ = nullptr;  // set by Run
};

// Echo answers the request; Big answers a pattern of the size the request
// names (beyond the client's 4 MiB stream window, so the rest of the answer
// leaves when the client's WINDOW_UPDATE arrives: on the session's loop).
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
    counts_ = std::make_unique<ProbeCounts>();
    auto served = ServedMux::Start(std::move(a), DefaultServerConfig(log_.Sink()), [this](Mux& mux) {
      ProbeListener probe(mux, GetParam(), counts_.get());
      return server_.ServeStreams(probe);
    });
    ASSERT_TRUE(served.ok());
    served_ = std::move(*served);
    Config cc;
    cc.log_sink = log_.Sink();
    auto c = Session::Client(std::move(b), cc);
    ASSERT_TRUE(c.ok());
    client_session_ = std::move(*c);
    auto st = client_session_->Open();
    ASSERT_TRUE(st.ok());
    auto client = grpc::Client::Make(std::move(*st));
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    if (client_session_) client_session_->Close();
    served_.reset();  // ends the session, waits for ServeStreams, stops its loop
  }

  LogCapture log_;
  grpc::Server server_;
  std::unique_ptr<ServedMux> served_;
  std::unique_ptr<Session> client_session_;
  std::unique_ptr<grpc::Client> client_;
  std::unique_ptr<ProbeCounts> counts_;
};

// Concurrent calls of every kind on one connection: small and big echoes,
// answers bigger than the client's window, answers the loop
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
  ASSERT_TRUE(counts_->accepted);
  EXPECT_GT(counts_->taken.load(), 0u);  // the session's loop fed the server
  if (GetParam()) {
    EXPECT_GT(counts_->declined.load(), 0u);  // the short-write path ran
  }
  EXPECT_FALSE(log_.Contains("[ERR]"));
}

// The connection ends while calls are in flight and bytes are being
// delivered: from either side, the server's connection ends and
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
    if (server_side) {
      served_->Close();
    } else {
      client_session_->Close();
    }
    (void)served_->Wait();  // ServeStreams returned: the session and its connection ended
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(server_.ActiveConnections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Write, GrpcInlineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Declining") : std::string("Yamux");
                         });

}  // namespace
}  // namespace yamux
