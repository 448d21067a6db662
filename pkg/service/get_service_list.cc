#include "pkg/service/address.h"
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

// The whole listing runs under mu, so the answer is one consistent picture
// of the table; any failure ends the call without a partial list.
base::Result<v1::GetServiceListResponse> ipvsService::GetServiceList(Ctx&, const v1::GetServiceListRequest&) {
  base::MutexLock lock(mu);
  auto services = handle->GetServices();
  if (!services.ok()) return base::Error::Wrap("get ipvs svc list", std::move(services).error());

  v1::GetServiceListResponse resp;
  v1::ServiceList* list = resp.mutable_sl();  // present even when the table is empty
  for (const auto& svc : *services) {
    auto dsts = handle->GetDestinations(svc);
    if (!dsts.ok()) return base::Error::Wrap("get ipvs destination", std::move(dsts).error());

    auto vs = toVirtualServer(&svc);
    if (!vs.ok()) {
      return base::Error("convert result " + RenderService(svc) + " to virtual server: " + vs.error().Text());
    }
    v1::ServiceItem item;
    *item.mutable_vs() = std::move(*vs);
    for (const auto& dst : *dsts) {
      auto rs = toRealServer(&dst);
      if (!rs.ok()) {
        return base::Error("convert result " + RenderService(svc) + " to real server: " + rs.error().Text());
      }
      // A real server without an address cannot be named by a client.
      if (!ParseAddress(rs->address())) continue;
      *item.add_rs() = std::move(*rs);
    }
    *list->add_si() = std::move(item);
  }
  return resp;
}

}  // namespace service
