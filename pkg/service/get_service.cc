/*
 * Looks up one virtual service in the kernel table and converts the record once mu is released. A
 * kernel error goes back unwrapped, while conversion errors say which direction failed.
 */
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<VirtualServer> ipvsService::GetService(const ServiceRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::Result<ipvs::KernelService> got = base::Error("not read");
  {
    base::MutexLock lock(mu);
    got = handle->GetService(*svc);
  }
  if (!got.ok()) return std::move(got).error();

  auto vs = toVirtualServer(&*got);
  if (!vs.ok()) return base::Error::Wrap("convert result to virtual server", std::move(vs).error());
  return vs;
}

}  // namespace service
