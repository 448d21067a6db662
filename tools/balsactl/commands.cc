/*
 * Turns a balsactl command line into gRPC calls to balsard and an exit code. RunCommand looks
 * args[0] up in the Commands table and hands the rest to a handler, which checks its arguments,
 * fills a protobuf request and sends it through Call. Call maps each failure to an exit code and
 * writes the message, so handlers just pass its result on. Apply goes further: it compares a table
 * file with the current services and lets RunPlan carry out the difference, possibly on several
 * threads sharing one mutex.
 */
#include "tools/balsactl/commands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/api/v1/api.pb.h"
#include "tools/balsactl/order.h"
#include "tools/balsactl/plan.h"
#include "tools/balsactl/progress.h"
#include "tools/balsactl/table.h"
#include "tools/balsactl/tablefile.h"
#include "tools/common/args.h"
#include "tools/common/dial.h"
#include "tools/common/exit_codes.h"
#include "tools/common/progress.h"

namespace balsactl {
namespace {

using tools::kExitFailed;
using tools::kExitOk;
using tools::kExitTransport;
using tools::kExitUsage;

// The flag bit tied to --persistent: a nonzero timeout sets it, zero clears it, and the other bits
// stay as they were.
constexpr uint32_t kPersistent = 0x1;

int Usage(const Env& env, const std::string& text) {
  env.err << "balsactl: " << text << "\n(see balsactl --help)\n";
  return kExitUsage;
}

// One unary call. The daemon's failures print its status text unchanged;
// a failed or silent connection is a transport failure.
int Call(const Env& env, const std::string& method, const google::protobuf::MessageLite& req,
         google::protobuf::MessageLite* resp) {
  auto client = env.client();
  if (!client.ok()) {
    env.err << "balsactl: cannot reach balsard: " << client.error().Text() << "\n";
    return kExitTransport;
  }
  std::string answer;
  const grpc::Status st = (*client)->Call("/v1.IPVSService/" + method, req.SerializeAsString(), &answer, env.timeout);
  // This code and kUnavailable have to be tested before the general !st.ok() below, which would
  // otherwise turn them into kExitFailed.
  if (st.code() == grpc::Code::kDeadlineExceeded) {
    env.err << "balsactl: " << method << ": no answer within " << tools::FormatDuration(env.timeout)
            << " (is balsard running in the guest?)\n";
    return kExitTransport;
  }
  if (st.code() == grpc::Code::kUnavailable) {
    env.err << "balsactl: " << method << ": " << st.message() << "\n";
    return kExitTransport;
  }
  if (!st.ok()) {
    env.err << "balsactl: " << st.message() << "\n";
    return kExitFailed;
  }
  // An OK status with bytes that do not parse also fails, so resp may be relied on only when Call
  // returns kExitOk.
  if (!resp->ParseFromString(answer)) {
    env.err << "balsactl: " << method << ": the answer does not decode\n";
    return kExitTransport;
  }
  return kExitOk;
}

// The service named by PROTO VIP:PORT at args[0..1].
base::Result<v1::VirtualServer> ServiceArg(const std::vector<std::string>& pos) {
  // Reads pos[0] and pos[1] without a size check; the callers count their arguments first.
  auto proto = ParseProtocol(pos[0]);
  if (!proto.ok()) return std::move(proto).error();
  auto ep = ParseEndpoint(pos[1]);
  if (!ep.ok()) return std::move(ep).error();
  v1::VirtualServer vs;
  vs.set_protocol(*proto);
  vs.set_address(ep->address);
  vs.set_port(ep->port);
  return vs;
}

// Shared by add-service and edit-service. ApplyServiceOptions looks values up by these long names,
// so a rename has to be made in both places.
const std::vector<tools::OptionDef> kServiceOptions = {
    {"scheduler", 's', true}, {"persistent", 'p', true}, {"flags", 0, true}};

// Applies -s, -p and --flags to vs.
base::Status ApplyServiceOptions(const tools::ParsedArgs& p, v1::VirtualServer* vs) {
  if (p.Has("scheduler")) vs->set_scheduler(p.Get("scheduler"));
  // --flags replaces the whole word, so it has to come before --persistent, which changes a single
  // bit of it. With --flags 2 -p 300 the result is flags 3 and timeout 300; in the other order the
  // bit would be lost.
  if (p.Has("flags")) {
    auto f = tools::ParseCount(p.Get("flags"));
    if (!f.ok() || *f > UINT32_MAX) return base::Error("--flags: bad number \"" + p.Get("flags") + "\"");
    vs->set_flags(static_cast<uint32_t>(*f));
  }
  if (p.Has("persistent")) {
    auto t = tools::ParseCount(p.Get("persistent"));
    if (!t.ok() || *t > UINT32_MAX) return base::Error("--persistent: bad number \"" + p.Get("persistent") + "\"");
    vs->set_timeout(static_cast<uint32_t>(*t));
    vs->set_flags(*t ? vs->flags() | kPersistent : vs->flags() & ~kPersistent);
  }
  return base::Ok();
}

// Both commands send a complete VirtualServer and differ in where it starts: add from the
// arguments and a default scheduler, edit from the daemon's current record. The options are then
// laid over it.
int AddOrEditService(const Env& env, const std::vector<std::string>& args, bool edit) {
  const std::string name = edit ? "edit-service" : "add-service";
  auto p = tools::ParseArgs(args, 0, kServiceOptions, false);
  if (!p.ok()) return Usage(env, name + ": " + p.error().Text());
  if (p->positional.size() != 2) return Usage(env, name + " needs PROTO VIP:PORT");
  auto vs = ServiceArg(p->positional);
  if (!vs.ok()) return Usage(env, name + ": " + vs.error().Text());
  if (edit) {
    // Start from the service as the kernel holds it, so that options not
    // given keep their values.
    v1::GetServiceRequest get;
    *get.mutable_vs() = *vs;
    v1::GetServiceResponse current;
    if (int rc = Call(env, "GetService", get, &current); rc != kExitOk) return rc;
    *vs = current.vs();
  } else {
    vs->set_scheduler("rr");
  }
  if (auto st = ApplyServiceOptions(*p, &*vs); !st.ok()) return Usage(env, name + ": " + st.error().Text());
  v1::CommonResponse resp;
  if (edit) {
    v1::UpdateServiceRequest req;
    *req.mutable_vs() = *vs;
    return Call(env, "UpdateService", req, &resp);
  }
  v1::NewServiceRequest req;
  *req.mutable_vs() = *vs;
  return Call(env, "NewService", req, &resp);
}

int DelService(const Env& env, const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage(env, "del-service needs PROTO VIP:PORT");
  auto vs = ServiceArg(args);
  if (!vs.ok()) return Usage(env, "del-service: " + vs.error().Text());
  v1::DelServiceRequest req;
  *req.mutable_vs() = *vs;
  v1::CommonResponse resp;
  return Call(env, "DelService", req, &resp);
}

// add-server, edit-server, del-server: PROTO VIP:PORT RIP:PORT [-w W].
int Server(const Env& env, const std::vector<std::string>& args, const std::string& name) {
  auto p = tools::ParseArgs(args, 0, {{"weight", 'w', true}}, false);
  if (!p.ok()) return Usage(env, name + ": " + p.error().Text());
  if (p->positional.size() != 3) return Usage(env, name + " needs PROTO VIP:PORT RIP:PORT");
  auto vs = ServiceArg(p->positional);
  if (!vs.ok()) return Usage(env, name + ": " + vs.error().Text());
  auto ep = ParseEndpoint(p->positional[2]);
  if (!ep.ok()) return Usage(env, name + ": " + ep.error().Text());
  v1::RealServer rs;
  rs.set_address(ep->address);
  rs.set_port(ep->port);
  // An update carries the whole RealServer, so without -w it would go out with the weight unset.
  if (name == "edit-server" && !p->Has("weight")) return Usage(env, "edit-server needs -w WEIGHT");
  // add-server without -w gets weight 1; del-server without -w leaves the field unset.
  if (p->Has("weight") || name == "add-server") {
    auto w = tools::ParseCount(p->Get("weight", "1"));
    // The value is stored as an int64, but the limit is INT32_MAX: 2147483647 passes and
    // 2147483648 is a usage error.
    if (!w.ok() || *w > INT32_MAX) return Usage(env, name + ": bad weight \"" + p->Get("weight") + "\"");
    rs.set_weight(static_cast<int64_t>(*w));
  }
  v1::CommonResponse resp;
  if (name == "add-server") {
    v1::NewDestinationRequest req;
    *req.mutable_vs() = *vs;
    *req.mutable_rs() = rs;
    return Call(env, "NewDestination", req, &resp);
  }
  if (name == "edit-server") {
    v1::UpdateDestinationRequest req;
    *req.mutable_vs() = *vs;
    *req.mutable_rs() = rs;
    return Call(env, "UpdateDestination", req, &resp);
  }
  v1::DelDestinationRequest req;
  *req.mutable_vs() = *vs;
  *req.mutable_rs() = rs;
  return Call(env, "DelDestination", req, &resp);
}

int List(const Env& env, const std::vector<std::string>& args) {
  // -n is accepted for the habit of typing ipvsadm -Ln; addresses are never resolved.
  auto p = tools::ParseArgs(args, 0, {{"numeric", 'n', false}}, false);
  if (!p.ok()) return Usage(env, "list: " + p.error().Text());
  if (!p->positional.empty()) return Usage(env, "list takes no arguments");
  v1::GetServiceListRequest req;
  v1::GetServiceListResponse resp;
  if (int rc = Call(env, "GetServiceList", req, &resp); rc != kExitOk) return rc;
  SortLikeIpvsadm(resp.mutable_sl());  // side by side with ipvsadm -Ln
  env.out << (env.json ? FormatJson(resp.sl()) : FormatTable(resp.sl())) << std::flush;
  return kExitOk;
}

int Flush(const Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) return Usage(env, "flush takes no arguments");
  v1::FlushRequest req;
  v1::CommonResponse resp;
  return Call(env, "Flush", req, &resp);
}

// Accepts exactly on or off, in lower case, and prints the state from the daemon's answer, not the
// one asked for.
int MultiNic(const Env& env, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return Usage(env, "multi-nic needs on or off");
  v1::SetMultiNICSupportRequest req;
  req.set_enable(args[0] == "on");
  v1::SetMultiNICSupportResponse resp;
  if (int rc = Call(env, "SetMultiNICSupport", req, &resp); rc != kExitOk) return rc;
  if (env.json) {
    env.out << "{\"multiNIC\":" << (resp.result() ? "true" : "false") << "}\n";
  } else {
    env.out << "multi-NIC support: " << (resp.result() ? "on" : "off") << "\n";
  }
  env.out.flush();
  return kExitOk;
}

int Save(const Env& env, const std::vector<std::string>& args) {
  auto p = tools::ParseArgs(args, 0, {{"numeric", 'n', false}}, false);
  if (!p.ok()) return Usage(env, "save: " + p.error().Text());
  if (!p->positional.empty()) return Usage(env, "save takes no arguments");
  v1::GetServiceListRequest req;
  v1::GetServiceListResponse resp;
  if (int rc = Call(env, "GetServiceList", req, &resp); rc != kExitOk) return rc;
  SortLikeIpvsadm(resp.mutable_sl());  // as ipvsadm -Sn writes it
  env.out << FormatSave(resp.sl()) << std::flush;
  return kExitOk;
}

// The call of one planned step.
int Perform(const Env& env, const PlannedCall& c) {
  using K = PlannedCall::Kind;
  // Each case builds the request type its kind needs. c.Method() has to name the matching RPC,
  // since Call sees only a generic message and cannot tell a mismatch.
  v1::CommonResponse resp;
  switch (c.kind) {
    case K::kNewService: {
      v1::NewServiceRequest req;
      *req.mutable_vs() = c.vs;
      return Call(env, c.Method(), req, &resp);
    }
    case K::kUpdateService: {
      v1::UpdateServiceRequest req;
      *req.mutable_vs() = c.vs;
      return Call(env, c.Method(), req, &resp);
    }
    case K::kDelService: {
      v1::DelServiceRequest req;
      *req.mutable_vs() = c.vs;
      return Call(env, c.Method(), req, &resp);
    }
    case K::kNewDestination: {
      v1::NewDestinationRequest req;
      *req.mutable_vs() = c.vs;
      *req.mutable_rs() = c.rs;
      return Call(env, c.Method(), req, &resp);
    }
    case K::kUpdateDestination: {
      v1::UpdateDestinationRequest req;
      *req.mutable_vs() = c.vs;
      *req.mutable_rs() = c.rs;
      return Call(env, c.Method(), req, &resp);
    }
    case K::kDelDestination: {
      v1::DelDestinationRequest req;
      *req.mutable_vs() = c.vs;
      *req.mutable_rs() = c.rs;
      return Call(env, c.Method(), req, &resp);
    }
  }
  // Every case above returns, so this is reached only by a kind not listed there, which then
  // counts as a failed call.
  return kExitFailed;
}

std::string Counts(const Plan& plan) {
  return std::to_string(plan.added) + " added, " + std::to_string(plan.updated) + " updated, " +
         std::to_string(plan.removed) + " removed, " + std::to_string(plan.unchanged) + " unchanged";
}

// Runs the planned calls over up to `streams` concurrent calls on the one
// connection: the calls of one service in their order, different services
// at once. Each done call is printed as it completes; the first refused
// call stops the start of further calls (those under way finish). Long
// plans draw a bar on a terminal, gone before anything follows it.
int RunPlan(const Env& env, const Plan& plan, size_t streams) {
  // A lane is a list of indexes into plan.calls. One worker takes a whole lane, which keeps its
  // calls in order however many threads run.
  const auto lanes = ServiceLanes(plan);
  std::mutex mu;  // guards the fields below and env.out / env.err
  tools::LiveLine bar(env.err, env.err_is_terminal && plan.calls.size() > kProgressMinCalls);
  // next_lane is the shared queue position and done counts successful calls only. The first
  // failure sets failed_rc, which is also the stop signal for the other workers.
  size_t next_lane = 0, done = 0;
  int failed_rc = kExitOk;
  std::string failed_call;
  const auto worker = [&] {
    std::ostringstream err;
    // Call writes its message without holding mu, so each worker gets a private buffer that is
    // copied to env.err under the lock. The terminal flags keep their defaults, as Perform does
    // not read them.
    const Env local{env.out, err, env.client, env.json, env.timeout};
    for (;;) {
      std::vector<size_t> lane;
      {
        std::lock_guard lock(mu);
        if (failed_rc != kExitOk || next_lane == lanes.size()) return;
        lane = lanes[next_lane++];
      }
      for (size_t i : lane) {
        {
          std::lock_guard lock(mu);
          // Looked at again before each call, so a failure elsewhere also stops a lane half way.
          if (failed_rc != kExitOk) return;
        }
        // Runs without mu; holding it would make the calls take turns. Several workers can
        // therefore ask env.client for the connection at once.
        const int rc = Perform(local, plan.calls[i]);
        // Held to the end of the loop body, so the printed line, the count and the bar change
        // together.
        std::lock_guard lock(mu);
        if (rc != kExitOk) {
          // Only the first failure is recorded and printed. A call under way that fails later ends
          // its worker silently.
          if (failed_rc == kExitOk) {
            failed_rc = rc;
            failed_call = plan.calls[i].Describe();
            bar.Clear();
            env.err << err.str();
          }
          return;
        }
        bar.Print(env.out, env.out_is_terminal, plan.calls[i].Describe() + "\n");
        ++done;
        if (bar.Due()) bar.Update(CallProgressLine(done, plan.calls.size(), bar.Elapsed()));
      }
    }
  };
  // No more threads than lanes, and at least one: --streams 8 with 3 lanes starts 3. A single
  // stream runs on the calling thread.
  const size_t n = std::max<size_t>(1, std::min(streams, lanes.size()));
  if (n == 1) {
    worker();
  } else {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < n; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  bar.Clear();
  if (failed_rc != kExitOk) {
    // done leaves out the failed call: if the third of ten fails in a single stream, this says
    // after 2 of 10 calls.
    env.err << "balsactl: apply stopped at \"" << failed_call << "\" after " << done << " of " << plan.calls.size()
            << " calls (a re-run continues from there)\n";
  }
  return failed_rc;
}

// apply FILE [--dry-run] [--streams N]: one GetServiceList, then the
// planned calls (RunPlan).
int Apply(const Env& env, const std::vector<std::string>& args) {
  auto p = tools::ParseArgs(args, 0, {{"dry-run", 'n', false}, {"streams", 0, true}}, false);
  if (!p.ok()) return Usage(env, "apply: " + p.error().Text());
  if (p->positional.size() != 1) return Usage(env, "apply needs FILE (- for standard input)");
  auto streams = tools::ParseCount(p->Get("streams", "1"));
  if (!streams.ok() || *streams < 1 || *streams > 64) {
    return Usage(env, "apply: --streams wants 1 to 64, not \"" + p->Get("streams") + "\"");
  }
  const std::string& path = p->positional[0];
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Usage(env, "apply: cannot read \"" + path + "\"");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The input is read and parsed in full before the first call, so a bad file changes no service
  // and costs no connection.
  auto wanted = ParseTableFile(text);
  if (!wanted.ok()) return Usage(env, "apply: " + (path == "-" ? "<stdin>" : path) + ": " + wanted.error().Text());
  v1::GetServiceListRequest req;
  v1::GetServiceListResponse resp;
  if (int rc = Call(env, "GetServiceList", req, &resp); rc != kExitOk) return rc;
  const Plan plan = MakePlan(resp.sl(), *wanted);
  // Comes before the dry-run test, so a dry run with nothing to do prints this line too.
  if (plan.calls.empty()) {
    env.out << "apply: no changes, no calls made (" << plan.unchanged << " unchanged)\n" << std::flush;
    return kExitOk;
  }
  if (p->Has("dry-run")) {
    for (const auto& c : plan.calls) env.out << c.Describe() << "\n";
    env.out << "dry run: " << plan.calls.size() << " calls would be made: " << Counts(plan) << "\n" << std::flush;
    return kExitOk;
  }
  // The summary below repeats the planned counts, which hold because RunPlan returns kExitOk only
  // after every call succeeded.
  if (int rc = RunPlan(env, plan, *streams); rc != kExitOk) return rc;
  env.out << "apply: " << Counts(plan) << "\n" << std::flush;
  return kExitOk;
}

using Handler = std::function<int(const Env&, const std::vector<std::string>&)>;

// Built on first use and shared by IsCommand and RunCommand, so a name added here is known to
// both. The lambdas supply the extra argument that AddOrEditService and Server take.
const std::map<std::string, Handler>& Commands() {
  static const std::map<std::string, Handler> commands{
      {"list", List},
      {"add-service", [](auto& e, auto& a) { return AddOrEditService(e, a, false); }},
      {"edit-service", [](auto& e, auto& a) { return AddOrEditService(e, a, true); }},
      {"del-service", DelService},
      {"add-server", [](auto& e, auto& a) { return Server(e, a, "add-server"); }},
      {"edit-server", [](auto& e, auto& a) { return Server(e, a, "edit-server"); }},
      {"del-server", [](auto& e, auto& a) { return Server(e, a, "del-server"); }},
      {"flush", Flush},
      {"save", Save},
      {"apply", Apply},
      {"multi-nic", MultiNic},
  };
  return commands;
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(const std::string& text) {
  const auto bad = [&] { return base::Error("bad address \"" + text + "\" (want ADDR:PORT or [IPV6]:PORT)"); };
  Endpoint ep;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // In "[2001:db8::1]:80" the "]:" is found at 12, so the address is the 11 characters from 1
    // and the port starts at 14.
    const size_t close = text.find("]:");
    if (close == std::string::npos) return bad();
    ep.address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6;
    if (::inet_pton(AF_INET6, ep.address.c_str(), &a6) != 1) return bad();
  } else {
    // Splitting at the last colon leaves "2001:db8::1" of an unbracketed "2001:db8::1:80", which
    // inet_pton then refuses as IPv4. Host names fail the same way.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return bad();
    ep.address = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4;
    if (::inet_pton(AF_INET, ep.address.c_str(), &a4) != 1) return bad();
  }
  auto p = tools::ParseCount(port);
  // Only the upper bound is checked here: 65535 passes and 65536 does not.
  if (!p.ok() || *p > 65535) return bad();
  ep.port = static_cast<uint32_t>(*p);
  return ep;
}

base::Result<std::string> ParseProtocol(const std::string& text) {
  std::string up = text;
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up != "TCP" && up != "UDP" && up != "SCTP") {
    return base::Error("bad protocol \"" + text + "\" (want tcp, udp or sctp)");
  }
  return up;
}

bool IsCommand(const std::string& name) { return Commands().count(name) > 0; }

// args must not be empty, or at(0) throws std::out_of_range. The handler gets a copy without the
// command name, so its own arguments start at index 0.
int RunCommand(const Env& env, const std::vector<std::string>& args) {
  const auto it = Commands().find(args.at(0));
  if (it == Commands().end()) return Usage(env, "unknown command \"" + args[0] + "\"");
  return it->second(env, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace balsactl
