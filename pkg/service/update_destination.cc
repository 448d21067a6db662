#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::CommonResponse> ipvsService::UpdateDestination(Ctx&, const v1::UpdateDestinationRequest& req) {
  return changeDestination("update", &ipvs::Interface::UpdateDestination, req.has_vs() ? &req.vs() : nullptr,
                           req.has_rs() ? &req.rs() : nullptr);
}

}  // namespace service
