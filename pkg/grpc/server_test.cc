#include "pkg/grpc/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "pkg/grpc/flood_client.h"
#include "pkg/grpc/test_util.h"

namespace grpc {
namespace {

using namespace std::chrono_literals;
using testing::ServingServer;

// A one-shot signal with a time-out (tests never sleep to synchronise).
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds t = 30s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, t, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Methods of the test service "t.S": Echo answers the request, Fail fails
// with the request as error text (both through the interceptor, as
// generated handlers do), Block waits for the test's latch or for the
// call's cancel (a bounded poll) and records which ended the wait.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(options_);
    server_->RegisterMethod("/t.S/Echo", [](CallContext& ctx, std::string_view req, std::string* resp) {
      return ctx.Intercept([&] {
        *resp = req;
        return Status::Ok();
      });
    });
    server_->RegisterMethod("/t.S/Fail", [](CallContext& ctx, std::string_view req, std::string*) {
      return ctx.Intercept([&] { return Status::FromError(base::Error(std::string(req))); });
    });
    server_->RegisterMethod("/t.S/Block", [this](CallContext& ctx, std::string_view, std::string* resp) {
      entered_.Open();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!release_.Wait(2ms) && !ctx.Cancelled() && std::chrono::steady_clock::now() < deadline) {
      }
      cancelled_seen_ = ctx.Cancelled();
      left_.Open();
      *resp = "released";
      return Status::Ok();
    });
    serving_ = std::make_unique<ServingServer>(*server_);
    ASSERT_TRUE(serving_->ok());
  }

  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServingServer> serving_;
  Latch entered_, release_, left_;
  std::atomic<bool> cancelled_seen_{false};
};

TEST_F(ServerTest, UnaryRoundTrip) {
  auto client = serving_->Connect();
  ASSERT_NE(client, nullptr);
  for (std::string req : {std::string(), std::string("hello"), std::string(100000, 'x'), std::string(4194304, 'y')}) {
    SCOPED_TRACE(req.size());
    std::string resp = "stale";
    Status st = client->Call("/t.S/Echo", req, &resp);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(resp, req);
  }
  // A time-out too long to add to the clock means no time-out.
  std::string resp;
  Status st = client->Call("/t.S/Echo", "patient", &resp, std::chrono::milliseconds::max());
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(resp, "patient");
}

TEST_F(ServerTest, ServerMadeStatuses) {
  struct Case {
    std::string path, request;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"/foo", "", Code::kResourceExhausted, "malformed method name: \"/foo\""},
      {"/other.S/Echo", "", Code::kUnimplemented, "unknown service other.S"},
      {"/t.S/Nope", "", Code::kUnimplemented, "unknown method Nope for service t.S"},
      {"/t.S/Fail", "convert to ipvs dest: bad \"x\"\n100%", Code::kUnknown,
       "convert to ipvs dest: bad \"x\"\n100%"},
      {"/t.S/Echo", std::string(4194305, 'z'), Code::kResourceExhausted,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
  };
  auto client = serving_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resp;
    Status st = client->Call(c.path, c.request, &resp);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
  }
  // The connection survives all of them.
  std::string resp;
  EXPECT_TRUE(client->Call("/t.S/Echo", "still", &resp).ok());
  EXPECT_EQ(resp, "still");
}

TEST_F(ServerTest, InterceptorWrapsEveryCall) {
  std::vector<std::string> seen;
  std::mutex mu;
  server_->SetInterceptor([&](CallContext& ctx, const std::function<Status()>& next) {
    Status st = next();
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::string(ctx.FullMethod()) + " " + std::to_string(static_cast<int>(st.code())));
    return st;
  });
  auto client = serving_->Connect();
  std::string resp;
  ASSERT_TRUE(client->Call("/t.S/Echo", "a", &resp).ok());
  ASSERT_FALSE(client->Call("/t.S/Fail", "b", &resp).ok());
  ASSERT_FALSE(client->Call("/t.S/Nope", "c", &resp).ok());  // routing fails before any interceptor
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/t.S/Echo 0", "/t.S/Fail 2"}));
}

