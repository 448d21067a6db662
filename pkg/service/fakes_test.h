// Hand-written stateful fakes for the service tests: a map-backed kernel
// IPVS table, an rtnetlink link/address table, the route steps and a
// capture of the operation log.
#pragma once

#include <errno.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/grpc/server.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/route/rtnl.h"
#include "pkg/service/service.h"

namespace service::testing {

// The kernel IPVS table. Keeps services in creation order and their real
// servers newest first, as the kernel lists them; marks every service with
// the hashed flag 0x2; refuses like the kernel (EEXIST, ESRCH, ENOENT).
// Fail(op, err) makes every later call of op fail with err. It counts the
// calls and notes when two calls ever overlapped.
class FakeIPVS : public ipvs::Interface {
 public:
  // One row of the table. The real servers live inside it, so erasing the row in DelService drops
  // them too.
  struct Entry {
    ipvs::KernelService svc;
    std::vector<ipvs::KernelDestination> dsts;
  };

  base::Status NewService(const ipvs::KernelService& s) override {
    return Run("NewService", [&]() -> base::Status {
      if (Find(s)) return base::Error::Sys(EEXIST);
      Entry e{s, {}};
      // The bit goes on the stored copy, not on the caller's record; without it toVirtualServer
      // would refuse what the fake reports back.
      e.svc.flags |= 0x2;
      table.push_back(e);
      return base::Ok();
    });
  }
  base::Status UpdateService(const ipvs::KernelService& s) override {
    return Run("UpdateService", [&]() -> base::Status {
      Entry* e = Find(s);
      if (!e) return base::Error::Sys(ESRCH);
      // Only scheduler, flags and timeout change; the key and the real servers stay. The hashed
      // bit is set again because the request's flags replace the stored ones whole.
      e->svc.sched_name = s.sched_name;
      e->svc.flags = s.flags | 0x2;
      e->svc.timeout = s.timeout;
      return base::Ok();
    });
  }
  base::Status DelService(const ipvs::KernelService& s) override {
    return Run("DelService", [&]() -> base::Status {
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (SameKey(it->svc, s)) {
          table.erase(it);
          return base::Ok();
        }
      }
      return base::Error::Sys(ESRCH);
    });
  }
  base::Result<ipvs::KernelService> GetService(const ipvs::KernelService& s) override {
    // Result needs a starting value. This error cannot get out, since an ok status means the body
    // found the entry and overwrote it.
    base::Result<ipvs::KernelService> out = base::Error("unset");
    auto st = Run("GetService", [&]() -> base::Status {
      Entry* e = Find(s);
      if (!e) return base::Error::Sys(ESRCH);
      out = e->svc;
      return base::Ok();
    });
    if (!st.ok()) return std::move(st).error();
    return out;
  }
  base::Result<std::vector<ipvs::KernelService>> GetServices() override {
    std::vector<ipvs::KernelService> out;
    auto st = Run("GetServices", [&]() -> base::Status {
      for (const auto& e : table) out.push_back(e.svc);
      return base::Ok();
    });
    if (!st.ok()) return std::move(st).error();
    return out;
  }
  base::Status NewDestination(const ipvs::KernelService& s, const ipvs::KernelDestination& d) override {
    return Run("NewDestination", [&]() -> base::Status {
      Entry* e = Find(s);
      if (!e) return base::Error::Sys(ESRCH);
      if (FindDst(*e, d)) return base::Error::Sys(EEXIST);
      ipvs::KernelDestination stored = d;
      // toIPVSDestination leaves the family 0, so the stored copy takes it from the service.
      stored.address_family = e->svc.address_family;
      e->dsts.insert(e->dsts.begin(), stored);
      return base::Ok();
    });
  }
  // A missing service gives ESRCH and a missing real server ENOENT, so a test can tell the two
  // apart. Only the weight is replaced.
  base::Status UpdateDestination(const ipvs::KernelService& s, const ipvs::KernelDestination& d) override {
    return Run("UpdateDestination", [&]() -> base::Status {
      Entry* e = Find(s);
      if (!e) return base::Error::Sys(ESRCH);
      auto* stored = FindDst(*e, d);
      if (!stored) return base::Error::Sys(ENOENT);
      stored->weight = d.weight;
      return base::Ok();
    });
  }
  base::Status DelDestination(const ipvs::KernelService& s, const ipvs::KernelDestination& d) override {
    return Run("DelDestination", [&]() -> base::Status {
      Entry* e = Find(s);
      if (!e) return base::Error::Sys(ESRCH);
      for (auto it = e->dsts.begin(); it != e->dsts.end(); ++it) {
        if (it->address == d.address && it->port == d.port) {
          e->dsts.erase(it);
          return base::Ok();
        }
      }
      return base::Error::Sys(ENOENT);
    });
  }
  base::Result<std::vector<ipvs::KernelDestination>> GetDestinations(const ipvs::KernelService& s) override {
    std::vector<ipvs::KernelDestination> out;
    auto st = Run("GetDestinations", [&]() -> base::Status {
      // An unknown service yields an empty list and no error, unlike GetService, which answers
      // ESRCH.
      if (Entry* e = Find(s)) out = e->dsts;
      return base::Ok();
    });
    if (!st.ok()) return std::move(st).error();
    return out;
  }
  base::Status Flush() override {
    return Run("Flush", [&]() -> base::Status {
      table.clear();
      return base::Ok();
    });
  }

