// The dummy device and the route revision of multi-NIC support.
#include <errno.h>

#include <utility>
#include <vector>

#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {
namespace {

constexpr const char* kDummyName = "dummy0";

}  // namespace

DummyDevice ensureDummyDevice(const Dependencies& deps) {
  DummyDevice out;
  auto handle = deps.openRtnl();
  if (!handle.ok()) {
    out.status = base::Error::Wrap("failed to new netlink handle", std::move(handle).error());
    return out;
  }
  out.handle = std::move(*handle);

  auto link = out.handle->LinkByName(kDummyName);
  if (link.ok()) {
    out.link = std::move(*link);
    return out;
  }

  out.status = out.handle->AddDummyLink(kDummyName);
  // Look the device up again after a create, so that service addresses can
  // be bound without a restart; also when the create met "file exists"
  // because the device appeared meanwhile (loading the dummy module creates
  // dummy0 by itself), in which case the device is there and usable.
  bool appeared = !out.status.ok() && out.status.error().Errno() == EEXIST;
  if (out.status.ok() || appeared) {
    auto again = out.handle->LinkByName(kDummyName);
    if (again.ok()) {
      out.link = std::move(*again);
      out.status = base::Ok();
    }
  }
  return out;
}

base::Status ipvsService::setRouteForMultiNIC(const ipvs::KernelService& svc, const ipvs::KernelDestination&) {
  if (!multiNICSupportFeatureGate.load()) return base::Ok();

  const std::string svcText = AddressText(svc.address);
  std::vector<ipvs::KernelDestination> dsts;
  {
    base::MutexLock lock(mu);
    auto listed = handle->GetDestinations(svc);
    if (!listed.ok()) {
      base::Error err = base::Error::Wrap(
          "failed to get destinations to revise route for multi nic svc crossing, svc: [" + svcText + "]",
          std::move(listed).error());
      SERVICE_LOG('E', err.Text());
      return err;
    }
    dsts = std::move(*listed);
  }

  std::vector<ipaddr::IP> eps;
  eps.reserve(dsts.size());
  for (const auto& d : dsts) eps.push_back(AddressOf(d.address));
  const std::string epsText = ipaddr::IPListString(eps);

  auto src = deps_.reviseDummyRoute(AddressOf(svc.address), eps);
  if (!src.ok()) {
    base::Error err = base::Error::Wrap(
        "failed to revise route for multi nic svc crossing, svc:[" + svcText + "], eps:[" + epsText + "]",
        std::move(src).error());
    SERVICE_LOG('E', err.Text());
    return err;
  }
  SERVICE_LOG('I', "do dummy revise route successfully, src: [" + src->String() + "], ep: [" + epsText + "]");
  return base::Ok();
}

}  // namespace service
