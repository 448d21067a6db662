/*
 * Answers the protocol's calls by passing them to svc_. A handler that needs input builds a
 * service request from the message, and the service judges any record left empty in it. Calls that
 * only change state end in Common, while the reading calls check the result first and then move
 * its records into the response with ToProto.
 */
#include "pkg/api/v1/service_server.h"

#include <utility>

#include "pkg/api/v1/records.h"

namespace v1 {
namespace {

// Success has no content of its own, so an OK status becomes an empty CommonResponse and an error
// is passed on unchanged.
base::Result<CommonResponse> Common(base::Status st) {
  if (!st.ok()) return std::move(st).error();
  return CommonResponse();
}

}  // namespace

// Takes ownership of svc, which must not be null: the handlers call through it without a check.
ServiceServer::ServiceServer(std::unique_ptr<service::IPVSService> svc) : svc_(std::move(svc)) {}

base::Result<CommonResponse> ServiceServer::NewService(Ctx&, const NewServiceRequest& req) {
  return Common(svc_->NewService(ServiceRequestOf(req)));
}

base::Result<GetServiceResponse> ServiceServer::GetService(Ctx&, const GetServiceRequest& req) {
  auto vs = svc_->GetService(ServiceRequestOf(req));
  // The error must leave before *vs is read, since the result holds a record only when it is ok.
  if (!vs.ok()) return std::move(vs).error();
  GetServiceResponse resp;
  *resp.mutable_vs() = ToProto(std::move(*vs));
  return resp;
}

base::Result<CommonResponse> ServiceServer::UpdateService(Ctx&, const UpdateServiceRequest& req) {
  return Common(svc_->UpdateService(ServiceRequestOf(req)));
}

base::Result<CommonResponse> ServiceServer::DelService(Ctx&, const DelServiceRequest& req) {
  return Common(svc_->DelService(ServiceRequestOf(req)));
}

base::Result<CommonResponse> ServiceServer::Flush(Ctx&, const FlushRequest&) { return Common(svc_->Flush()); }

base::Result<GetServicesResponse> ServiceServer::GetServices(Ctx&, const GetServicesRequest&) {
  auto vss = svc_->GetServices();
  if (!vss.ok()) return std::move(vss).error();
  GetServicesResponse resp;
  // No services is still a success, with an empty vss. Otherwise the answer keeps the order in
  // which the service returned them.
  resp.mutable_vss()->Reserve(static_cast<int>(vss->size()));
  for (auto& vs : *vss) *resp.add_vss() = ToProto(std::move(vs));
  return resp;
}

base::Result<CommonResponse> ServiceServer::NewDestination(Ctx&, const NewDestinationRequest& req) {
  return Common(svc_->NewDestination(DestinationRequestOf(req)));
}

base::Result<CommonResponse> ServiceServer::UpdateDestination(Ctx&, const UpdateDestinationRequest& req) {
  return Common(svc_->UpdateDestination(DestinationRequestOf(req)));
}

base::Result<CommonResponse> ServiceServer::DelDestination(Ctx&, const DelDestinationRequest& req) {
  return Common(svc_->DelDestination(DestinationRequestOf(req)));
}

base::Result<GetDestinationsResponse> ServiceServer::GetDestinations(Ctx&, const GetDestinationsRequest& req) {
  // Only the request's vs is needed here: it names the service whose real servers are listed.
  auto rss = svc_->GetDestinations(ServiceRequestOf(req));
  if (!rss.ok()) return std::move(rss).error();
  GetDestinationsResponse resp;
  resp.mutable_rss()->Reserve(static_cast<int>(rss->size()));
  for (auto& rs : *rss) *resp.add_rss() = ToProto(std::move(rs));
  return resp;
}

base::Result<SetMultiNICSupportResponse> ServiceServer::SetMultiNICSupport(Ctx&,
                                                                           const SetMultiNICSupportRequest& req) {
  SetMultiNICSupportResponse resp;
  // The outcome travels inside the response, so this handler never returns an error itself;
  // callers have to look at result.
  resp.set_result(svc_->SetMultiNICSupport(req.enable()));
  return resp;
}

}  // namespace v1
