// The balsactl program against a v1.IPVSService gRPC server (our HTTP/2
// server with an in-memory table standing in for the kernel), reached over
// a plain Unix socket and over yamux on a Unix socket, which is how the host
// end of the guest's serial port is reached. Checks output layout, JSON,
// the daemon's error text and the exit codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "pkg/api/v1/api_service.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/yamux/testing/served_mux.h"
#include "tools/common/test_process.h"

namespace {

namespace fs = std::filesystem;
using tools::testing::RunProgram;
using tools::testing::RunResult;

// Runs the balsactl binary as a child process and compares its output, error text and exit code
// with what an in-memory table should produce. One FakeTable is registered with two gRPC servers,
// so what a command changes through --unix is seen by the next one through --serial. Handlers take
// the table's mutex because calls can arrive on several streams and connections at once. Services
// are matched by the exact text of address, protocol and port, so "tcp" and "TCP" would be two
// services here, and balsactl has to send one spelling. Steps within a test build on the table
// left by the steps before them.
bool Same(const v1::VirtualServer& a, const v1::VirtualServer& b) {
  return a.address() == b.address() && a.protocol() == b.protocol() && a.port() == b.port();
}

// The table in memory; errors read like the kernel's.
class FakeTable : public v1::UnimplementedIPVSServiceServer {
 public:
  // The duplicate check comes first and both refusals return before the append, so a failed call
  // leaves the table as it was. The "new service" prefix and the errno text reach the user
  // unchanged: the tests expect "new service: file exists" for EEXIST.
  base::Result<v1::CommonResponse> NewService(Ctx&, const v1::NewServiceRequest& req) override {
    std::lock_guard lock(mu_);
    if (Find(req.vs())) return base::Error::Wrap("new service", base::Error::Sys(EEXIST));
    // Like the kernel for a scheduler module it does not have.
    if (req.vs().scheduler() == "nope") return base::Error::Wrap("new service", base::Error::Sys(ENOENT));
    *list_.add_si()->mutable_vs() = req.vs();
    return v1::CommonResponse();
  }
  // Answers with the service alone, without its real servers. The "get service" prefix lets a test
  // tell a failure of this read from one in UpdateService, whose error has no prefix.
  base::Result<v1::GetServiceResponse> GetService(Ctx&, const v1::GetServiceRequest& req) override {
    std::lock_guard lock(mu_);
    auto* si = Find(req.vs());
    if (!si) return base::Error::Wrap("get service", base::Error::Sys(ESRCH));
    v1::GetServiceResponse r;
    *r.mutable_vs() = si->vs();
    return r;
  }
  // Replaces the whole service record, persistence flag and timeout included, and leaves the real
  // servers alone. A caller that wants to change one field must therefore send the others back
  // too, which is what the edit-service case with "-s rr" checks.
  base::Result<v1::CommonResponse> UpdateService(Ctx&, const v1::UpdateServiceRequest& req) override {
    std::lock_guard lock(mu_);
    auto* si = Find(req.vs());
    if (!si) return base::Error::Sys(ESRCH);
    *si->mutable_vs() = req.vs();
    return v1::CommonResponse();
  }
  // The real servers are nested in the service item and go with it. Stopping at the first match is
  // enough because NewService refuses a second service with the same key, and it avoids walking on
  // over indexes that the deletion has shifted.
  base::Result<v1::CommonResponse> DelService(Ctx&, const v1::DelServiceRequest& req) override {
    std::lock_guard lock(mu_);
    auto* items = list_.mutable_si();
    for (int i = 0; i < items->size(); ++i) {
      if (Same(items->Get(i).vs(), req.vs())) {
        items->DeleteSubrange(i, 1);
        return v1::CommonResponse();
      }
    }
    return base::Error::Sys(ESRCH);
  }
  // Succeeds on an empty table too; the first command of the table-building test relies on that.
  base::Result<v1::CommonResponse> Flush(Ctx&, const v1::FlushRequest&) override {
    std::lock_guard lock(mu_);
    list_.Clear();
    return v1::CommonResponse();
  }
  base::Result<v1::CommonResponse> NewDestination(Ctx&, const v1::NewDestinationRequest& req) override {
    std::lock_guard lock(mu_);
    auto* si = Find(req.vs());
    if (!si) return base::Error::Sys(ESRCH);
    // Only address and port count, so adding a server again with another weight is still EEXIST.
    if (FindServer(si, req.rs())) return base::Error::Sys(EEXIST);
    *si->add_rs() = req.rs();
    // The size is read after the append: the first server gets 10 connections and the second 20,
    // which the list and JSON expectations then show.
    si->mutable_rs(si->rs_size() - 1)->set_activeconn(si->rs_size() * 10);  // visible counts
    return v1::CommonResponse();
  }
  base::Result<v1::CommonResponse> UpdateDestination(Ctx&, const v1::UpdateDestinationRequest& req) override {
    std::lock_guard lock(mu_);
    auto* si = Find(req.vs());
    // A missing service and a missing server both end as a null rs, and so as the same ESRCH.
    auto* rs = si ? FindServer(si, req.rs()) : nullptr;
    if (!rs) return base::Error::Sys(ESRCH);
    rs->set_weight(req.rs().weight());
    return v1::CommonResponse();
  }
  // Keeps two failures apart: ESRCH when the service is unknown, ENOENT when the service exists
  // but the server does not.
  base::Result<v1::CommonResponse> DelDestination(Ctx&, const v1::DelDestinationRequest& req) override {
    std::lock_guard lock(mu_);
    auto* si = Find(req.vs());
    if (!si) return base::Error::Sys(ESRCH);
    for (int i = 0; i < si->rs_size(); ++i) {
      if (si->rs(i).address() == req.rs().address() && si->rs(i).port() == req.rs().port()) {
        si->mutable_rs()->DeleteSubrange(i, 1);
        return v1::CommonResponse();
      }
    }
    return base::Error::Sys(ENOENT);
  }
  // The list is copied under the lock, so the answer can be encoded after the lock is released
  // while other calls change the table. Services come out in the order they were added, which the
  // expected listings depend on.
  base::Result<v1::GetServiceListResponse> GetServiceList(Ctx&, const v1::GetServiceListRequest&) override {
    std::lock_guard lock(mu_);
    v1::GetServiceListResponse r;
    *r.mutable_sl() = list_;
    return r;
  }
  // Takes no lock because it does not touch list_. Turning the support on is refused with a
  // message for the client to print; turning it off answers with the default response, whose
  // result is false.
  base::Result<v1::SetMultiNICSupportResponse> SetMultiNICSupport(Ctx&,
                                                                  const v1::SetMultiNICSupportRequest& req) override {
    if (req.enable()) return base::Error("multi-NIC support is unavailable: dummy0 could not be set up");
    return v1::SetMultiNICSupportResponse();
  }

