// Construction of the virtual-service object.
#include "pkg/service/ipvs_service.h"

#include <utility>

namespace service {

// In the initialiser list the name inside the parentheses is the parameter, not the member it
// shadows.
ipvsService::ipvsService(std::unique_ptr<ipvs::Interface> handle, bool multiNICSupportStatus,
                         bool multiNICSupportFeatureGate, std::unique_ptr<route::Rtnl> netHandle,
                         route::Link dummyLink, Dependencies deps)
    : handle(std::move(handle)),
      multiNICSupportStatus(multiNICSupportStatus),
      multiNICSupportFeatureGate(multiNICSupportFeatureGate),
      netHandle(std::move(netHandle)),
      dummyLink(std::move(dummyLink)),
      deps_(std::move(deps)) {}

// The IPVS handle is opened before the device is looked at, so its failure ends construction with
// rtnetlink untouched. deps is still needed by both steps and is moved into the object only at the
// end.
base::Result<std::unique_ptr<IPVSService>> NewIPVSService(bool enableMultiNIC, Dependencies deps) {
  auto handle = deps.newIPVS();
  if (!handle.ok()) return base::Error::Wrap("new ipvs handle", std::move(handle).error());

  // The dummy device is ensured whatever the switch says; a failure only
  // leaves multi-NIC support unavailable, it never stops the start.
  DummyDevice dummy = ensureDummyDevice(deps);
  if (!dummy.status.ok()) {
    deps.log('E', __FILE__, __LINE__, "failed to ensure dummy device: " + dummy.status.error().Text());
  } else {
    deps.log('I', __FILE__, __LINE__, "ensure dummy device successfully");
  }
  // status stays fixed for the object's life, while enableMultiNIC only gives the gate its first
  // value. With the switch on and no dummy0, the gate is on and status false: routes are revised,
  // but no address is bound.
  bool status = dummy.status.ok();
  return std::unique_ptr<IPVSService>(new ipvsService(std::move(*handle), status, enableMultiNIC,
                                                      std::move(dummy.handle), std::move(dummy.link),
                                                      std::move(deps)));
}

base::Result<std::unique_ptr<IPVSService>> NewIPVSService(bool enableMultiNIC) {
  return NewIPVSService(enableMultiNIC, LinuxDependencies());
}

}  // namespace service
