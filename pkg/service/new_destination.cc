#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::CommonResponse> ipvsService::NewDestination(Ctx&, const v1::NewDestinationRequest& req) {
  return changeDestination("new", &ipvs::Interface::NewDestination, req.has_vs() ? &req.vs() : nullptr,
                           req.has_rs() ? &req.rs() : nullptr);
}

}  // namespace service
