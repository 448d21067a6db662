#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::GetServicesResponse> ipvsService::GetServices(Ctx&, const v1::GetServicesRequest&) {
  base::Result<std::vector<ipvs::KernelService>> listed = base::Error("not read");
  {
    base::MutexLock lock(mu);
    listed = handle->GetServices();
  }
  if (!listed.ok()) return base::Error::Wrap("get ipvs svc list", std::move(listed).error());

  v1::GetServicesResponse resp;
  for (const auto& svc : *listed) {
    auto vs = toVirtualServer(&svc);
    if (!vs.ok()) {
      return base::Error("convert result " + RenderService(svc) + " to virtual server: " + vs.error().Text());
    }
    *resp.add_vss() = std::move(*vs);
  }
  return resp;
}

}  // namespace service
