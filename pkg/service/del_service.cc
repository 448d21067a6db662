/*
 * Deletes a virtual server from the kernel table and then, when the multi-NIC gate is on and the
 * dummy link is usable, undoes its address binding and local routes. The order is conversion,
 * kernel delete, address removal, route cleaning, and a returned error does not restore the steps
 * already done.
 */
#include <errno.h>

#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::DelService(const ServiceRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  // Taken after the conversion, so a bad request fails without waiting, and held through the
  // unbinding, which uses netHandle and dummyLink as well as the kernel handle.
  base::MutexLock lock(mu);
  auto deleted = handle->DelService(*svc);
  if (!deleted.ok()) return std::move(deleted).error();
  // With the gate off, the short circuit skips dummyLinkUsable altogether.
  if (multiNICSupportFeatureGate.load() && dummyLinkUsable()) {
    auto unbound = unbindFromDummy(AddressOf(svc->address));
    if (!unbound.ok()) return std::move(unbound).error();
  }
  return base::Ok();
}

// Takes the address off the dummy device, then deletes its local routes;
// stops at the first failure (the service is already gone by then).
base::Status ipvsService::unbindFromDummy(const ipaddr::IP& addr) {
  const std::string text = addr.String();
  SERVICE_LOG('I', "try to unbind cluster [" + text + "] to dummy");
  auto removed = netHandle->DelAddr(dummyLink.index, addr);
  if (removed.ok()) {
    SERVICE_LOG('I', "unbind cluster [" + text + "] to dummy");
  } else if (removed.error().Errno() == ENXIO) {
    SERVICE_LOG('I', "unbind cluster [" + text + "] to dummy: " + removed.error().Text());
  } else {
    const base::Error& err = removed.error();
    SERVICE_LOG('E', "failed to unbind cluster [" + text + "] to dummy: " + err.Text());
    return base::Error::Wrap("failed to unbind cluster [" + text + "] to dummy", err);
  }

  auto cleaned = deps_.cleanSvcLocaRoute(addr);
  if (!cleaned.ok()) {
    const base::Error& err = cleaned.error();
    SERVICE_LOG('E', "failed to clean svc [" + text + "] local route rule: " + err.Text());
    return base::Error::Wrap("failed to clean svc [" + text + "] local route rule", err);
  }
  SERVICE_LOG('I', "clean svc [" + text + "] local route successfully");
  return base::Ok();
}

}  // namespace service
