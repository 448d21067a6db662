#include "cmd/balsard/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
// GCC 12 warns falsely inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <thread>

#include "pkg/backend/socket_conn.h"
#include "pkg/backend/vsock/vsock.h"
#include "pkg/grpc/client.h"
#include "pkg/log/logger.h"
#include "pkg/version/version.h"

namespace balsard {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records written through the process-wide logger, with a wait.
class Records : public logging::Writer {
 public:
  // Called from whichever thread logs, including the serving thread, while the test thread reads
  // the list; hence the lock here and in the readers.
  base::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    list_.emplace_back(record);
    cv_.notify_all();
    return base::Ok();
  }
  // Returns a copy, so the caller can compare it while other threads go on logging.
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }
  // n counts records since the writer was installed, not since this call, so a record written
  // before the wait began still satisfies it. Answers false after 30 s, which keeps a stuck serve
  // loop from hanging the test.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return list_.size() >= n; });
  }

 private:
  std::mutex mu_;  // guards list_
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Puts the process-wide logger back as the process starts with it.
void ResetLogging() {
  // Replacing the output also gives up the writer installed before, so a pointer to a Records
  // object must not be used after this call.
  logging::Std().SetOutput(logging::FdWriter::Borrow(2));
  logging::Std().SetLayout(logging::Layout::kTimestamped);
  logging::SetLogger(logging::Entry());
}

// A directory of its own for each object, removed with whatever the test left in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/balsard_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

// A file that cannot be opened reads as "", the same as an empty file; a test that needs to know
// whether the file exists must ask separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Command line and start-up ----

struct Outcome {
  int status;
  std::string out, err, log;  // log: what the logger wrote to standard error
  std::string served;         // "" when the serve loop was not reached
};

// Start-up with the kernel- and device-facing seams stood in for: this
// machine has no virtio serial port (the real search would wait 10 s) and no
// IPVS; the real ones are exercised in the guest lab.
Deps TestDeps() {
  Deps deps;
  deps.new_serial_port = [](const std::string& name) -> base::Result<std::unique_ptr<backend::BackEnd>> {
    // The fixed text lets the case with no arguments check the whole error, including the prefix
    // that start-up puts before it.
    return base::Error("serial port \"" + name + "\" not found: no port here");
  };
  deps.build_service = [](bool) -> base::Result<std::unique_ptr<v1::IPVSServiceServer>> {
    return std::unique_ptr<v1::IPVSServiceServer>(new v1::UnimplementedIPVSServiceServer());
  };
  // register_service keeps its default, so registration on the gRPC server is the real one.
  return deps;
}

// Takes deps by value and overwrites its out, err and serve, so a caller can usefully replace just
// the other seams.
Outcome RunMain(std::vector<std::string> args, Deps deps = TestDeps()) {
  Outcome r;
  std::ostringstream out, err;
  deps.out = &out;
  deps.err = &err;
  // Returning from here makes Start succeed and Main answer 0, where the production loop would
  // never return. A non-empty served therefore shows that the backend, service and registration
  // steps all passed.
  deps.serve = [&r](grpc::Server&, backend::BackEnd& be) {
    auto* v = dynamic_cast<vsock::vsockConn*>(&be);
    r.served = v ? "vsock port " + std::to_string(v->port()) : "other backend";
    // This record shows where the logger writes, and in which layout, once start-up is done.
    logging::Logger().Info("serve reached");
  };
  // Main expects the program name first, as in argv; the help text compared below is built with
  // the same path.
  args.insert(args.begin(), "/usr/sbin/balsard");
  ::testing::internal::CaptureStderr();
  r.status = Main(args, deps);
  // Main's own error line goes to the err stream above, so the captured text holds what the logger
  // wrote to descriptor 2.
  r.log = ::testing::internal::GetCapturedStderr();
  r.out = out.str();
  r.err = err.str();
  // Without this, the plain layout set by one run would carry over, and the next run's log file
  // announcement would lack its time stamp.
  ResetLogging();
  return r;
}

