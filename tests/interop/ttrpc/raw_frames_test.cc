// Hand-made frames against the full agent server on a Unix socket: what a
// well-behaved client never sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <thread>

#include "ostrel/src/rpc_server.h"
#include "ostrel/ttrpc/server.h"
#include "ostrel/ttrpc/test_peer.h"
#include "protocols/agent.pb.h"

namespace interop {
namespace {

using ttrpc::testing::ParseResponse;
using ttrpc::testing::RawPeer;

// Sends hand-built ttrpc frames to a server running the real agent and checks what comes back on
// the same socket. SetUp binds, registers, starts and then dials, so each test begins with one
// open connection in peer_. Where the connection should survive bad input, the test ends with
// ExpectVersionAnswer, which shows that the server still finds the next frame boundary. Where it
// should close, the test waits for that, and dials again if it has more to send.
constexpr char kService[] = "oam.AgentService";

class RawFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ttrpc_raw." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "agent.sock").string();
    auto server = ttrpc::Server::Bind("unix://" + socket_);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    server_->Register(oam::create_agent_service(std::make_shared<ostrel::AgentServer>()));
    ASSERT_TRUE(server_->Start().ok());
    peer_ = Dial();
    ASSERT_NE(peer_, nullptr);
  }
  // The peer hangs up first, so that Shutdown does not face a connection the test itself holds
  // open.
  void TearDown() override {
    peer_.reset();
    EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(30)));
    std::filesystem::remove_all(dir_);
  }

  // Gives null when the connect fails; the descriptor is then closed by its owner, fd.
  std::unique_ptr<RawPeer> Dial() {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    return std::make_unique<RawPeer>(std::move(fd));
  }

  // Asks for the version on stream id and checks the answer arrives.
  void ExpectVersionAnswer(uint32_t id) {
    ASSERT_TRUE(peer_->SendRequest(id, kService, "GetVersion"));
    // Takes the very next frame, whatever it is, so a stray answer to an earlier frame fails the
    // stream id check.
    auto f = peer_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first.stream_id, id);
    const auto r = ParseResponse(f->second);
    EXPECT_EQ(r.status().code(), 0);
    oam::GetVersionResponse v;
    ASSERT_TRUE(v.ParseFromString(r.payload()));
    EXPECT_EQ(v.agent_version(), AGENT_VERSION_FOR_TEST);
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<ttrpc::Server> server_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(RawFramesTest, FramesOfOtherTypesAreDroppedUnanswered) {
  ASSERT_TRUE(peer_->SendFrame(1, 3, "streaming data", 0x01));
  // The body is a valid GetVersion request, so only the frame type, 2 instead of 1, keeps it from
  // being answered.
  ASSERT_TRUE(peer_->SendFrame(3, 2, ttrpc::testing::RequestBody(kService, "GetVersion")));
  ASSERT_TRUE(peer_->SendFrame(5, 0, ""));
  ExpectVersionAnswer(7);  // the first answer on the wire is for stream 7
}

TEST_F(RawFramesTest, EnvelopeThatDoesNotDecodeIsInvalidArgument) {
  // Byte 0x0a announces field 1 as length-delimited and 0x10 gives it 16 bytes, but only the 3 of
  // "oam" follow.
  ASSERT_TRUE(peer_->SendFrame(1, 1, std::string("\x0a\x10oam", 5)));
  auto f = peer_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first.stream_id, 1u);
  const auto r = ParseResponse(f->second);
  EXPECT_EQ(r.status().code(), 3);
  EXPECT_EQ(r.status().message(), "Request: truncated length-delimited field 1");
  EXPECT_TRUE(r.payload().empty());
  ExpectVersionAnswer(3);
}

// Here the envelope decodes and only the payload inside is bad, which costs the connection instead
// of giving status 3. The literal is split after \x02 because the hex escape would otherwise
// swallow the digits "12".
TEST_F(RawFramesTest, PayloadThatDoesNotDecodeClosesWithoutAnswer) {
  // CopyFileRequest with file_size (a varint) sent length-delimited.
  ASSERT_TRUE(peer_->SendRequest(1, kService, "CopyFile", std::string("\x1a\x02" "12", 4)));
  EXPECT_TRUE(peer_->WaitClosed());
  peer_ = Dial();  // other connections are served as before
  ExpectVersionAnswer(1);
}

TEST_F(RawFramesTest, OversizedFrameIsSkippedAndAnsweredInStep) {
  // Ten over the limit: 4194304 + 10 = 4194314, the number expected in the message below.
  const uint32_t length = ttrpc::kMaxMessageLength + 10;
  ASSERT_TRUE(peer_->SendHeader({length, 1, 1, 0}));
  // The body may not fit in the socket buffers, so it is written from a second thread while this
  // one reads; the answer may then come before or after the last byte is taken.
  std::thread filler([&] { peer_->SendRaw(std::string(length, '\0')); });
  auto f = peer_->ReadFrame();
  // Joined before the ASSERT, which may return early: destroying a joinable std::thread terminates
  // the process.
  filler.join();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first.stream_id, 1u);
  const auto r = ParseResponse(f->second);
  EXPECT_EQ(r.status().code(), 3);
  EXPECT_EQ(r.status().message(), "message length 4194314 exceed maximum message size of 4194304");
  // Succeeds only if exactly the announced length was skipped; otherwise leftover zeros would be
  // read as a header.
  ExpectVersionAnswer(3);
}

TEST_F(RawFramesTest, TruncatedHeaderOrBodyEndsTheConnectionQuietly) {
  ASSERT_TRUE(peer_->SendRaw(std::string("\0\0\0", 3)));
  // Closes only the sending side: the server sees the end of input partway through a header, while
  // the peer can still watch for the close.
  peer_->ShutdownWrite();
  EXPECT_TRUE(peer_->WaitClosed());

  peer_ = Dial();
  ASSERT_NE(peer_, nullptr);
  const std::string body = ttrpc::testing::RequestBody(kService, "GetVersion");
  // Announces the whole body, but only half of it follows.
  ASSERT_TRUE(peer_->SendHeader({static_cast<uint32_t>(body.size()), 1, 1, 0}));
  ASSERT_TRUE(peer_->SendRaw(body.substr(0, body.size() / 2)));
  peer_->ShutdownWrite();
  EXPECT_TRUE(peer_->WaitClosed());
}

}  // namespace
}  // namespace interop
