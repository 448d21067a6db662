#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::GetDestinationsResponse> ipvsService::GetDestinations(Ctx&, const v1::GetDestinationsRequest& req) {
  auto svc = toIPVSService(req.has_vs() ? &req.vs() : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  base::Result<std::vector<ipvs::KernelDestination>> listed = base::Error("not read");
  {
    base::MutexLock lock(mu);
    listed = handle->GetDestinations(*svc);
  }
  if (!listed.ok()) return base::Error::Wrap("get ipvs dest list", std::move(listed).error());

  v1::GetDestinationsResponse resp;
  for (const auto& dst : *listed) {
    auto rs = toRealServer(&dst);
    if (!rs.ok()) {
      // Clients match this text word for word, "conver" and the "<nil>" of
      // the missing result included.
      return base::Error("conver result <nil> to real server: " + rs.error().Text());
    }
    *resp.add_rss() = std::move(*rs);
  }
  return resp;
}

}  // namespace service
