// The shared body of NewDestination, UpdateDestination and DelDestination.
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

// Both records are converted before the kernel is asked, the virtual server
// first, so a request with two bad records fails on the virtual server.
base::Status ipvsService::changeDestination(const char* word, DestinationOp op, const DestinationRequest& req) {
  auto svc = toIPVSService(req.vs ? &*req.vs : nullptr);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());
  auto dst = toIPVSDestination(req.rs ? &*req.rs : nullptr);
  if (!dst.ok()) return base::Error::Wrap("convert to ipvs dest", std::move(dst).error());

  base::Status changed;
  {
    base::MutexLock lock(mu);
    changed = ((*handle).*op)(*svc, *dst);
  }
  if (!changed.ok()) return std::move(changed).error();

  SERVICE_LOG('I', std::string("dummy route revise for ") + word + " ep: [" + AddressText(dst->address) +
                       "], svc: [" + AddressText(svc->address) + "]");
  // mu is released: the revision lists the real servers under the lock
  // itself and writes routes without it. The kernel change above stays
  // even when the revision fails.
  return setRouteForMultiNIC(*svc, *dst);
}

}  // namespace service
