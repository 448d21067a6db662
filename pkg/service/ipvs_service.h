// ipvsService: the one implementation of IPVSService (see service.h).
// Internal to the package; one source file per operation.
//
// Lock discipline (mu):
//   NewService, DelService, GetServiceList: held for the whole operation,
//     including the dummy-device binding and the local-route clean-up;
//   GetService, UpdateService, Flush, GetServices, GetDestinations and the
//     three real-server operations: held around the kernel call only;
//   setRouteForMultiNIC: held around its destination listing only, never
//     around the route revision, so a revision never blocks the table;
//   SetMultiNICSupport: held while the gate changes.
// mu is not re-entrant; nothing called under it takes it again.
// Each operation runs from its first step to its answer on the caller's
// thread, so all its IPVS and rtnetlink requests leave from that thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/service/service.h"

namespace service {

// Writes one operation-log line with the caller's file and line.
#define SERVICE_LOG(sev, msg) deps_.log((sev), __FILE__, __LINE__, (msg))

// Outcome of ensureDummyDevice.
struct DummyDevice {
  std::unique_ptr<route::Rtnl> handle;  // null when no rtnetlink handle could be opened
  route::Link link;                          // "dummy0" as looked up; empty name when not found
  base::Status status;
};

// Finds "dummy0", or creates it (kind dummy, txqlen 0, not up, exclusive
// create). A device created here, or one that appeared while it was being
// created, is looked up again so that it is usable at once.
DummyDevice ensureDummyDevice(const Dependencies& deps);

class ipvsService final : public IPVSService {
 public:
  ipvsService(std::unique_ptr<ipvs::Interface> handle, bool multiNICSupportStatus, bool multiNICSupportFeatureGate,
              std::unique_ptr<route::Rtnl> netHandle, route::Link dummyLink, Dependencies deps);

  // Every operation takes mu itself; none may be called with it held.
  base::Status NewService(const ServiceRequest& req) override EXCLUDES(mu);
  base::Result<VirtualServer> GetService(const ServiceRequest& req) override EXCLUDES(mu);
  base::Status UpdateService(const ServiceRequest& req) override EXCLUDES(mu);
  base::Status DelService(const ServiceRequest& req) override EXCLUDES(mu);
  base::Status Flush() override EXCLUDES(mu);
  base::Result<std::vector<VirtualServer>> GetServices() override EXCLUDES(mu);
  base::Status NewDestination(const DestinationRequest& req) override EXCLUDES(mu);
  base::Status UpdateDestination(const DestinationRequest& req) override EXCLUDES(mu);
  base::Status DelDestination(const DestinationRequest& req) override EXCLUDES(mu);
  base::Result<std::vector<RealServer>> GetDestinations(const ServiceRequest& req) override EXCLUDES(mu);
  base::Status GetServiceList(const ItemSink& add) override EXCLUDES(mu);
  bool SetMultiNICSupport(bool enable) override EXCLUDES(mu);

 private:
  using DestinationOp = base::Status (ipvs::Interface::*)(const ipvs::KernelService&, const ipvs::KernelDestination&);

  // The shared body of the three real-server operations; word names the
  // operation in its log line ("new", "update", "del").
  base::Status changeDestination(const char* word, DestinationOp op, const DestinationRequest& req) EXCLUDES(mu);
  // Revises the local route of svc's address from its current real servers
  // when the gate is on. Takes mu only around the listing.
  base::Status setRouteForMultiNIC(const ipvs::KernelService& svc, const ipvs::KernelDestination& dst)
      EXCLUDES(mu);

  // Dummy-device binding of NewService and DelService; mu held.
  bool dummyLinkUsable() const { return netHandle != nullptr && !dummyLink.name.empty(); }
  base::Status bindToDummy(const ipaddr::IP& addr) REQUIRES(mu);
  base::Status unbindFromDummy(const ipaddr::IP& addr) REQUIRES(mu);

  base::Mutex mu;
  const std::unique_ptr<ipvs::Interface> handle PT_GUARDED_BY(mu);
  const bool multiNICSupportStatus;  // fixed at construction
  // Written only under mu (SetMultiNICSupport), read under mu by NewService
  // and DelService, and once without the lock by setRouteForMultiNIC; hence
  // an atomic rather than a GUARDED_BY field.
  std::atomic<bool> multiNICSupportFeatureGate;
  // The rtnetlink handle the dummy device was found or created with; its
  // requests each use a socket of their own, so it needs no lock.
  const std::unique_ptr<route::Rtnl> netHandle;
  // "dummy0" as found at construction; fixed afterwards. Binding needs a name.
  const route::Link dummyLink;
  const Dependencies deps_;
};

}  // namespace service