  // Test controls; call while no operation runs.
  void Fail(const std::string& op, base::Error err) { failures.insert_or_assign(op, std::move(err)); }
  // Fails op from its n-th call on (1 = the next call).
  void FailFrom(const std::string& op, int n, base::Error err) {
    // The threshold is absolute: with 2 calls counted and n = 1 it becomes 3, and the next call
    // raises the count to 3 and fails. A Fail set for the same op takes precedence.
    failFrom.insert_or_assign(op, std::make_pair(calls[op] + n, std::move(err)));
  }
  int Calls(const std::string& op) const { return calls.count(op) ? calls.at(op) : 0; }
  int TotalCalls() const {
    int n = 0;
    for (const auto& [op, c] : calls) n += c;
    return n;
  }

  std::vector<Entry> table;
  std::atomic<bool> overlapped{false};
  // Runs inside every call, after its work (while the caller's lock is held).
  std::function<void(const std::string& op)> during;

 private:
  // Family, protocol, address and port identify a service; other fields, fwmark included, play no
  // part in the match.
  static bool SameKey(const ipvs::KernelService& a, const ipvs::KernelService& b) {
    return a.address_family == b.address_family && a.protocol == b.protocol && a.address == b.address &&
           a.port == b.port;
  }
  // The pointer aims into table and holds only until table changes, so callers use it inside a
  // single Run body, under m.
  Entry* Find(const ipvs::KernelService& s) {
    for (auto& e : table) {
      if (SameKey(e.svc, s)) return &e;
    }
    return nullptr;
  }
  static ipvs::KernelDestination* FindDst(Entry& e, const ipvs::KernelDestination& d) {
    for (auto& x : e.dsts) {
      if (x.address == d.address && x.port == d.port) return &x;
    }
    return nullptr;
  }
  // Every kernel call passes through here: it is counted, then answered with an injected failure
  // or by the body, and then the hook runs. An injected failure skips the body, so the table stays
  // as it was although the call is counted.
  base::Status Run(const std::string& op, const std::function<base::Status()>& body) {
    // A non-zero earlier value means another call is still inside. This is checked before m is
    // taken, because m would line the calls up and hide the overlap.
    if (inflight.fetch_add(1) != 0) overlapped = true;
    base::Status st;
    {
      std::lock_guard<std::mutex> lock(m);
      int n = ++calls[op];
      auto f = failures.find(op);
      auto ff = failFrom.find(op);
      if (f != failures.end()) {
        st = f->second;
      } else if (ff != failFrom.end() && n >= ff->second.first) {
        st = ff->second.second;
      } else {
        st = body();
      }
    }
    // Runs outside m, so the hook may call the fake's methods without deadlock, and before the
    // decrement, so a call arriving while the hook blocks still counts as an overlap.
    if (during) during(op);
    inflight.fetch_sub(1);
    return st;
  }

  std::mutex m;  // guards table, calls and failures against a broken caller
  std::atomic<int> inflight{0};
  std::map<std::string, int> calls;
  std::map<std::string, base::Error> failures;
  std::map<std::string, std::pair<int, base::Error>> failFrom;
};

// Links and addresses of the namespace, shared between the test and the
// handle the object keeps.
struct NetState {
  std::mutex m;
  std::map<std::string, route::Link> links;
  std::map<int, std::set<std::string>> addrs;  // link index -> address texts
  int nextIndex = 10;
  // While one of these is set, each call of its kind fails with it; failed creates, adds and
  // deletes are still counted below.
  std::optional<base::Error> openError, createError, addError, delError;
  bool createAppears = false;  // a failed create still leaves the device (module autoload)
  int lookups = 0, creates = 0, adds = 0, dels = 0;
};

// Keeps its state in the shared NetState, so the test still sees links and addresses after the
// service has taken ownership of the handle.
class FakeNetHandle : public route::Rtnl {
 public:
  explicit FakeNetHandle(std::shared_ptr<NetState> s) : s_(std::move(s)) {}

