#include <utility>

#include "pkg/ipaddr/ip.h"
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

// The whole listing runs under mu, so the answer is one consistent picture
// of the table; any failure ends the call without a partial list. Each item
// is handed to `add` as soon as it is complete, and the kernel records of a
// service are released once it is, so the caller chooses what is held.
base::Status ipvsService::GetServiceList(const ItemSink& add) {
  base::MutexLock lock(mu);
  auto services = handle->GetServices();
  if (!services.ok()) return base::Error::Wrap("get ipvs svc list", std::move(services).error());

  for (auto& svc : *services) {
    auto dsts = handle->GetDestinations(svc);
    if (!dsts.ok()) return base::Error::Wrap("get ipvs destination", std::move(dsts).error());

    auto vs = toVirtualServer(&svc);
    if (!vs.ok()) {
      return base::Error("convert result " + RenderService(svc) + " to virtual server: " + vs.error().Text());
    }
    ServiceItem item;
    item.vs = std::move(*vs);
    item.rs.reserve(dsts->size());
    for (const auto& dst : *dsts) {
      auto rs = toRealServer(&dst);
      if (!rs.ok()) {
        return base::Error("convert result " + RenderService(svc) + " to real server: " + rs.error().Text());
      }
      // A real server without an address cannot be named by a client.
      if (!ipaddr::IP::Parse(rs->address)) continue;
      item.rs.push_back(std::move(*rs));
    }
    if (!add(std::move(item), services->size())) return base::Ok();
    svc = ipvs::KernelService();  // its heap parts are not needed any more
  }
  return base::Ok();
}

}  // namespace service