TEST(MainTest, CommandLines) {
  std::string version_line = "balsard " + version::GetVersion(version::Version, version::GitCommit, version::BuildTime) + "\n";
  std::string help = cli::HelpText(App(), "/usr/sbin/balsard");
  // The port cases follow the cast to 32 bits: -1 becomes 4294967295, 4294967297 (2^32 + 1)
  // becomes 1, and 0x400 is read as hexadecimal, 1024. The second version case shows that the
  // version line is printed before the type or the log file is looked at.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact; "Incorrect Usage." cases: the first line
    std::string err;
    std::string served;
  } cases[] = {
      {{"-v"}, 0, version_line, "", ""},
      {{"--version", "--type", "VSOCK", "--log-file", "/nonexistent/dir/x.log", "--no-rotate"}, 0, version_line, "", ""},
      {{"--type", "VSOCK"}, 1, "", "ipvs service: unknown backend type VSOCK\n", ""},
      {{"-t", "vsock"}, 0, "", "", "vsock port 0"},
      {{"-t", "vsock", "-p", "-1"}, 0, "", "", "vsock port 4294967295"},
      {{"--type=vsock", "--vsock-port=0x400", "--enable-multi-nic-svc"}, 0, "", "", "vsock port 1024"},
      {{"-t", "vsock", "-p", "4294967297"}, 0, "", "", "vsock port 1"},
      {{}, 1, "",
       "ipvs service: new serial port backend: serial port \"kubeproxy.agent.channel.20\" not found: "
       "no port here\n",
       ""},
      {{"--help"}, 0, help, "", ""},
      {{"-t", "vsock", "help"}, 0, help, "", ""},
      {{"-t", "vsock", "stray"}, 0, "", "", "vsock port 0"},
      {{"--bogus"}, 1, "Incorrect Usage. flag provided but not defined: -bogus",
       "ipvs service: flag provided but not defined: -bogus\n", ""},
      {{"-v", "-p", "x"}, 1, "Incorrect Usage. invalid value \"x\" for flag -p: parse error",
       "ipvs service: invalid value \"x\" for flag -p: parse error\n", ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Outcome r = RunMain(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.served, c.served);
    // A usage error prints its line, a blank line and then the full help screen; the cases store
    // just the first line.
    if (c.out.rfind("Incorrect Usage.", 0) == 0) {
      EXPECT_EQ(r.out, c.out + "\n\n" + help);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // No case here that gets past the version check names a log file, so the sole record expected
    // is the one from the serve seam, already plain and with its sub-system field. A failed
    // start-up is reported on err and logs nothing.
    if (!c.served.empty()) {
      EXPECT_EQ(r.log, "level=info msg=serve reached sub-system=ipvs\n");
    } else {
      EXPECT_EQ(r.log, "");
    }
  }
}

TEST(MainTest, LogFileNoRotateMustExist) {
  TempDir dir;
  std::string path = dir.path + "/missing.log";
  Outcome r = RunMain({"--log-file", path, "--no-rotate", "-t", "vsock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ipvs service: failed to open log file " + path + "\n");
  // The file is opened without O_CREAT, so the failed run must not have left one behind.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  // The announcing record is time-stamped and on standard error.
  std::regex announce("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}(Z|[+-]\\d\\d:\\d\\d)\" level=info "
                      "msg=\"log to file " + path + "\" sub-system=ipvs\n");
  // The whole text has to match, so this also checks that the failure itself was not logged as a
  // second record.
  EXPECT_TRUE(std::regex_match(r.log, announce)) << r.log;

  // An existing file is appended to; later records are plain.
  std::ofstream(path) << "earlier\n";
  r = RunMain({"--log-file", path, "--no-rotate", "-t", "vsock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.served, "vsock port 0");
  // The announcement is missing from the file because it is written before the output is switched.
  EXPECT_EQ(ReadFile(path), "earlier\nlevel=info msg=serve reached sub-system=ipvs\n");
}

TEST(MainTest, LogFileRotatingIsCreated) {
  TempDir dir;
  // The sub directory does not exist yet, so the rotating writer has to create it as well as the
  // file.
  std::string path = dir.path + "/sub/balsard.log";
  Outcome r = RunMain({"--log-file", path, "-t", "vsock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("msg=\"log to file " + path + "\""), std::string::npos) << r.log;
  EXPECT_EQ(ReadFile(path), "level=info msg=serve reached sub-system=ipvs\n");
}

TEST(MainTest, ServiceFailuresAreWrapped) {
  Deps broken_build = TestDeps();
  broken_build.build_service = [](bool) -> base::Result<std::unique_ptr<v1::IPVSServiceServer>> {
    // Each layer adds a prefix: the builder's "create ipvs handle", then "new service" from
    // start-up, then "ipvs service" from Main.
    return base::Error::Wrap("create ipvs handle", base::Error::Sys(EPERM));
  };
  Outcome r = RunMain({"-t", "vsock"}, broken_build);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ipvs service: new service: create ipvs handle: operation not permitted\n");

  Deps broken_register = TestDeps();
  broken_register.register_service = [](grpc::Server&, v1::IPVSServiceServer&) -> base::Status {
    return base::Error("duplicate service");
  };
  r = RunMain({"-t", "vsock"}, broken_register);
  EXPECT_EQ(r.err, "ipvs service: register grpc service: duplicate service\n");

  Deps multi_nic = TestDeps();
  // Starts false, so the final check fails if the builder is never called as well as if the flag
  // is not passed on.
  bool seen = false;
  multi_nic.build_service = [&seen](bool on) -> base::Result<std::unique_ptr<v1::IPVSServiceServer>> {
    seen = on;
    return std::unique_ptr<v1::IPVSServiceServer>(new v1::UnimplementedIPVSServiceServer());
  };
  r = RunMain({"-t", "vsock", "--enable-multi-nic-svc"}, multi_nic);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(seen);
}

// ---- Serve loop ----

// A backend whose Listen answers from a script of results.
class ScriptedBackEnd : public backend::BackEnd {
 public:
  // One entry is used up by each Listen, from the front. It must hold as many entries as there
  // will be cycles, since front() on an empty deque is undefined.
  std::deque<std::function<base::Result<std::unique_ptr<backend::Listener>>()>> script;
  int teardowns = 0;
  base::Result<std::unique_ptr<backend::Listener>> Listen() override {
    auto next = std::move(script.front());
    script.pop_front();
    return next();
  }
  base::Status Teardown() override {
    ++teardowns;
    // Always an error, so a serve loop that began to act on the result of Teardown would show it
    // in the records.
    return base::Error("teardown failures are ignored");
  }
};

// Hands the serve loop a listener that the test keeps alive too, so the test
// can close it from its own thread while the loop owns the wrapper.
class SharedListener : public backend::Listener {
 public:
  explicit SharedListener(std::shared_ptr<backend::Listener> l) : l_(std::move(l)) {}
  base::Result<std::unique_ptr<backend::Conn>> Accept() override { return l_->Accept(); }
  void Close() override { l_->Close(); }
  std::string LocalAddress() const override { return l_->LocalAddress(); }

 private:
  // The serve loop destroys its wrapper when serving ends; this shared reference keeps the real
  // listener valid for the test's own pointer.
  std::shared_ptr<backend::Listener> l_;
};

// A listener that ends like a serial port whose host end hung up.
class EndOfStreamListener : public backend::Listener {
 public:
  // The text must be exactly "EOF", which is what IsEndOfStream compares; other errors are logged
  // as a serve error.
  base::Result<std::unique_ptr<backend::Conn>> Accept() override { return base::Error("EOF"); }
  void Close() override {}
  std::string LocalAddress() const override { return "serial"; }
};

class ServeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto records = std::make_unique<Records>();
    // Taken before ownership moves to the logger; valid until TearDown replaces the output.
    records_ = records.get();
    logging::Std().SetOutput(std::move(records));
    // This layout and the field on the next line repeat what Start sets up, since these tests
    // enter below it.
    logging::Std().SetLayout(logging::Layout::kPlain);
    logging::SetLogger(logging::Entry().WithField("sub-system", "ipvs"));
    server_.SetInterceptor(BadRequestLogger);
    v1::RegisterIPVSServiceServer(server_, service_);
  }
  void TearDown() override { ResetLogging(); }

  Records* records_;
  grpc::Server server_;
  v1::UnimplementedIPVSServiceServer service_;
  TempDir dir_;
};

TEST_F(ServeLoopTest, ListenFailsThenServesThenEnds) {
  ScriptedBackEnd be;
  std::string sock = dir_.path + "/balsard.sock";
  std::shared_ptr<backend::Listener> live;
  be.script.push_back([]() -> base::Result<std::unique_ptr<backend::Listener>> {
    return base::Error::Wrap("new vsock", base::Error::Sys(ENODEV));
  });
  be.script.push_back([&]() -> base::Result<std::unique_ptr<backend::Listener>> {
    auto l = backend::ListenUnix(sock);
    if (!l.ok()) return std::move(l).error();
    // Assigned on the serving thread. The test thread reads it after WaitFor has seen a later
    // record, and the lock inside Records orders the two.
    live = std::move(l).value();
    return std::unique_ptr<backend::Listener>(new SharedListener(live));
  });
  be.script.push_back([]() -> base::Result<std::unique_ptr<backend::Listener>> {
    return std::unique_ptr<backend::Listener>(new EndOfStreamListener());
  });
  std::vector<milliseconds> sleeps;
  auto sleep = [&](milliseconds d) { sleeps.push_back(d); };

  ServeCycle(server_, be, sleep);  // Listen fails: logged, 100 ms pause, no Teardown
  EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(100)});
  EXPECT_EQ(be.teardowns, 0);

  // Needs its own thread, because this cycle blocks in accepting until the test closes the
  // listener.
  std::thread serving([&] { ServeCycle(server_, be, sleep); });
  // The failed cycle wrote two records and this one adds "rpc serve" and "rpc serve begin", making
  // four. By then Listen has returned, so the socket can be dialled.
  ASSERT_TRUE(records_->WaitFor(4));  // "rpc serve begin": the server accepts
  {
    // A real call through the served listener reaches the registered service.
    auto conn = backend::DialUnix(sock);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto client = grpc::Client::Make(std::move(conn).value());
    ASSERT_TRUE(client.ok());
    std::string response;
    // The call also passes through BadRequestLogger; it is expected to finish within the 500 ms
    // limit, as the list at the end has no timing record.
    grpc::Status st = (*client)->Call("/v1.IPVSService/Flush", "", &response);
    EXPECT_EQ(st.code(), grpc::Code::kUnknown);
    EXPECT_EQ(st.message(), "not implemented");
  }
  live->Close();  // accepting fails: the cycle ends with an error record
  // Joined before teardowns is read, since that plain int is changed on the serving thread.
  serving.join();
  EXPECT_EQ(be.teardowns, 1);

  ServeCycle(server_, be, sleep);  // end of stream: a normal end, no error record
  EXPECT_EQ(be.teardowns, 2);
  // Still the one pause from the failed Listen: a cycle that served, however it ended, goes on
  // without sleeping.
  EXPECT_EQ(sleeps.size(), 1u);

  std::vector<std::string> want = {
      "level=info msg=rpc serve sub-system=ipvs\n",
      "level=error msg=failed to listen: new vsock: no such device sub-system=ipvs\n",
      "level=info msg=rpc serve sub-system=ipvs\n",
      "level=info msg=rpc serve begin sub-system=ipvs\n",
      "level=error msg=rpc serve error: use of closed network connection sub-system=ipvs\n",
      "level=info msg=rpc serve end sub-system=ipvs\n",
      "level=info msg=rpc serve sub-system=ipvs\n",
      "level=info msg=rpc serve begin sub-system=ipvs\n",
      "level=info msg=rpc serve end sub-system=ipvs\n",
  };
  EXPECT_EQ(records_->list(), want);
}

