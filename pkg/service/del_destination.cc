/*
 * Removes a real server by handing the kernel delete call to changeDestination.
 */
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::DelDestination(const DestinationRequest& req) {
  return changeDestination("del", &ipvs::Interface::DelDestination, req);
}

}  // namespace service
