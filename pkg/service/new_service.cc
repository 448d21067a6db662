/*
 * Creates a virtual service in the kernel table and, when the gate is on and dummy0 is known,
 * binds its address to that device. Both steps run under one hold of mu, so no other operation on
 * the table can come between them. The create goes first, so a service the kernel refuses leaves
 * the device untouched.
 */
#include <errno.h>

#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::NewService(const ServiceRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::MutexLock lock(mu);
  auto created = handle->NewService(*svc);
  if (!created.ok()) return std::move(created).error();
  if (multiNICSupportFeatureGate.load() && dummyLinkUsable()) {
    // The kernel service stays even when the binding fails.
    auto bound = bindToDummy(AddressOf(svc->address));
    if (!bound.ok()) return std::move(bound).error();
  }
  return base::Ok();
}

base::Status ipvsService::bindToDummy(const ipaddr::IP& addr) {
  const std::string text = addr.String();
  SERVICE_LOG('I', "try to bind cluster [" + text + "] to dummy");
  auto added = netHandle->AddAddr(dummyLink.index, addr);
  if (added.ok()) {
    SERVICE_LOG('I', "bind cluster [" + text + "] to dummy");
    return base::Ok();
  }
  // A reference into added, which must therefore live until the return below.
  const base::Error& err = added.error();
  if (err.Errno() == EEXIST) {
    // Already on the device (a retried call, or left from an earlier run).
    SERVICE_LOG('I', "bind cluster [" + text + "] to dummy: " + err.Text());
    return base::Ok();
  }
  SERVICE_LOG('E', "failed to bind cluster [" + text + "] to dummy: " + err.Text());
  return base::Error::Wrap("failed to bind cluster [" + text + "] to dummy", err);
}

}  // namespace service