TEST_F(ServerTest, SlowCallDoesNotBlockOthersOnTheConnection) {
  auto client = serving_->Connect();
  auto slow = std::async(std::launch::async, [&] {
    std::string resp;
    Status st = client->Call("/t.S/Block", "", &resp);
    return st.ok() ? resp : st.ToString();
  });
  ASSERT_TRUE(entered_.Wait());
  for (int i = 0; i < 20; i++) {
    std::string resp;
    ASSERT_TRUE(client->Call("/t.S/Echo", std::to_string(i), &resp).ok());
    EXPECT_EQ(resp, std::to_string(i));
  }
  release_.Open();
  EXPECT_EQ(slow.get(), "released");
  EXPECT_FALSE(cancelled_seen_.load());
}

TEST_F(ServerTest, ClientGivingUpCancelsTheCall) {
  auto client = serving_->Connect();
  std::string resp;
  Status st = client->Call("/t.S/Block", "", &resp, 200ms);
  EXPECT_EQ(st.code(), Code::kDeadlineExceeded);
  ASSERT_TRUE(entered_.Wait());
  // The client's reset reaches the running handler as a cancel (else it
  // waits out its 30 s and records no cancel).
  ASSERT_TRUE(left_.Wait(60s));
  EXPECT_TRUE(cancelled_seen_.load());
  // The connection keeps working; the dropped answer never shows up.
  ASSERT_TRUE(client->Call("/t.S/Echo", "after", &resp).ok());
  EXPECT_EQ(resp, "after");
}

TEST_F(ServerTest, ServeReturnsAcceptErrorAndServerIsReusable) {
  base::Status st = serving_->Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "use of closed network connection");
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(cycle);
    ServingServer again(*server_);
    ASSERT_TRUE(again.ok());
    auto client = again.Connect();
    std::string resp;
    ASSERT_TRUE(client->Call("/t.S/Echo", "cycle", &resp).ok());
    EXPECT_EQ(resp, "cycle");
  }
}