 private:
  // The caller must hold mu_ and keep it for as long as it uses the pointer, which refers into
  // list_ and dies with the item. Null means there is no such service.
  v1::ServiceItem* Find(const v1::VirtualServer& vs) {
    for (auto& si : *list_.mutable_si()) {
      if (Same(si.vs(), vs)) return &si;
    }
    return nullptr;
  }
  // si must not be null. The pointer refers into the service item, so the same locking rule
  // applies as for Find.
  static v1::RealServer* FindServer(v1::ServiceItem* si, const v1::RealServer& rs) {
    for (auto& r : *si->mutable_rs()) {
      if (r.address() == rs.address() && r.port() == rs.port()) return &r;
    }
    return nullptr;
  }

  std::mutex mu_;  // guards list_
  v1::ServiceList list_;
};

// The test framework makes a new fixture object for each test, so each starts with an empty table
// and its own servers.
class BalsactlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests of one process
    // share the path, so TearDown has to remove the directory before the next SetUp.
    dir_ = fs::temp_directory_path() / ("balsactl_e2e." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    v1::RegisterIPVSServiceServer(plain_server_, table_);
    v1::RegisterIPVSServiceServer(serial_server_, table_);
    auto plain = backend::ListenUnix((dir_ / "grpc.sock").string());
    auto serial = backend::ListenUnix((dir_ / "serial.sock").string());
    ASSERT_TRUE(plain.ok() && serial.ok());
    plain_ = std::move(*plain);
    // plain_ must be set before this thread starts, because the thread dereferences it at once.
    // Serve occupies the thread until TearDown closes the listener.
    plain_thread_ = std::thread([this] { (void)plain_server_.Serve(*plain_); });
    // Like balsard's serial port: one yamux session per host connection,
    // on a loop of its own, served until the host hangs up.
    serial_sessions_ = std::make_unique<yamux::testing::MuxPerConnection>(
        std::move(*serial), yamux::DefaultServerConfig([](std::string_view) {}),
        [this](yamux::Mux& mux) { return serial_server_.ServeStreams(mux); });
  }
  // The order matters: closing the listener is what ends Serve, so joining first would wait for
  // ever, and a thread left unjoined would terminate the program when its member is destroyed. The
  // serial sessions call into serial_server_ and must end while it still exists. The socket files
  // go last.
  void TearDown() override {
    plain_->Close();
    plain_thread_.join();
    serial_sessions_.reset();  // closes the listener and every session
    fs::remove_all(dir_);
  }

