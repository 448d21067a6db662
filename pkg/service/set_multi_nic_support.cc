#include "pkg/service/ipvs_service.h"

namespace service {

base::Result<v1::SetMultiNICSupportResponse> ipvsService::SetMultiNICSupport(
    Ctx&, const v1::SetMultiNICSupportRequest& req) {
  // The gate can only be on when the dummy device was ensured at start.
  bool value;
  {
    base::MutexLock lock(mu);
    value = multiNICSupportStatus && req.enable();
    multiNICSupportFeatureGate.store(value);
  }
  SERVICE_LOG('I', std::string("multi nic svc support status is set to [") + (value ? "true" : "false") + "]");
  v1::SetMultiNICSupportResponse resp;
  resp.set_result(value);
  return resp;
}

}  // namespace service