// Counts the writes the server makes to its Conn.
class CountingConn : public backend::Conn {
 public:
  CountingConn(std::unique_ptr<backend::Conn> inner, std::atomic<int>* writes)
      : inner_(std::move(inner)), writes_(writes) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(const void* buf, size_t n) override {
    writes_->fetch_add(1);
    return inner_->Write(buf, n);
  }
  base::Result<size_t> TryWrite(const void* buf, size_t n) override {
    writes_->fetch_add(1);
    return inner_->TryWrite(buf, n);
  }
  base::Status StartDelivery(backend::ConnHandler* h) override { return inner_->StartDelivery(h); }
  void StopDelivery() override { inner_->StopDelivery(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<backend::Conn> inner_;
  std::atomic<int>* writes_;
};

// Each frame is a yamux frame and a system call on the way out, so an
// answer's HEADERS, DATA and trailers (or a Trailers-Only error) must leave
// in one write, while big answers still arrive whole.
TEST_F(ServerTest, AnswerLeavesInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> writes{0};
  std::thread t([&] {
    server_->ServeConn(std::make_unique<CountingConn>(std::make_unique<backend::SocketConn>(base::Fd(sv[0])), &writes));
  });
  {
    auto client = Client::Make(std::make_unique<backend::SocketConn>(base::Fd(sv[1])));
    ASSERT_TRUE(client.ok());
    std::string resp;
    ASSERT_TRUE((*client)->Call("/t.S/Echo", "warm-up", &resp).ok());  // settles the handshake
    struct Case {
      const char* method;
      std::string request;
      int max_writes;
    };
    const Case cases[] = {
        {"/t.S/Echo", "hello", 1},
        {"/t.S/Fail", "no such thing", 1},
        {"/t.S/Nope", "", 1},
        {"/t.S/Echo", std::string(1 << 20, 'z'), 40},  // 16 KiB frames, gathered up to 64 KiB a write
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method);
      const int before = writes.load();
      (void)(*client)->Call(c.method, c.request, &resp);
      if (c.request.size() > 1000) {
        EXPECT_EQ(resp, c.request);
      }
      // The answer is out once the client has it; nothing else is due.
      const int made = writes.load() - before;
      EXPECT_GE(made, 1);
      EXPECT_LE(made, c.max_writes);
    }
  }
  t.join();
}

// Clients that announce 4 MiB messages and withhold their last byte, on
// one or several connections: the server buffers no more than its cap per
// connection and its budget in all, refuses the rest
// with REFUSED_STREAM, and answers a well-behaved client on a new
// connection meanwhile. Once the flooders go, every byte is given back.
TEST(ServerFloodTest, PartialMessagesStayWithinTheBudgets) {
  struct Case {
    int streams, conns;
    size_t budget;
  };
  const Case cases[] = {{1, 1, 64 << 20}, {10, 1, 64 << 20}, {100, 1, 64 << 20}, {100, 3, 12 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.streams) + " streams x " + std::to_string(c.conns) + " connections");
    ServerOptions o;
    o.request_budget = c.budget;
    Server server(o);
    server.RegisterMethod("/t.S/Echo", [](CallContext&, std::string_view req, std::string* resp) {
      *resp = req;
      return Status::Ok();
    });
    ServingServer serving(server);
    ASSERT_TRUE(serving.ok());
    std::vector<std::unique_ptr<testing::FloodClient>> flooders;
    for (int i = 0; i < c.conns; i++) {
      auto conn = backend::DialUnix(serving.path());
      ASSERT_TRUE(conn.ok());
      base::Fd fd(::dup((*conn)->fd()));
      flooders.push_back(std::make_unique<testing::FloodClient>(std::move(fd)));
      flooders.back()->Open(c.streams, 4 << 20);
    }
    std::vector<std::thread> pumps;
    // Until every flooder is stuck (see PumpUntilStuck): what the server
    // holds then is all it will ever hold for them.
    std::atomic<int> stuck{0};
    for (auto& f : flooders) {
      pumps.emplace_back([&f, &stuck] {
        if (f->PumpUntilStuck(120s)) stuck++;
      });
    }
    for (auto& t : pumps) t.join();
    EXPECT_EQ(stuck.load(), c.conns);
    const size_t held = server.BufferedRequestBytes();
    EXPECT_LE(held, c.budget);
    // held is memory: the bytes, plus at most a quarter of growth room.
    EXPECT_LE(held, o.max_buffered_per_connection * c.conns * 5 / 4);
    // Each stream may send the 1 MiB window it starts with.
    if (size_t(c.streams) * c.conns * (1u << 20) > std::min(c.budget, o.max_buffered_per_connection * c.conns)) {
      int refused = 0;
      for (auto& f : flooders) refused += f->refused();
      EXPECT_GT(refused, 0);
    }
    auto good = serving.Connect();
    ASSERT_NE(good, nullptr);
    std::string resp;
    Status st = good->Call("/t.S/Echo", "still served", &resp);
    EXPECT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(resp, "still served");
    flooders.clear();  // hang up
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.BufferedRequestBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server.BufferedRequestBytes(), 0u);
  }
}

// A thread that cannot be started refuses the call that needed it; the
// server keeps serving and leaks nothing.
TEST_F(ServerTest, FailedThreadStartRefusesOnlyThatCall) {
  // The process-wide socket poller is started by a call to another server,
  // whose workers are its own: this server has no worker thread yet.
  Server other;
  other.RegisterMethod("/t.S/Echo", [](CallContext&, std::string_view, std::string*) { return Status::Ok(); });
  ServingServer other_serving(other);
  auto warm = other_serving.Connect();
  ASSERT_NE(warm, nullptr);
  std::string resp;
  ASSERT_TRUE(warm->Call("/t.S/Echo", "", &resp).ok());
  auto client = serving_->Connect();
  ASSERT_NE(client, nullptr);
  base::FailNextThreadStarts(1);
  Status refused = client->Call("/t.S/Echo", "no thread", &resp);
  base::FailNextThreadStarts(0);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "stream reset with code 7");  // REFUSED_STREAM
  ASSERT_TRUE(client->Call("/t.S/Echo", "again", &resp).ok());
  EXPECT_EQ(resp, "again");
  EXPECT_EQ(server_->BufferedRequestBytes(), 0u);
  EXPECT_EQ(server_->ActiveConnections(), 1u);
}

