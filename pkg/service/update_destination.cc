/*
 * Runs changeDestination with the IPVS interface's UpdateDestination and the label "update".
 */
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::UpdateDestination(const DestinationRequest& req) {
  return changeDestination("update", &ipvs::Interface::UpdateDestination, req);
}

}  // namespace service
