#include "pkg/service/ipvs_service.h"

namespace service {

// Answers the gate's new value.
bool ipvsService::SetMultiNICSupport(bool enable) {
  // The gate can only be on when the dummy device was ensured at start.
  bool value;
  {
    base::MutexLock lock(mu);
    value = multiNICSupportStatus && enable;
    multiNICSupportFeatureGate.store(value);
  }
  SERVICE_LOG('I', std::string("multi nic svc support status is set to [") + (value ? "true" : "false") + "]");
  return value;
}

}  // namespace service
