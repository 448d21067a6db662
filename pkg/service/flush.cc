#include "pkg/service/ipvs_service.h"

namespace service {

// Only the IPVS table is flushed: addresses bound to the dummy device and
// their local routes stay.
base::Result<v1::CommonResponse> ipvsService::Flush(Ctx&, const v1::FlushRequest&) {
  base::Status flushed;
  {
    base::MutexLock lock(mu);
    flushed = handle->Flush();
  }
  if (!flushed.ok()) return std::move(flushed).error();
  return v1::CommonResponse();
}

}  // namespace service
