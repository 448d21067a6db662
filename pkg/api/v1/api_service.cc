/*
 * Connects the IPVS service's operations to a grpc::Server. Registration stores one handler per
 * method path, and each handler holds a reference to the implementation. On a call the handler
 * parses the request, runs the operation inside ctx.Intercept, and writes the encoded answer to
 * response or returns an error status. GetServiceList takes a path of its own, in which the
 * implementation supplies the encoded bytes. The Unimplemented class gives each operation a
 * failing default that an implementation can override.
 */
#include "pkg/api/v1/api_service.h"

#include <string>
#include <utility>

#include <google/protobuf/stubs/logging.h>

namespace v1 {
namespace {

using Ctx = grpc::CallContext;

// Empty bytes parse successfully into a request whose fields are all unset, so an operation must
// check for the submessages it needs.
bool Parse(google::protobuf::MessageLite& req, std::string_view bytes) {
  // A client's bad bytes (e.g. invalid UTF-8 in a string field) make the
  // protobuf library log to stderr, where the operation log goes; the
  // client gets the status instead.
  google::protobuf::LogSilencer quiet;
  return req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

grpc::Status BadRequest() {
  return grpc::Status(grpc::Code::kInternal,
                      "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
}

// The handler shared by the methods; Req and Resp are the method's message
// types and op calls the implementation's operation.
template <typename Req, typename Resp, typename Op>
grpc::MethodHandler MakeHandler(IPVSServiceServer& impl, Op op) {
  return [&impl, op](Ctx& ctx, std::string_view bytes, std::string* response) -> grpc::Status {
    Req req;
    // Parsing comes before Intercept, so the interceptor does not see a call whose request cannot
    // be decoded.
    if (!Parse(req, bytes)) return BadRequest();
    // The inner function borrows req, ctx and response by reference, so it has to run before the
    // handler returns.
    return ctx.Intercept([&]() -> grpc::Status {
      // The call through the member pointer is virtual: &S::Flush reaches the override in the
      // class of impl.
      base::Result<Resp> result = (impl.*op)(ctx, req);
      if (!result.ok()) return grpc::Status::FromError(result.error());
      if (!result->SerializeToString(response)) return MarshalError();
      return grpc::Status::Ok();
    });
  };
}

// GetServiceList's handler: the same steps, with the answer's bytes made by
// the implementation and moved into place, never copied.
grpc::MethodHandler ListHandler(IPVSServiceServer& impl) {
  return [&impl](Ctx& ctx, std::string_view bytes, std::string* response) -> grpc::Status {
    GetServiceListRequest req;
    if (!Parse(req, bytes)) return BadRequest();
    return ctx.Intercept([&]() -> grpc::Status {
      EncodedResult result = impl.GetServiceListEncoded(ctx, req);
      // The error is already a grpc::Status and is returned as it is. Passing it through
      // FromError, as MakeHandler does with a base::Error, would lose the difference between an
      // operation's failure and an encoding failure.
      if (!result.ok()) return std::move(result).error();
      *response = std::move(*result);
      return grpc::Status::Ok();
    });
  };
}

// Builds the full method name under which the server looks up a call, for example
// "/v1.IPVSService/Flush".
std::string Path(std::string_view method) {
  std::string p = "/";
  p += kServiceName;
  p += "/";
  p += method;
  return p;
}

base::Error NotImplemented() { return base::Error("not implemented"); }

}  // namespace

// The names given to Path are part of the protocol: a client calls by this exact text, so renaming
// a C++ method must not change them. The two template arguments have to match the operation's
// request and result types, or the member call in MakeHandler does not compile.
void RegisterIPVSServiceServer(grpc::Server& server, IPVSServiceServer& impl) {
  using S = IPVSServiceServer;
  server.RegisterMethod(Path("NewService"), MakeHandler<NewServiceRequest, CommonResponse>(impl, &S::NewService));
  server.RegisterMethod(Path("GetService"),
                        MakeHandler<GetServiceRequest, GetServiceResponse>(impl, &S::GetService));
  server.RegisterMethod(Path("UpdateService"),
                        MakeHandler<UpdateServiceRequest, CommonResponse>(impl, &S::UpdateService));
  server.RegisterMethod(Path("DelService"), MakeHandler<DelServiceRequest, CommonResponse>(impl, &S::DelService));
  server.RegisterMethod(Path("Flush"), MakeHandler<FlushRequest, CommonResponse>(impl, &S::Flush));
  server.RegisterMethod(Path("GetServices"),
                        MakeHandler<GetServicesRequest, GetServicesResponse>(impl, &S::GetServices));
  server.RegisterMethod(Path("NewDestination"),
                        MakeHandler<NewDestinationRequest, CommonResponse>(impl, &S::NewDestination));
  server.RegisterMethod(Path("UpdateDestination"),
                        MakeHandler<UpdateDestinationRequest, CommonResponse>(impl, &S::UpdateDestination));
  server.RegisterMethod(Path("DelDestination"),
                        MakeHandler<DelDestinationRequest, CommonResponse>(impl, &S::DelDestination));
  server.RegisterMethod(Path("GetDestinations"),
                        MakeHandler<GetDestinationsRequest, GetDestinationsResponse>(impl, &S::GetDestinations));
  // Uses ListHandler so that an override of GetServiceListEncoded takes effect. MakeHandler would
  // call GetServiceList and encode the message itself.
  server.RegisterMethod(Path("GetServiceList"), ListHandler(impl));
  server.RegisterMethod(Path("SetMultiNICSupport"),
                        MakeHandler<SetMultiNICSupportRequest, SetMultiNICSupportResponse>(
                            impl, &S::SetMultiNICSupport));
}

// GetServiceList is called virtually, so an implementation that overrides only that one is still
// served correctly. The whole message and its encoding are in memory together here, which an
// override can avoid.
EncodedResult IPVSServiceServer::GetServiceListEncoded(Ctx& ctx, const GetServiceListRequest& req) {
  base::Result<GetServiceListResponse> resp = GetServiceList(ctx, req);
  if (!resp.ok()) return grpc::Status::FromError(resp.error());
  std::string out;
  if (!resp->SerializeToString(&out)) return MarshalError();
  return out;
}

// This and the operations below ignore the context and the request, so even an empty request gets
// "not implemented" and not a complaint about its contents.
base::Result<CommonResponse> UnimplementedIPVSServiceServer::NewService(Ctx&, const NewServiceRequest&) {
  return NotImplemented();
}
base::Result<GetServiceResponse> UnimplementedIPVSServiceServer::GetService(Ctx&, const GetServiceRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::UpdateService(Ctx&, const UpdateServiceRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::DelService(Ctx&, const DelServiceRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::Flush(Ctx&, const FlushRequest&) {
  return NotImplemented();
}
base::Result<GetServicesResponse> UnimplementedIPVSServiceServer::GetServices(Ctx&, const GetServicesRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::NewDestination(Ctx&, const NewDestinationRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::UpdateDestination(Ctx&,
                                                                               const UpdateDestinationRequest&) {
  return NotImplemented();
}
base::Result<CommonResponse> UnimplementedIPVSServiceServer::DelDestination(Ctx&, const DelDestinationRequest&) {
  return NotImplemented();
}
base::Result<GetDestinationsResponse> UnimplementedIPVSServiceServer::GetDestinations(
    Ctx&, const GetDestinationsRequest&) {
  return NotImplemented();
}
// The inherited GetServiceListEncoded calls this and turns the error into a status, so the list
// method fails like the others without an override of its own.
base::Result<GetServiceListResponse> UnimplementedIPVSServiceServer::GetServiceList(Ctx&,
                                                                                   const GetServiceListRequest&) {
  return NotImplemented();
}
base::Result<SetMultiNICSupportResponse> UnimplementedIPVSServiceServer::SetMultiNICSupport(
    Ctx&, const SetMultiNICSupportRequest&) {
  return NotImplemented();
}

}  // namespace v1