  base::Result<route::Link> LinkByName(const std::string& name) override {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->lookups;
    auto it = s_->links.find(name);
    if (it == s_->links.end()) return base::Error::Sys(ENODEV);
    return it->second;
  }
  base::Status AddDummyLink(const std::string& name) override {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->creates;
    if (s_->createError) {
      // The device is added yet the error is still returned, so a caller learns that the link
      // exists only by looking it up again.
      if (s_->createAppears) AddLinkLocked(name);
      return *s_->createError;
    }
    if (s_->links.count(name)) return base::Error::Sys(EEXIST);
    AddLinkLocked(name);
    return base::Ok();
  }
  base::Status AddAddr(int index, const ipaddr::IP& addr) override {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->adds;
    if (s_->addError) return *s_->addError;
    // insert reports false for an address already present, which becomes EEXIST; the index is not
    // checked against links.
    if (!s_->addrs[index].insert(addr.String()).second) return base::Error::Sys(EEXIST);
    return base::Ok();
  }
  base::Status DelAddr(int index, const ipaddr::IP& addr) override {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->dels;
    if (s_->delError) return *s_->delError;
    if (s_->addrs[index].erase(addr.String()) == 0) return base::Error::Sys(EADDRNOTAVAIL);
    return base::Ok();
  }
  // The object reaches routes only through the route steps (FakeRoute).
  base::Result<std::vector<route::Route>> ListRoutes() override { return NotHere("ListRoutes"); }
  base::Result<std::vector<route::Addr>> ListAddrs() override { return NotHere("ListAddrs"); }
  base::Status ReplaceRoute(const route::Route&) override { return NotHere("ReplaceRoute"); }
  base::Status DeleteRoute(const route::Route&) override { return NotHere("DeleteRoute"); }
  base::Status GetLink(int) override { return NotHere("GetLink"); }

 private:
  // The caller must hold s_->m, which is not recursive. Each device takes the next index, from 10
  // by default, so a recreated link differs from the old one.
  void AddLinkLocked(const std::string& name) {
    route::Link l;
    l.index = s_->nextIndex++;
    l.name = name;
    l.kind = "dummy";
    s_->links[name] = l;
  }
  static base::Error NotHere(const char* what) {
    // ADD_FAILURE marks the test as failed but does not stop it, so an error is still returned to
    // the caller.
    ADD_FAILURE() << what << " called on the service's handle";
    return base::Error(std::string(what) + " is not faked for the service");
  }
  std::shared_ptr<NetState> s_;
};

// The route steps: records each call and answers as told.
struct FakeRoute {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> revisions;  // (dummyIP, "[eps]")
  std::vector<std::string> cleans;
  std::optional<base::Error> reviseError, cleanError;
  ipaddr::IP src = ipaddr::IP::V4(192, 168, 1, 1);
  std::function<void()> duringRevise;  // runs inside ReviseDummyRoute
};

// Collects the operation log; the readers lock m as the writer does, so they may run while
// operations are logging.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;  // "I message"
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  size_t CountPrefix(char sev) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    // The comparison adds 1 or 0. Reading l[0] relies on the log closure below putting the
    // severity first in each line.
    for (const auto& l : lines) n += (l[0] == sev);
    return n;
  }
};

// Dependencies over the fakes. *ipvsOut receives the fake table the object
// will own.
inline Dependencies FakeDependencies(FakeIPVS** ipvsOut, std::shared_ptr<NetState> net, FakeRoute* route,
                                     LogCapture* log) {
  // net is shared with the closures, but route, log and ipvsOut are captured as plain pointers and
  // must outlive their use.
  Dependencies d;
  d.newIPVS = [ipvsOut]() -> base::Result<std::unique_ptr<ipvs::Interface>> {
    // The raw pointer is taken before ownership moves out and is valid only while the new owner
    // lives. It is set when newIPVS runs, not when FakeDependencies returns.
    auto fake = std::make_unique<FakeIPVS>();
    *ipvsOut = fake.get();
    return std::unique_ptr<ipvs::Interface>(std::move(fake));
  };
  d.openRtnl = [net]() -> base::Result<std::unique_ptr<route::Rtnl>> {
    if (net->openError) return *net->openError;
    return std::unique_ptr<route::Rtnl>(std::make_unique<FakeNetHandle>(net));
  };
  d.reviseDummyRoute = [route](const ipaddr::IP& ip, const std::vector<ipaddr::IP>& eps) -> base::Result<ipaddr::IP> {
    // The hook is copied under the lock and run without it, so it may lock route->m itself. The
    // error is read after the hook, which lets the hook decide this call's answer.
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> lock(route->m);
      route->revisions.emplace_back(ip.String(), ipaddr::IPListString(eps));
      during = route->duringRevise;
    }
    if (during) during();
    std::lock_guard<std::mutex> lock(route->m);
    if (route->reviseError) return *route->reviseError;
    return route->src;
  };
  d.cleanSvcLocaRoute = [route](const ipaddr::IP& ip) -> base::Status {
    std::lock_guard<std::mutex> lock(route->m);
    // Recorded before the error check, so failed cleanings are listed too.
    route->cleans.push_back(ip.String());
    if (route->cleanError) return *route->cleanError;
    return base::Ok();
  };
  d.log = [log](char sev, const char*, int, const std::string& msg) {
    std::lock_guard<std::mutex> lock(log->m);
    log->lines.push_back(std::string(1, sev) + " " + msg);
  };
  return d;
}

// A call context for direct calls (no server, no interceptor).
class NullCtx : public grpc::CallContext {
 public:
  std::string_view FullMethod() const override { return "/v1.IPVSService/Test"; }
  bool Cancelled() const override { return false; }
  // Runs the handler directly, so its status comes back unchanged.
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }
};

}  // namespace service::testing
