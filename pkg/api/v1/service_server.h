// v1.IPVSService served by the virtual-service object (pkg/service): each
// call's request is decoded into the service's records, the operation run,
// and its answer encoded; an operation's error goes back whole, which the
// method table sends as status 2 with the error's text.
//
// GetServiceList is encoded item by item as the service hands the items
// over: only the kernel's list of services, one item and the bytes so far
// are held at a time, never a message tree of the whole table next to its
// encoding. Its bytes are those of the GetServiceListResponse that
// GetServiceList answers.
//
// Thread safety: as the service's; the object adds no state of its own.
#pragma once

#include <memory>

#include "pkg/api/v1/api_service.h"
#include "pkg/service/service.h"

namespace v1 {

class ServiceServer final : public IPVSServiceServer {
 public:
  explicit ServiceServer(std::unique_ptr<service::IPVSService> svc);

  base::Result<CommonResponse> NewService(Ctx& ctx, const NewServiceRequest& req) override;
  base::Result<GetServiceResponse> GetService(Ctx& ctx, const GetServiceRequest& req) override;
  base::Result<CommonResponse> UpdateService(Ctx& ctx, const UpdateServiceRequest& req) override;
  base::Result<CommonResponse> DelService(Ctx& ctx, const DelServiceRequest& req) override;
  base::Result<CommonResponse> Flush(Ctx& ctx, const FlushRequest& req) override;
  base::Result<GetServicesResponse> GetServices(Ctx& ctx, const GetServicesRequest& req) override;
  base::Result<CommonResponse> NewDestination(Ctx& ctx, const NewDestinationRequest& req) override;
  base::Result<CommonResponse> UpdateDestination(Ctx& ctx, const UpdateDestinationRequest& req) override;
  base::Result<CommonResponse> DelDestination(Ctx& ctx, const DelDestinationRequest& req) override;
  base::Result<GetDestinationsResponse> GetDestinations(Ctx& ctx, const GetDestinationsRequest& req) override;
  base::Result<GetServiceListResponse> GetServiceList(Ctx& ctx, const GetServiceListRequest& req) override;
  // The same answer as GetServiceList, byte for byte, built item by item.
  EncodedResult GetServiceListEncoded(Ctx& ctx, const GetServiceListRequest& req) override;
  base::Result<SetMultiNICSupportResponse> SetMultiNICSupport(Ctx& ctx,
                                                              const SetMultiNICSupportRequest& req) override;

 private:
  const std::unique_ptr<service::IPVSService> svc_;
};

}  // namespace v1
