// The virtual-service object of balsard: the implementation of
// v1.IPVSService on the kernel's IPVS table, with the multi-NIC handling
// (service addresses on "dummy0", local routes revised after every change
// to a service's real servers).
//
// Start-up: NewIPVSService opens the kernel IPVS handle, ensures the dummy
// device, and returns the one object of the process; Register then installs
// it on the gRPC server. The object lives until the process ends.
//
// Every operation is safe to call from several threads at once: all work on
// the kernel IPVS handle is serialised by the object's lock; route revisions
// run outside it. Errors are returned with their full text; the gRPC layer
// sends them as status 2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/api/v1/api_service.h"
#include "pkg/grpc/server.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/route/rtnl.h"

namespace service {

// The twelve operations of v1.IPVSService plus Register.
class IPVSService : public v1::IPVSServiceServer {
 public:
  // Hands the object to the server as the implementation of
  // v1.IPVSService. Call once, before the server serves; the object must
  // outlive the server.
  virtual void Register(grpc::Server& server) = 0;
};

// One line of the operation log: a severity letter ('I' info, 'E' error),
// the source file and line that wrote it, and the message.
using OpLog = std::function<void(char severity, const char* file, int line, const std::string& message)>;

// What the object needs from below it. NewIPVSService uses the Linux
// implementations; tests pass fakes.
struct Dependencies {
  std::function<base::Result<std::unique_ptr<ipvs::Interface>>()> newIPVS;
  std::function<base::Result<std::unique_ptr<route::Rtnl>>()> newNetHandle;
  std::function<base::Result<ipaddr::IP>(const ipaddr::IP& dummyIP, const std::vector<ipaddr::IP>& endpoints)>
      reviseDummyRoute;
  std::function<base::Status(const ipaddr::IP& dummyIP)> cleanSvcLocaRoute;
  OpLog log;
};

// The kernel's IPVS handle, rtnetlink, the route repair of pkg/route and the
// operation log on standard error.
Dependencies LinuxDependencies();

// Builds the object. enableMultiNIC is the command-line switch
// enable-multi-nic-svc. Fails only when the kernel IPVS handle cannot be
// opened ("new ipvs handle: new ipvs handle"); a failure to ensure the dummy
// device is logged and leaves multi-NIC support unavailable.
base::Result<std::unique_ptr<IPVSService>> NewIPVSService(bool enableMultiNIC);
base::Result<std::unique_ptr<IPVSService>> NewIPVSService(bool enableMultiNIC, Dependencies deps);

// For the program's start-up: NewIPVSService(enableMultiNIC) and Register on
// server. The returned object must outlive server.
base::Result<std::unique_ptr<IPVSService>> StartIPVSService(grpc::Server& server, bool enableMultiNIC);

}  // namespace service
