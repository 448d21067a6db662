// The start-up seams: where balsard's start-up meets the transports and the
// IPVS service built in other folders. Tests replace them through Deps.
#include <memory>
#include <utility>

#include "cmd/balsard/server.h"
#include "pkg/api/v1/service_server.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/service/service.h"

namespace balsard {

base::Result<std::unique_ptr<backend::BackEnd>> NewSerialPortBackend(const std::string& name) {
  return serialport::NewSerialPort(name);
}

// The virtual-service object, served through the control protocol's
// server over it.
base::Result<std::unique_ptr<v1::IPVSServiceServer>> BuildIPVSService(bool enable_multi_nic_svc) {
  auto svc = service::NewIPVSService(enable_multi_nic_svc);
  if (!svc.ok()) return std::move(svc).error();
  return std::unique_ptr<v1::IPVSServiceServer>(std::make_unique<v1::ServiceServer>(std::move(*svc)));
}

base::Status RegisterIPVSService(grpc::Server& server, v1::IPVSServiceServer& svc) {
  v1::RegisterIPVSServiceServer(server, svc);
  return base::Ok();
}

}  // namespace balsard
