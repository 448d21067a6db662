#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::CommonResponse> ipvsService::UpdateService(Ctx&, const v1::UpdateServiceRequest& req) {
  auto svc = toIPVSService(req.has_vs() ? &req.vs() : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::Status updated;
  {
    base::MutexLock lock(mu);
    updated = handle->UpdateService(*svc);
  }
  if (!updated.ok()) return std::move(updated).error();
  return v1::CommonResponse();
}

}  // namespace service
