// The start-up seams whose real implementations live in other folders. Each
// answers an honest error, or the honest "not implemented" service, until its
// folder provides the real thing; the function names are the hand-over points.
#include "cmd/balsard/server.h"
#include "pkg/backend/serialport/serialport.h"

namespace balsard {

base::Result<std::unique_ptr<backend::BackEnd>> NewSerialPortBackend(const std::string& name) {
  return serialport::NewSerialPort(name);
}

base::Result<std::unique_ptr<v1::IPVSServiceServer>> BuildIPVSService(bool enable_multi_nic_svc) {
  (void)enable_multi_nic_svc;
  // Every call answers status 2 "not implemented" until the IPVS service
  // exists; the server, transport and timing around it are real.
  return std::unique_ptr<v1::IPVSServiceServer>(new v1::UnimplementedIPVSServiceServer());
}

base::Status RegisterIPVSService(grpc::Server& server, v1::IPVSServiceServer& service) {
  v1::RegisterIPVSServiceServer(server, service);
  return base::Ok();
}

}  // namespace balsard