// "/t.S/Echo" answers the request's bytes.
void RegisterEcho(Server& server) {
  server.RegisterMethod("/t.S/Echo", [](CallContext&, std::string_view req, std::string* resp) {
    *resp = req;
    return Status::Ok();
  });
}

// Two connections, each answered once: both are being served.
void ConnectTwo(ServingServer& serving, std::unique_ptr<Client>& a, std::unique_ptr<Client>& b) {
  a = serving.Connect();
  b = serving.Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string resp;
  ASSERT_TRUE(a->Call("/t.S/Echo", "a", &resp).ok());
  ASSERT_TRUE(b->Call("/t.S/Echo", "b", &resp).ok());
}

// Past max_connections a new connection is closed at once with a record;
// the connections already there are served on.
TEST(ServerLimitTest, ConnectionsPastTheLimitAreRefused) {
  ServerOptions o;
  o.max_connections = 2;
  std::mutex mu;
  std::vector<std::string> refusals;
  o.refusal_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    refusals.push_back(line);
  };
  Server server(o);
  RegisterEcho(server);
  ServingServer serving(server);
  ASSERT_TRUE(serving.ok());
  std::unique_ptr<Client> a, b;
  ASSERT_NO_FATAL_FAILURE(ConnectTwo(serving, a, b));
  std::string resp;  // both are being served now
  auto refused = serving.Connect();  // closed at once: its handshake or first call fails
  if (refused != nullptr) {
    EXPECT_FALSE(refused->Call("/t.S/Echo", "x", &resp).ok());
  }
  for (Client* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->Call("/t.S/Echo", "served", &resp).ok());
    EXPECT_EQ(resp, "served");
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(refusals, std::vector<std::string>{"grpc connection refused: too many connections (2)"});
}

// on_idle runs when the last connection has gone, not before.
TEST(ServerIdleTest, IdleHookRunsWhenTheLastConnectionEnds) {
  ServerOptions o;
  std::atomic<int> idle{0};
  o.on_idle = [&] { idle++; };
  Server server(o);
  RegisterEcho(server);
  ServingServer serving(server);
  ASSERT_TRUE(serving.ok());
  std::unique_ptr<Client> a, b;
  ASSERT_NO_FATAL_FAILURE(ConnectTwo(serving, a, b));
  std::string resp;
  a.reset();
  for (int i = 0; i < 3000 && server.ActiveConnections() > 1; ++i) std::this_thread::sleep_for(10ms);  // bounded poll
  ASSERT_EQ(server.ActiveConnections(), 1u);
  EXPECT_EQ(idle.load(), 0);
  b.reset();
  for (int i = 0; i < 3000 && idle.load() == 0; ++i) std::this_thread::sleep_for(10ms);  // bounded poll
  EXPECT_EQ(idle.load(), 1);
  EXPECT_EQ(server.ActiveConnections(), 0u);
}

// A peer that connects and never sends the preface is dropped after the
// handshake deadline; a peer that stops reading is dropped after the write
// stall deadline. Both are shortened here.
TEST(ServerDeadlineTest, SilentPeerIsDropped) {
  ServerOptions o;
  o.handshake_timeout = 300ms;
  std::string logged;
  o.conn_error_log = [&](const std::string& line) { logged = line; };
  Server server(o);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd peer(sv[1]);
  std::thread t([&] { server.ServeConn(std::make_unique<backend::SocketConn>(base::Fd(sv[0]))); });
  // The server's SETTINGS arrive first, then end of stream.
  char buf[4096];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  EXPECT_GT(total, 9u);
  t.join();
  EXPECT_EQ(server.ActiveConnections(), 0u);
  EXPECT_EQ(logged, "grpc connection ended: no HTTP/2 handshake within the deadline");
}

}  // namespace
}  // namespace grpc
