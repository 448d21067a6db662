// The virtual-service object of balsard: the twelve operations of the
// control protocol on the kernel's IPVS table, with the multi-NIC handling
// (service addresses on "dummy0", local routes revised after every change
// to a service's real servers). It speaks in its own records (records.h);
// the control protocol's server in pkg/api/v1 decodes requests into them,
// encodes the answers and maps errors to statuses.
//
// Start-up: NewIPVSService opens the kernel IPVS handle, ensures the dummy
// device, and returns the one object of the process, which then lives until
// the process ends.
//
// Every operation is safe to call from several threads at once: all work on
// the kernel IPVS handle is serialised by the object's lock; route revisions
// run outside it. Errors are returned with their full text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/route/rtnl.h"
#include "pkg/service/records.h"

namespace service {

// The twelve operations. A request whose record is empty, or names an
// address that does not parse, fails before the kernel is asked ("convert
// to ipvs service: ...", "convert to ipvs dest: ..."); a kernel refusal is
// returned as the kernel's error.
class IPVSService {
 public:
  virtual ~IPVSService() = default;

  // Receives GetServiceList's items one at a time, in the kernel's order,
  // with the number of services listed; answering false ends the listing
  // early, which is then no failure.
  using ItemSink = std::function<bool(ServiceItem&& item, size_t services)>;

  virtual base::Status NewService(const ServiceRequest& req) = 0;
  virtual base::Result<VirtualServer> GetService(const ServiceRequest& req) = 0;
  virtual base::Status UpdateService(const ServiceRequest& req) = 0;
  virtual base::Status DelService(const ServiceRequest& req) = 0;
  virtual base::Status Flush() = 0;
  virtual base::Result<std::vector<VirtualServer>> GetServices() = 0;
  virtual base::Status NewDestination(const DestinationRequest& req) = 0;
  virtual base::Status UpdateDestination(const DestinationRequest& req) = 0;
  virtual base::Status DelDestination(const DestinationRequest& req) = 0;
  virtual base::Result<std::vector<RealServer>> GetDestinations(const ServiceRequest& req) = 0;
  // The whole table as one consistent picture: every service with its real
  // servers (a real server without an address is left out), each item
  // handed to add as soon as it is complete, so that the caller chooses
  // what is held. Any kernel or conversion failure ends the listing with
  // that error, and the items already handed over make no answer.
  virtual base::Status GetServiceList(const ItemSink& add) = 0;
  // Turns the multi-NIC gate on (only when the dummy device was ensured at
  // start) or off; answers the gate's new value.
  virtual bool SetMultiNICSupport(bool enable) = 0;
};

// One line of the operation log: a severity letter ('I' info, 'E' error),
// the source file and line that wrote it, and the message.
using OpLog = std::function<void(char severity, const char* file, int line, const std::string& message)>;

// What the object needs from below it. NewIPVSService uses the Linux
// implementations; tests pass fakes.
struct Dependencies {
  std::function<base::Result<std::unique_ptr<ipvs::Interface>>()> newIPVS;
  std::function<base::Result<std::unique_ptr<route::Rtnl>>()> openRtnl;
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

}  // namespace service
