// The shared body of NewDestination, UpdateDestination and DelDestination.
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::CommonResponse> ipvsService::changeDestination(const char* word, DestinationOp op,
                                                                const v1::VirtualServer* vs,
                                                                const v1::RealServer* rs) {
  auto svc = toIPVSService(vs);
  if (!svc.ok()) return base::Error::Wrap("convert to ipvs service", std::move(svc).error());
  auto dst = toIPVSDestination(rs);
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
  auto revised = setRouteForMultiNIC(*svc, *dst);
  if (!revised.ok()) return std::move(revised).error();
  return v1::CommonResponse();
}

}  // namespace service
