#include "pkg/service/ipvs_service.h"

namespace service {

// Only the IPVS table is flushed: addresses bound to the dummy device and
// their local routes stay.
base::Status ipvsService::Flush() {
  base::Status flushed;
  {
    base::MutexLock lock(mu);
    flushed = handle->Flush();
  }
  return flushed;
}

}  // namespace service
