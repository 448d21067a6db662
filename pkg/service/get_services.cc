/*
 * Lists the virtual services without their real servers, copying the table under mu and converting
 * it after release. One record that cannot be converted fails the call and is rendered into the
 * error; an empty listing gives an empty vector.
 */
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<std::vector<VirtualServer>> ipvsService::GetServices() {
  base::Result<std::vector<ipvs::KernelService>> listed = base::Error("not read");
  {
    base::MutexLock lock(mu);
    listed = handle->GetServices();
  }
  if (!listed.ok()) return base::Error::Wrap("get ipvs svc list", std::move(listed).error());

  std::vector<VirtualServer> vss;
  vss.reserve(listed->size());
  for (const auto& svc : *listed) {
    auto vs = toVirtualServer(&svc);
    if (!vs.ok()) {
      return base::Error("convert result " + RenderService(svc) + " to virtual server: " + vs.error().Text());
    }
    vss.push_back(std::move(*vs));
  }
  return vss;
}

}  // namespace service