// ---- Request timing ----

class FakeCall : public grpc::CallContext {
 public:
  std::string_view FullMethod() const override { return "/v1.IPVSService/NewService"; }
  bool Cancelled() const override { return false; }
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }
};

TEST_F(ServeLoopTest, SlowRequestsAreRecorded) {
  using Tp = std::chrono::steady_clock::time_point;
  // TimeRequest reads the clock at the start, at the check and, if slow, again for the record. The
  // check truncates to whole milliseconds: 500'900'000 ns counts as 500, which is not above 500,
  // so nothing is written, while 501'000'000 ns is. The printed time comes from the later reading,
  // hence 501.0001ms for 501'000'100 ns.
  struct Case {
    int64_t check_ns;  // time since start when the threshold is checked
    int64_t print_ns;  // time since start when the record is written
    grpc::Status status;
    std::string want;  // "" for no record
  } cases[] = {
      {500'000'000, 500'000'000, grpc::Status(), ""},
      {500'900'000, 500'900'000, grpc::Status(grpc::Code::kUnknown, "file exists"), ""},
      {501'000'000, 501'000'100, grpc::Status(),
       "level=info msg=request /v1.IPVSService/NewService elapse 501.0001ms sub-system=ipvs\n"},
      {612'345'000, 612'345'678, grpc::Status(grpc::Code::kUnknown, "no such process"),
       "level=info msg=request /v1.IPVSService/NewService elapse 612.345678ms sub-system=ipvs\n"},
      {123'500'000'000, 123'500'000'000, grpc::Status(),
       "level=info msg=request /v1.IPVSService/NewService elapse 2m3.5s sub-system=ipvs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check_ns);
    // The list keeps growing across the cases, so each one is judged by what it adds.
    size_t before = records_->list().size();
    Tp start{std::chrono::seconds(1000)};
    std::deque<Tp> ticks = {start, start + nanoseconds(c.check_ns), start + nanoseconds(c.print_ns)};
    MonotonicClock clock = [&ticks] {
      Tp t = ticks.front();
      // The last reading stays in place, so an extra clock call repeats it and does not empty the
      // deque.
      if (ticks.size() > 1) ticks.pop_front();
      return t;
    };
    FakeCall call;
    int ran = 0;
    grpc::Status got = TimeRequest(call, [&] { ++ran; return c.status; }, clock);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(got, c.status);
    auto list = records_->list();
    if (c.want.empty()) {
      EXPECT_EQ(list.size(), before);
    } else {
      // Stops the test here if no record was added, because back() below needs a non-empty list.
      ASSERT_EQ(list.size(), before + 1);
      EXPECT_EQ(list.back(), c.want);
    }
  }
}

}  // namespace
}  // namespace balsard
