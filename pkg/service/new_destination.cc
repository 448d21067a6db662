/*
 * Adds a real server by passing its kernel call to changeDestination.
 */
#include "pkg/service/ipvs_service.h"

namespace service {

base::Status ipvsService::NewDestination(const DestinationRequest& req) {
  return changeDestination("new", &ipvs::Interface::NewDestination, req);
}

}  // namespace service
