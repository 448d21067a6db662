/*
 * Converts the request's service, passed as null when absent, before taking mu, so a failed
 * conversion returns without locking or reaching handle.
 */
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::UpdateService(const ServiceRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::Status updated;
  {
    base::MutexLock lock(mu);
    updated = handle->UpdateService(*svc);
  }
  return updated;
}

}  // namespace service
