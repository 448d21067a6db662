#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::CommonResponse> ipvsService::DelDestination(Ctx&, const v1::DelDestinationRequest& req) {
  return changeDestination("del", &ipvs::Interface::DelDestination, req.has_vs() ? &req.vs() : nullptr,
                           req.has_rs() ? &req.rs() : nullptr);
}

}  // namespace service