  // Each call is a new process with a connection of its own, so nothing but the table carries over
  // between calls. Any transport other than "--serial" gets the plain socket. Options such as
  // --json come first in args and so land between the transport and the command.
  RunResult Ctl(const std::string& transport, std::vector<std::string> args) {
    const std::string sock = transport == "--serial" ? "serial.sock" : "grpc.sock";
    args.insert(args.begin(), {BALSACTL_BIN, transport, (dir_ / sock).string()});
    return RunProgram(args);
  }

  fs::path dir_;
  // Declared before the servers it is registered with, so it is destroyed after them.
  FakeTable table_;
  grpc::Server plain_server_, serial_server_;
  std::unique_ptr<backend::SocketListener> plain_;
  std::thread plain_thread_;
  std::unique_ptr<yamux::testing::MuxPerConnection> serial_sessions_;
};

TEST_F(BalsactlTest, BuildsAndListsATableOverBothTransports) {
  for (const std::string t : {"--unix", "--serial"}) {
    SCOPED_TRACE(t);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"flush"},
             {"add-service", "tcp", "10.0.0.1:80", "-s", "wlc", "-p", "300"},
             {"add-server", "tcp", "10.0.0.1:80", "192.168.1.2:8080"},
             {"add-server", "TCP", "10.0.0.1:80", "192.168.1.3:8080", "-w", "5"},
             {"edit-server", "tcp", "10.0.0.1:80", "192.168.1.2:8080", "-w", "3"},
             {"edit-service", "tcp", "10.0.0.1:80", "-s", "rr"},  // keeps persistence
             {"add-service", "udp", "[2001:db8::1]:53"},
             {"add-server", "udp", "[2001:db8::1]:53", "[2001:db8::53]:53"},
             {"del-server", "udp", "[2001:db8::1]:53", "[2001:db8::53]:53"}}) {
      SCOPED_TRACE(args[0]);
      auto r = Ctl(t, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Commands that change the table are silent on success.
      EXPECT_EQ(r.out, "");
    }
    auto list = Ctl(t, {"list", "-n"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    // The UDP service was added without -s and is listed as rr; the fake table fills in no
    // scheduler, so the default is the client's. Its one server was deleted again, hence no line
    // below it.
    EXPECT_EQ(list.out,
              "Prot LocalAddress:Port Scheduler Flags\n"
              "  -> RemoteAddress:Port           Weight ActiveConn InActConn\n"
              "TCP  10.0.0.1:80 rr persistent 300\n"
              "  -> 192.168.1.2:8080             3      10         0\n"
              "  -> 192.168.1.3:8080             5      20         0\n"
              "UDP  [2001:db8::1]:53 rr\n");
    auto json = Ctl(t, {"--json", "list"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"services\":[{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80,\"scheduler\":\"rr\","
              "\"flags\":1,\"timeout\":300,\"servers\":["
              "{\"address\":\"192.168.1.2\",\"port\":8080,\"weight\":3,\"activeConn\":10,\"inactiveConn\":0},"
              "{\"address\":\"192.168.1.3\",\"port\":8080,\"weight\":5,\"activeConn\":20,\"inactiveConn\":0}]},"
              "{\"address\":\"2001:db8::1\",\"protocol\":\"UDP\",\"port\":53,\"scheduler\":\"rr\",\"flags\":0,"
              "\"timeout\":0,\"servers\":[]}]}\n");
    auto del = Ctl(t, {"del-service", "udp", "[2001:db8::1]:53"});
    EXPECT_EQ(del.exit_code, 0) << del.err;
  }
}

TEST_F(BalsactlTest, DaemonErrorsPrintTheirTextAndExitOne) {
  // The duplicate case below needs this service. None of the failing calls changes the table, so
  // each case can be repeated over the second transport.
  ASSERT_EQ(Ctl("--unix", {"add-service", "tcp", "10.0.0.1:80"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The edit names udp on an address and port that exist for tcp only, so the lookup finds
  // nothing. The "get service" prefix shows that the command reads the service before it writes
  // it.
  for (const Case& c : {Case{{"add-service", "tcp", "10.0.0.1:80"}, "balsactl: new service: file exists\n"},
                        Case{{"edit-service", "udp", "10.0.0.1:80"}, "balsactl: get service: no such process\n"},
                        Case{{"multi-nic", "on"},
                             "balsactl: multi-NIC support is unavailable: dummy0 could not be set up\n"}}) {
    SCOPED_TRACE(c.args[0]);
    for (const std::string t : {"--unix", "--serial"}) {
      auto r = Ctl(t, c.args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
  auto off = Ctl("--serial", {"--json", "multi-nic", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "{\"multiNIC\":false}\n");
}

TEST_F(BalsactlTest, ApplyMakesOnlyTheCallsNeededAndSaveReadsBack) {
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream((dir_ / name).string()) << text;
    return (dir_ / name).string();
  };
  // Written just as save prints it, with -m and the weight spelled out, so that the saved text can
  // later be compared byte for byte.
  const std::string rules =
      "-A -t 10.0.0.1:80 -s wlc -p 300\n"
      "-a -t 10.0.0.1:80 -r 192.168.1.2:8080 -m -w 1\n"
      "-a -t 10.0.0.1:80 -r 192.168.1.3:8080 -m -w 2\n"
      "-A -u [2001:db8::1]:53 -s rr\n";
  const std::string first = write("first.rules", rules);
  auto dry = Ctl("--unix", {"apply", "--dry-run", first});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "NewService TCP 10.0.0.1:80 -s wlc -p 300\n"
            "NewDestination TCP 10.0.0.1:80 -> 192.168.1.2:8080 -w 1\n"
            "NewDestination TCP 10.0.0.1:80 -> 192.168.1.3:8080 -w 2\n"
            "NewService UDP [2001:db8::1]:53 -s rr\n"
            "dry run: 4 calls would be made: 4 added, 0 updated, 0 removed, 0 unchanged\n");
  EXPECT_EQ(Ctl("--unix", {"save"}).out, "");  // the dry run changed nothing

  auto apply = Ctl("--serial", {"apply", first});
  EXPECT_EQ(apply.exit_code, 0) << apply.err;
  // Cutting the dry run's output at its summary leaves the four call lines, which the real run
  // must print identically.
  EXPECT_EQ(apply.out, dry.out.substr(0, dry.out.rfind("dry run")) + "apply: 4 added, 0 updated, 0 removed, 0 unchanged\n");
  auto again = Ctl("--serial", {"apply", first});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "apply: no changes, no calls made (4 unchanged)\n");

  // Edits a temporary copy: rules itself stays as it is for the duplicate test further down.
  const std::string heavier = write("heavier.rules", std::string(rules).replace(rules.find("-w 2"), 4, "-w 5"));
  auto one = Ctl("--unix", {"apply", heavier});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out,
            "UpdateDestination TCP 10.0.0.1:80 -> 192.168.1.3:8080 -w 5\n"
            "apply: 0 added, 1 updated, 0 removed, 3 unchanged\n");

  // The saved text is the file applied, and reads back as the same table.
  auto save = Ctl("--serial", {"save"});
  EXPECT_EQ(save.exit_code, 0) << save.err;
  EXPECT_EQ(save.out, std::string(rules).replace(rules.find("-w 2"), 4, "-w 5"));
  const std::string sock = (dir_ / "grpc.sock").string();
  // The shell returns the exit code of the last command in the pipe, so a failing save would not
  // show there. The output check covers it: an empty input would plan removals instead of
  // reporting no changes.
  auto round = RunProgram({"/bin/sh", "-c",
                           std::string(BALSACTL_BIN) + " --unix " + sock + " save | " + BALSACTL_BIN + " --unix " +
                               sock + " apply -"});
  EXPECT_EQ(round.exit_code, 0) << round.err;
  EXPECT_EQ(round.out, "apply: no changes, no calls made (4 unchanged)\n");
  // The JSON listing is accepted as input for apply as well and must describe the same two
  // services and two servers.
  auto json = RunProgram({"/bin/sh", "-c",
                          std::string(BALSACTL_BIN) + " --unix " + sock + " --json list | " + BALSACTL_BIN +
                              " --unix " + sock + " apply -"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "apply: no changes, no calls made (4 unchanged)\n");

  // A refused call stops the apply after what was done; a re-run of the
  // corrected file continues from there.
  const std::string broken = write("broken.rules",
                                   "-A -t 10.0.0.9:80 -s rr\n-A -t 10.0.0.8:80 -s nope\n"
                                   "-a -t 10.0.0.8:80 -r 192.168.1.8:80\n");
  // The plan has five calls: two new services, one new server, then the removal of the two old
  // services. The scheduler "nope" is refused on the second, so one call is done, and the old
  // services survive because removals come last.
  auto stopped = Ctl("--unix", {"apply", broken});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.out, "NewService TCP 10.0.0.9:80 -s rr\n");
  EXPECT_EQ(stopped.err,
            "balsactl: new service: no such file or directory\n"
            "balsactl: apply stopped at \"NewService TCP 10.0.0.8:80 -s nope\" after 1 of 5 calls "
            "(a re-run continues from there)\n");
  auto resumed = Ctl("--unix", {"apply", write("fixed.rules",
                                               "-A -t 10.0.0.9:80 -s rr\n-A -t 10.0.0.8:80 -s wlc\n"
                                               "-a -t 10.0.0.8:80 -r 192.168.1.8:80\n")});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out,
            "NewService TCP 10.0.0.8:80 -s wlc\nNewDestination TCP 10.0.0.8:80 -> 192.168.1.8:80 -w 1\n"
            "DelService TCP 10.0.0.1:80\nDelService UDP [2001:db8::1]:53\n"
            "apply: 2 added, 0 updated, 2 removed, 1 unchanged\n");

  // An empty file removes every service; a duplicate is a usage error.
  auto empty = Ctl("--unix", {"apply", write("empty.rules", "# nothing\n")});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "DelService TCP 10.0.0.9:80\nDelService TCP 10.0.0.8:80\n"
            "apply: 0 added, 0 updated, 2 removed, 0 unchanged\n");
  // Several services at once over concurrent streams of the one connection
  // (yamux streams on the serial port's socket): every call is made once.
  std::string many, lines;
  // Six services with three servers each make 6 + 18 = 24 calls. The server number doubles as its
  // weight, so a mixed-up server would show in the saved text.
  for (int i = 1; i <= 6; ++i) {
    const std::string vip = "10.1.0." + std::to_string(i) + ":80";
    many += "-A -t " + vip + " -s rr\n";
    lines += "NewService TCP " + vip + " -s rr\n";
    for (int j = 1; j <= 3; ++j) {
      const std::string rip = "192.168." + std::to_string(i) + "." + std::to_string(j) + ":8080";
      many += "-a -t " + vip + " -r " + rip + " -m -w " + std::to_string(j) + "\n";
      lines += "NewDestination TCP " + vip + " -> " + rip + " -w " + std::to_string(j) + "\n";
    }
  }
  const std::string many_file = write("many.rules", many);
  auto wide = Ctl("--serial", {"apply", "--streams", "4", many_file});
  EXPECT_EQ(wide.exit_code, 0) << wide.err;
  // With several streams the order in which calls finish is not fixed, so the lines are compared
  // as a sorted set; a call that was missing or made twice would still show.
  const auto sorted = [](const std::string& text) {
    std::vector<std::string> v;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(wide.out), sorted(lines + "apply: 24 added, 0 updated, 0 removed, 0 unchanged\n"));
  EXPECT_EQ(sorted(Ctl("--serial", {"save"}).out), sorted(many));  // services in the order they were made
  EXPECT_EQ(Ctl("--serial", {"apply", "--streams", "4", many_file}).out,
            "apply: no changes, no calls made (24 unchanged)\n");
  auto gone_all = Ctl("--serial", {"apply", "--streams", "3", write("none.rules", "")});
  EXPECT_EQ(gone_all.exit_code, 0) << gone_all.err;
  EXPECT_EQ(Ctl("--serial", {"save"}).out, "");

  const std::string dup = write("dup.rules", rules + "-A -u [2001:db8:0::1]:53 -s rr\n");
  auto bad = RunProgram({BALSACTL_BIN, "--unix", (dir_ / "gone.sock").string(), "apply", dup});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "balsactl: apply: " + dup +
                         ": line 5: duplicate service UDP [2001:db8::1]:53 (first on line 4)\n(see balsactl --help)\n");
}

// A long apply draws its bar on standard error only when that is a
// terminal, and erases it before the summary; standard output is the same
// either way. A short plan draws none.
TEST_F(BalsactlTest, ApplyProgressBarOnlyOnATerminalAndOnlyForLongPlans) {
  const auto rules = [&](const std::string& name, int services, int servers) {
    std::string text;
    for (int i = 1; i <= services; ++i) {
      const std::string vip = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":80";
      text += "-A -t " + vip + " -s rr\n";
      for (int j = 1; j <= servers; ++j) {
        text += "-a -t " + vip + " -r 192.168.9." + std::to_string(j) + ":80 -m -w 1\n";
      }
    }
    std::ofstream((dir_ / name).string()) << text;
    return (dir_ / name).string();
  };
  const std::string sock = (dir_ / "grpc.sock").string();
  // 101 services with two servers each are 101 * 3 = 303 calls, the total the bar must show.
  const std::string big = rules("big.rules", 101, 2), empty = rules("empty.rules", 0, 0);
  auto tty = RunProgram({BALSACTL_BIN, "--unix", sock, "apply", "--streams", "4", big}, true);
  EXPECT_EQ(tty.exit_code, 0) << tty.err;
  EXPECT_EQ(tty.err.rfind("\rapply: ", 0), 0u) << tty.err;
  EXPECT_NE(tty.err.find(" / 303 calls "), std::string::npos) << tty.err;
  EXPECT_EQ(tty.err.back(), '\r');  // erased: the cursor at the start of an empty line
  EXPECT_EQ(tty.out.substr(tty.out.rfind("apply: ")), "apply: 303 added, 0 updated, 0 removed, 0 unchanged\n");
  // Empties the table so that the piped run has the same 303 calls to make. Over a full table it
  // would make none, and the missing bar would prove nothing about the pipe.
  ASSERT_EQ(RunProgram({BALSACTL_BIN, "--unix", sock, "apply", empty}).exit_code, 0);

  auto piped = RunProgram({BALSACTL_BIN, "--unix", sock, "apply", "--streams", "4", big});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // Four streams may print the call lines in another order, so the lengths are compared and not
  // the text.
  EXPECT_EQ(piped.out.size(), tty.out.size());
  ASSERT_EQ(RunProgram({BALSACTL_BIN, "--unix", sock, "apply", empty}).exit_code, 0);

  // 66 * 3 = 198 calls on a terminal. Together with the 303-call run this places the bar's
  // threshold between the two without fixing its exact value.
  auto shorter = RunProgram({BALSACTL_BIN, "--unix", sock, "apply", rules("small.rules", 66, 2)}, true);
  EXPECT_EQ(shorter.exit_code, 0) << shorter.err;
  EXPECT_EQ(shorter.err, "");  // 198 calls: no bar
}

TEST_F(BalsactlTest, UnreachableAndUsage) {
  const std::string gone = (dir_ / "gone.sock").string();
  // Nothing ever creates this socket, so the connection itself fails. Exit code 3 stands for an
  // unreachable daemon, as opposed to 1 for an error it answered and 2 for wrong usage.
  auto r = RunProgram({BALSACTL_BIN, "--serial", gone, "list"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "balsactl: cannot reach balsard: connect unix:" + gone + ": no such file or directory\n");

  // The serial port's socket is there but nothing answers inside it (the
  // guest has not started balsard): the call times out.
  const std::string mute = (dir_ / "mute.sock").string();
  // Must stay in scope while the child runs: without a listener the connection would fail at once
  // instead of running into the 500 ms limit.
  tools::testing::MuteListener listener(mute);
  ASSERT_TRUE(listener.listening());
  auto slow = RunProgram({BALSACTL_BIN, "--serial", mute, "--timeout", "500ms", "list"});
  EXPECT_EQ(slow.exit_code, 3);
  EXPECT_EQ(slow.err, "balsactl: GetServiceList: no answer within 500ms (is balsard running in the guest?)\n");

  const std::string sock = (dir_ / "grpc.sock").string();
  // The cases cover a missing transport, two at once, an unknown command, and bad or missing
  // values. Those pointed at gone.sock also show the order of checks, since an attempt to connect
  // first would exit with 3.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {BALSACTL_BIN, "list"},
           {BALSACTL_BIN, "--unix", sock, "--vsock", "3:1", "list"},
           {BALSACTL_BIN, "--unix", sock, "frob"},
           {BALSACTL_BIN, "--vsock", "3", "list"},
           {BALSACTL_BIN, "--unix", gone, "add-service", "icmp", "10.0.0.1:80"},
           {BALSACTL_BIN, "--unix", gone, "add-service", "tcp", "10.0.0.1"},
           {BALSACTL_BIN, "--unix", gone, "edit-server", "tcp", "10.0.0.1:80", "10.0.0.2:80"},
           {BALSACTL_BIN, "--unix", gone, "multi-nic", "maybe"},
           {BALSACTL_BIN, "--unix", sock, "--timeout", "soon", "list"}}) {
    SCOPED_TRACE(args.back());
    auto u = RunProgram(args);
    EXPECT_EQ(u.exit_code, 2) << u.err;  // usage is checked before connecting
    EXPECT_NE(u.err.find("see balsactl --help"), std::string::npos) << u.err;
  }
  // Help is answered with exit code 0 although no transport is given, which for list is a usage
  // error.
  auto help = RunProgram({BALSACTL_BIN, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
}

}  // namespace
