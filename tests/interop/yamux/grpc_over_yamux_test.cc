// grpc-go, dialing through a hashicorp yamux client session, against our
// gRPC server serving our yamux server session (a Mux on a loop of its own,
// with balsard's settings) as its listener: the path a host call takes to
// balsard over the serial port. Also our own client on that path, as the
// host tools use it.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/backend/serialport/serialport.h"
#include "pkg/grpc/client.h"
#include "pkg/grpc/server.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"
#include "pkg/yamux/testing/served_mux.h"
#include "tests/interop/yamux/go_peer.h"

namespace yamux {
namespace {

// balsard's session settings on the serial port, its lines to log.
Config BalsardConfig(testing::LogCapture& log) {
  Config c = serialport::MuxConfig();
  c.log_sink = log.Sink();
  return c;
}

// Serves server over our end of a socketpair until the session ends.
std::unique_ptr<testing::ServedMux> Serve(grpc::Server& server, base::Fd fd, const Config& config) {
  auto served = testing::ServedMux::Start(std::move(fd), config, [&server](Mux& mux) { return server.ServeStreams(mux); });
  return served.ok() ? std::move(*served) : nullptr;
}

TEST(GrpcOverYamux, GoClientCallsOurServerOverManyStreams) {
  grpc::Server server;
  server.RegisterMethod("/test.Echo/Echo", [](grpc::CallContext& ctx, std::string_view req, std::string* resp) {
    return ctx.Intercept([&] {
      *resp = std::string(req);
      return grpc::Status::Ok();
    });
  });
  auto [a, b] = testing::SocketPair();
  testing::LogCapture log;
  auto session = Serve(server, std::move(a), BalsardConfig(log));
  ASSERT_NE(session, nullptr);
  interop::GoPeer peer(GRPC_PEER, {}, std::move(b));
  EXPECT_TRUE(peer.Succeeded(std::chrono::seconds(120)));
  base::Status served = session->Wait();  // the peer's hang-up ends the session
  ASSERT_FALSE(served.ok());
  // The peer closes its connections, waits for their streams to end and
  // then closes its session, so it hangs up between frames.
  const std::string& why = served.error().Text();
  EXPECT_TRUE(why == "EOF" || why == "connection reset by peer" || why == "broken pipe") << why;
  EXPECT_FALSE(log.Contains("window exceeded"));
}

// Our client on one stream of our client session, our server on the other
// end: concurrent calls whose requests and answers are many times the
// 256 KiB stream window. The client must keep reading while a call waits
// for window to write, or both ends stall: our server's call thread blocks
// writing an answer the client does not read, and the client's writes wait
// for window that only the server's reading would return.
TEST(GrpcOverYamux, OurClientRunsConcurrentLargeCallsOnOneStream) {
  grpc::Server server;
  server.RegisterMethod("/test.Echo/Echo", [](grpc::CallContext&, std::string_view req, std::string* resp) {
    *resp = std::string(req);
    return grpc::Status::Ok();
  });
  auto [a, b] = testing::SocketPair();
  testing::LogCapture log;
  auto server_session = Serve(server, std::move(a), DefaultServerConfig(log.Sink()));
  auto client_session = Session::Client(std::move(b), DefaultServerConfig(log.Sink()));
  ASSERT_NE(server_session, nullptr);
  ASSERT_TRUE(client_session.ok());
  auto stream = (*client_session)->Open();
  ASSERT_TRUE(stream.ok());
  auto client = grpc::Client::Make(std::move(*stream));
  ASSERT_TRUE(client.ok());

  constexpr int kCalls = 8;
  std::vector<std::string> requests, answers(kCalls);
  std::vector<std::future<grpc::Status>> results;
  for (int i = 0; i < kCalls; ++i) requests.push_back(testing::Pattern(3 << 20, i));
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return (*client)->Call("/test.Echo/Echo", requests[i], &answers[i], std::chrono::seconds(120));
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool finished = true;
  for (auto& r : results) finished = finished && r.wait_until(deadline) == std::future_status::ready;
  if (!finished) ADD_FAILURE() << "calls still running after 30 s";
  // Ending the sessions also frees calls that are stuck, so all can be joined.
  if (!finished) (*client_session)->Close();
  for (int i = 0; i < kCalls; ++i) {
    const grpc::Status st = results[i].get();
    if (!finished) continue;
    EXPECT_TRUE(st.ok()) << i << ": " << st.message();
    EXPECT_TRUE(answers[i] == requests[i]) << i << ": answer of " << answers[i].size() << " bytes differs";
  }
  client->reset();
  (*client_session)->Close();
  (void)server_session->Wait();
  EXPECT_FALSE(log.Contains("window exceeded"));
}

// 32 goroutines of a hashicorp yamux client open a stream each at the same
// moment (so their SYNs may arrive out of id order), and each makes one
// gRPC call on its own connection: every call is answered, and made
// exactly once.
TEST(GrpcOverYamux, ThirtyTwoStreamsOpenedAtOnceEachGetTheirCall) {
  std::mutex mu;
  std::map<std::string, int> calls;  // guarded by mu
  grpc::Server server;
  server.RegisterMethod("/test.Echo/Echo", [&](grpc::CallContext&, std::string_view req, std::string* resp) {
    {
      std::lock_guard<std::mutex> l(mu);
      calls[std::string(req)]++;
    }
    *resp = std::string(req);
    return grpc::Status::Ok();
  });
  auto [a, b] = testing::SocketPair();
  testing::LogCapture log;
  auto session = Serve(server, std::move(a), BalsardConfig(log));
  ASSERT_NE(session, nullptr);
  interop::GoPeer peer(GRPC_PEER, {"burst"}, std::move(b));
  EXPECT_TRUE(peer.Succeeded(std::chrono::seconds(120)));
  (void)session->Wait();
  std::map<std::string, int> want;
  for (int i = 0; i < 32; i++) want["call " + std::to_string(i)] = 1;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(log.Contains("[ERR]"));
}

}  // namespace
}  // namespace yamux
