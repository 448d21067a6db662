#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::GetServiceResponse> ipvsService::GetService(Ctx&, const v1::GetServiceRequest& req) {
  auto svc = toIPVSService(req.has_vs() ? &req.vs() : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::Result<ipvs::KernelService> got = base::Error("not read");
  {
    base::MutexLock lock(mu);
    got = handle->GetService(*svc);
  }
  if (!got.ok()) return std::move(got).error();

  auto vs = toVirtualServer(&*got);
  if (!vs.ok()) return base::Error::Wrap("convert result to virtual server", std::move(vs).error());
  v1::GetServiceResponse resp;
  *resp.mutable_vs() = std::move(*vs);
  return resp;
}

}  // namespace service
