#include "ostrel/ttrpc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ostrel/ttrpc/envelope.h"
#include "ostrel/ttrpc/test_peer.h"

namespace ttrpc {
namespace {

using testing::ParseResponse;
using testing::RawPeer;

constexpr auto kTimeout = std::chrono::seconds(20);

// Holds "Wait" calls until opened; counts the calls that reached it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;  // guarded by mu
  bool open = false;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    cv.wait_for(lock, kTimeout, [this] { return open; });
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kTimeout, [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class FnHandler : public MethodHandler {
 public:
  explicit FnHandler(std::function<base::Status(const Context&, envelope::Request&)> fn) : fn_(std::move(fn)) {}
  base::Status Handle(const Context& ctx, envelope::Request&& req) const override { return fn_(ctx, req); }

 private:
  std::function<base::Status(const Context&, envelope::Request&)> fn_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto answer = [](const Context& ctx, std::string payload) {
      return ctx.answers->Send(ctx.stream_id, EncodeOkResponse(std::move(payload)));
    };
    MethodTable table;
    table["/t.S/Echo"] = std::make_shared<FnHandler>([answer](const Context& c, envelope::Request& r) {
      return answer(c, r.payload());
    });
    table["/t.S/Wait"] = std::make_shared<FnHandler>([this, answer](const Context& c, envelope::Request& r) {
      gate_.Pass();
      return answer(c, "waited");
    });
    table["/t.S/Big"] = std::make_shared<FnHandler>([answer](const Context& c, envelope::Request&) {
      return answer(c, std::string(kMaxMessageLength, 'b'));
    });
    table["/t.S/Bad"] = std::make_shared<FnHandler>([](const Context&, envelope::Request&) {
      return base::Error("payload does not decode");
    });
    // Reserves room for a large answer before building it, as file reads do.
    table["/t.S/Fill"] = std::make_shared<FnHandler>([this, answer](const Context& c, envelope::Request&) -> base::Status {
      BASE_RETURN_IF_ERROR(c.answers->Reserve(kFill));
      ++filled_;
      return answer(c, std::string(kFill, 'f'));
    });
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = std::make_unique<RawPeer>(base::Fd(sv[0]));
    table_ = std::make_shared<const MethodTable>(std::move(table));
    auto conn = Connection::Start(base::Fd(sv[1]), table_, threads_);
    ASSERT_TRUE(conn.ok());
  }

  void TearDown() override {
    gate_.Open();
    peer_.reset();  // hang up: every thread of the connection must end
    EXPECT_TRUE(threads_->Wait(kTimeout)) << threads_->Running() << " threads left";
  }

  // Reads one answer and checks its stream id; returns the decoded Response.
  envelope::Response Expect(uint32_t stream_id) {
    auto f = peer_->ReadFrame();
    EXPECT_TRUE(f.has_value());
    if (!f) return {};
    EXPECT_EQ(f->first.stream_id, stream_id);
    EXPECT_EQ(f->first.type, kTypeResponse);
    EXPECT_EQ(f->first.flags, 0);
    return ParseResponse(f->second);
  }

  static constexpr size_t kFill = size_t{1} << 20;

  Gate gate_;
  std::atomic<int> filled_{0};  // answers of Fill built
  std::shared_ptr<const MethodTable> table_;
  std::shared_ptr<ThreadGroup> threads_ = ThreadGroup::Make();
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(ConnectionTest, AnswersLeaveInCompletionOrder) {
  ASSERT_TRUE(peer_->SendRequest(1, "t.S", "Wait"));
  ASSERT_TRUE(gate_.WaitStarted(1));
  ASSERT_TRUE(peer_->SendRequest(3, "t.S", "Echo", "fast"));
  EXPECT_EQ(Expect(3).payload(), "fast");
  gate_.Open();
  const auto slow = Expect(1);
  EXPECT_EQ(slow.status().code(), 0);
  EXPECT_EQ(slow.payload(), "waited");
}

TEST_F(ConnectionTest, OtherFrameTypesAndOversizeKeepFramingInStep) {
  ASSERT_TRUE(peer_->SendFrame(3, 3, "data frame body"));         // Data
  ASSERT_TRUE(peer_->SendFrame(5, kTypeResponse, "stray answer"));  // answer from a client
  ASSERT_TRUE(peer_->SendFrame(7, 0x7f, ""));                       // unknown type, empty
  const uint32_t over = kMaxMessageLength + 1;
  ASSERT_TRUE(peer_->SendHeader({over, 9, kTypeRequest, 0}));
  std::thread filler([&] { peer_->SendRaw(std::string(over, '\x01')); });  // may block until read
  const auto r9 = Expect(9);
  filler.join();
  EXPECT_EQ(r9.status().code(), envelope::INVALID_ARGUMENT);
  EXPECT_EQ(r9.status().message(), "message length 4194305 exceed maximum message size of 4194304");
  ASSERT_TRUE(peer_->SendRequest(11, "t.S", "Echo", "after"));
  EXPECT_EQ(Expect(11).payload(), "after");
}

TEST_F(ConnectionTest, RequestAtLimitIsServedAndAnswerOverLimitIsRefused) {
  // A request body of exactly the limit is accepted.
  envelope::Request req;
  req.set_service("t.S");
  req.set_method("Echo");
  const size_t overhead = testing::RequestBody("t.S", "Echo").size() + 5;  // tag + 4-byte length
  req.set_payload(std::string(kMaxMessageLength - overhead, 'x'));
  const std::string body = req.SerializeAsString();
  ASSERT_EQ(body.size(), kMaxMessageLength);
  std::thread sender([&] { peer_->SendFrame(1, kTypeRequest, body); });
  const auto echoed = Expect(1);
  sender.join();
  EXPECT_EQ(echoed.payload().size(), kMaxMessageLength - overhead);
  // An answer over the limit never leaves; its call gets RESOURCE_EXHAUSTED.
  ASSERT_TRUE(peer_->SendRequest(3, "t.S", "Big"));
  const auto r = Expect(3);
  EXPECT_EQ(r.status().code(), envelope::RESOURCE_EXHAUSTED);
  EXPECT_EQ(r.status().message(), "answer message length 4194311 exceeds maximum message size of 4194304");
  EXPECT_TRUE(r.payload().empty());
  ASSERT_TRUE(peer_->SendRequest(5, "t.S", "Echo", "still up"));
  EXPECT_EQ(Expect(5).payload(), "still up");
}

TEST_F(ConnectionTest, HandlerErrorStopsConnectionAfterRunningCallsAnswer) {
  ASSERT_TRUE(peer_->SendRequest(1, "t.S", "Wait"));
  ASSERT_TRUE(gate_.WaitStarted(1));
  ASSERT_TRUE(peer_->SendRequest(3, "t.S", "Bad"));
  gate_.Open();
  const auto r = Expect(1);  // the running call still answers
  EXPECT_EQ(r.payload(), "waited");
  EXPECT_TRUE(peer_->WaitClosed());  // and nothing for stream 3
}

TEST_F(ConnectionTest, TruncatedHeaderOrBodyClosesWithoutAnswer) {
  ASSERT_TRUE(peer_->SendHeader({100, 1, kTypeRequest, 0}));
  ASSERT_TRUE(peer_->SendRaw("only ten b"));
  peer_->ShutdownWrite();
  EXPECT_TRUE(peer_->WaitClosed());
}

TEST_F(ConnectionTest, TruncatedHeaderClosesWithoutAnswer) {
  ASSERT_TRUE(peer_->SendRaw(std::string("\0\0\0\x05\0", 5)));
  peer_->ShutdownWrite();
  EXPECT_TRUE(peer_->WaitClosed());
}

TEST_F(ConnectionTest, ManyConcurrentCallsThenPoolShrinks) {
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(peer_->SendRequest(2 * i + 1, "t.S", "Wait"));
  // All run at once: the pool grows past its waiting limit while calls are busy.
  ASSERT_TRUE(gate_.WaitStarted(kCalls));
  EXPECT_GE(threads_->Running(), kCalls + 1);
  gate_.Open();
  std::set<uint32_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto f = peer_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    ids.insert(f->first.stream_id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  // Idle again: at most kMaxWaiting request threads and the writer stay.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (threads_->Running() > Connection::kMaxWaiting + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(threads_->Running(), Connection::kMaxWaiting + 1);
}

// A peer that sends many requests for large answers and never reads: the
// connection holds at most its budget of answers, stops reading, and is cut
// off once the peer has taken nothing for the write time-out; meanwhile other
// connections are served.
TEST_F(ConnectionTest, NeverReadingPeerIsHeldToTheBudgetAndCutOffAtTheWriteDeadline) {
  constexpr size_t kBudget = size_t{6} << 20;
  constexpr auto kStall = std::chrono::milliseconds(300);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawPeer stuck{base::Fd(sv[0])};
  ASSERT_TRUE(Connection::Start(base::Fd(sv[1]), table_, threads_, Limits{kBudget, kStall}).ok());
  const auto start = std::chrono::steady_clock::now();
  // In one write: the requests fit the socket's buffer, whatever the server reads.
  std::string requests;
  for (uint32_t i = 0; i < 300; ++i) {
    const std::string body = testing::RequestBody("t.S", "Fill");
    uint8_t header[kHeaderLength];
    EncodeHeader({static_cast<uint32_t>(body.size()), 2 * i + 1, kTypeRequest, 0}, header);
    requests.append(reinterpret_cast<char*>(header), sizeof header).append(body);
  }
  ASSERT_TRUE(stuck.SendRaw(requests));

  ASSERT_TRUE(peer_->SendRequest(1, "t.S", "Echo", "served"));
  EXPECT_EQ(Expect(1).payload(), "served");

  EXPECT_TRUE(stuck.WaitHungUp());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStall);
  // Answers are built only with room in the budget (the socket itself takes
  // less than one).
  EXPECT_GE(filled_.load(), 1);
  EXPECT_LE(static_cast<size_t>(filled_.load()), kBudget / kFill + 1);
  // The peer wakes up and reads: whole answers, then the end; nothing more is built.
  const int filled = filled_.load();
  while (auto f = stuck.ReadFrame(1000)) EXPECT_EQ(ParseResponse(f->second).payload().size(), kFill);
  EXPECT_EQ(filled_.load(), filled);
}

// Every running call is charged its fixed cost besides its body: a peer
// sending more blocking calls than its budget holds gets at most budget /
// cost of them running, each on a thread, and the rest wait unread until
// calls end. The other connection is served meanwhile.
TEST_F(ConnectionTest, CallChargeBoundsRunningCallsAndTheirThreads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawPeer flood{base::Fd(sv[0])};
  // The smallest budget: one largest frame.
  ASSERT_TRUE(Connection::Start(base::Fd(sv[1]), table_, threads_, Limits{.budget = 0}).ok());
  const std::string body = testing::RequestBody("t.S", "Wait");
  const int bound = static_cast<int>(WireSize(kMaxMessageLength) / (body.size() + Connection::kCallCost));
  const int calls = bound + 50;
  std::string requests;
  for (int i = 0; i < calls; ++i) {
    uint8_t header[kHeaderLength];
    EncodeHeader({static_cast<uint32_t>(body.size()), static_cast<uint32_t>(2 * i + 1), kTypeRequest, 0}, header);
    requests.append(reinterpret_cast<char*>(header), sizeof header).append(body);
  }
  ASSERT_TRUE(flood.SendRaw(requests));
  ASSERT_TRUE(gate_.WaitStarted(bound));

  ASSERT_TRUE(peer_->SendRequest(1, "t.S", "Echo", "served"));
  EXPECT_EQ(Expect(1).payload(), "served");
  {
    std::lock_guard<std::mutex> lock(gate_.mu);
    EXPECT_EQ(gate_.started, bound);
  }
  // The flood's writer, its running calls and at most the default number of
  // waiting readers; the other connection's writer and waiting readers.
  EXPECT_LE(threads_->Running(), (1 + bound + Connection::kDefaultWaiting) + (1 + Connection::kMaxWaiting));

  gate_.Open();
  std::set<uint32_t> ids;
  for (int i = 0; i < calls; ++i) {
    auto f = flood.ReadFrame();
    ASSERT_TRUE(f.has_value()) << i << " answers";
    ids.insert(f->first.stream_id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(calls));
}

// Connections charged to one SharedBudget: once it is spent, a connection
// holding bytes (its running calls) reads no new request until they drain,
// while one holding none is served. Every byte charged is given back.
TEST_F(ConnectionTest, SpentSharedBudgetStopsTheConnectionsHoldingBytes) {
  const std::string body = testing::RequestBody("t.S", "Wait");
  const uint64_t cost = body.size() + Connection::kCallCost;
  constexpr int kUnderBudget = 4;  // the budget is passed by the fourth call
  auto shared = std::make_shared<SharedBudget>((kUnderBudget - 1) * cost + 1);
  RawPeer holder = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_TRUE(Connection::Start(base::Fd(sv[1]), table_, threads_, Limits{}, nullptr, shared).ok());
    return RawPeer(base::Fd(sv[0]));
  }();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawPeer other{base::Fd(sv[0])};
  ASSERT_TRUE(Connection::Start(base::Fd(sv[1]), table_, threads_, Limits{}, nullptr, shared).ok());

  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(holder.SendRequest(2 * i + 1, "t.S", "Wait"));
  ASSERT_TRUE(gate_.WaitStarted(kUnderBudget));
  EXPECT_TRUE(shared->Over());
  ASSERT_TRUE(other.SendRequest(1, "t.S", "Echo", "served"));
  auto f = other.ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ParseResponse(f->second).payload(), "served");
  {
    std::lock_guard<std::mutex> lock(gate_.mu);
    EXPECT_EQ(gate_.started, kUnderBudget);
  }

  gate_.Open();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(holder.ReadFrame().has_value()) << i << " answers";
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (shared->Held() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(shared->Held(), 0u);
}

TEST_F(ConnectionTest, ClientHangingUpMidCallEndsConnectionCleanly) {
  ASSERT_TRUE(peer_->SendRequest(1, "t.S", "Wait"));
  ASSERT_TRUE(gate_.WaitStarted(1));
  peer_.reset();
  gate_.Open();  // the answer is written to a closed peer; TearDown checks all threads end
}

}  // namespace
}  // namespace ttrpc
