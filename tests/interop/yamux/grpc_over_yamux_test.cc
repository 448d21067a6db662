// grpc-go, dialing through a hashicorp yamux client session, against our
// gRPC server serving our yamux session as its listener: the path a host
// call takes to balsard over the serial port.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/grpc/server.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"
#include "tests/interop/yamux/go_peer.h"

namespace yamux {
namespace {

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
  auto session = Session::Server(std::move(a), DefaultServerConfig(log.Sink()));
  ASSERT_TRUE(session.ok());
  interop::GoPeer peer(GRPC_PEER, {}, std::move(b));
  base::Status served;
  std::thread serve([&] { served = server.Serve(**session); });
  EXPECT_TRUE(peer.Succeeded(std::chrono::seconds(120)));
  serve.join();  // the peer's hang-up ends accepting
  ASSERT_FALSE(served.ok());
  const std::string& why = served.error().Text();
  EXPECT_TRUE(why == "EOF" || why == "connection reset by peer" || why == "broken pipe") << why;
  EXPECT_FALSE(log.Contains("window exceeded"));
}

}  // namespace
}  // namespace yamux
