// The production dependencies: the kernel's IPVS table, rtnetlink, the route
// repair of pkg/route and the operation log on standard error.
#include "pkg/log/oplog.h"
#include "pkg/route/route.h"
#include "pkg/service/service.h"

namespace service {

Dependencies LinuxDependencies() {
  Dependencies deps;
  deps.newIPVS = [] { return ipvs::NewLinuxIPVS(); };
  deps.openRtnl = [] { return route::OpenLinuxRtnl(); };
  deps.reviseDummyRoute = [](const ipaddr::IP& dummyIP, const std::vector<ipaddr::IP>& endpoints) {
    return route::ReviseDummyRoute(dummyIP, endpoints);
  };
  deps.cleanSvcLocaRoute = [](const ipaddr::IP& dummyIP) { return route::CleanSvcLocaRoute(dummyIP); };
  deps.log = [](char severity, const char* file, int line, const std::string& message) {
    logging::OpLogf(static_cast<logging::OpSeverity>(severity), file, line, "%s", message.c_str());
  };
  return deps;
}

}  // namespace service
