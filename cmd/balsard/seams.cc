// The start-up seams: where balsard's start-up meets the transports and the
// IPVS service built in other folders. Tests replace them through Deps.
#include "cmd/balsard/server.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/service/service.h"

namespace balsard {

base::Result<std::unique_ptr<backend::BackEnd>> NewSerialPortBackend(const std::string& name) {
  return serialport::NewSerialPort(name);
}

base::Result<std::unique_ptr<v1::IPVSServiceServer>> BuildIPVSService(bool enable_multi_nic_svc) {
  auto svc = service::NewIPVSService(enable_multi_nic_svc);
  if (!svc.ok()) return std::move(svc).error();
  return std::unique_ptr<v1::IPVSServiceServer>(std::move(*svc));
}

base::Status RegisterIPVSService(grpc::Server& server, v1::IPVSServiceServer& svc) {
  // The service object registers itself; anything else (tests' stand-ins)
  // goes through the generated table directly.
  if (auto* ipvs = dynamic_cast<service::IPVSService*>(&svc)) {
    ipvs->Register(server);
  } else {
    v1::RegisterIPVSServiceServer(server, svc);
  }
  return base::Ok();
}

}  // namespace balsard
