/*
 * Lists the real servers of one virtual service. The request is converted first, the kernel table
 * is read under mu, and the records are converted after the lock is released. One record that
 * cannot be converted fails the whole call, so a caller never gets a partial list.
 */
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<std::vector<RealServer>> ipvsService::GetDestinations(const ServiceRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());

  // Declared outside the locked block so that it outlives the lock; the placeholder error is
  // overwritten before it is read.
  base::Result<std::vector<ipvs::KernelDestination>> listed = base::Error("not read");
  {
    base::MutexLock lock(mu);
    listed = handle->GetDestinations(*svc);
  }
  if (!listed.ok()) return base::Error::Wrap("get ipvs dest list", std::move(listed).error());

  std::vector<RealServer> rss;
  rss.reserve(listed->size());
  for (const auto& dst : *listed) {
    auto rs = toRealServer(&dst);
    if (!rs.ok()) {
      // Clients match this text word for word, "conver" and the "<nil>" of
      // the missing result included.
      return base::Error("conver result <nil> to real server: " + rs.error().Text());
    }
    rss.push_back(std::move(*rs));
  }
  return rss;
}

}  // namespace service
