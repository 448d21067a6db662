// The server side of v1.IPVSService: the interface an implementation fills
// in, and Register, which installs the twelve method handlers on a
// grpc::Server.
//
// GetServiceList is answered through GetServiceListEncoded, so that an
// implementation can hand over the answer's bytes without first holding the
// whole message tree of a big table.
//
// Each handler decodes the request (failure: 13 "grpc: error unmarshalling
// request: <err>", no operation runs), passes the call through the server's
// interceptor to the operation, and answers the encoded response with OK, or
// the operation's error as 2 (UNKNOWN) with the error's complete text. An
// answer that cannot be encoded is MarshalError() (13).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/api/v1/api.pb.h"
#include "pkg/grpc/server.h"
#include "pkg/grpc/status.h"

namespace v1 {

inline constexpr std::string_view kServiceName = "v1.IPVSService";

// The text of an answer that could not be encoded.
inline constexpr std::string_view kMarshalError = "grpc: error while marshaling: proto: cannot encode message";

// The status of an answer that could not be encoded: 13 with kMarshalError.
inline grpc::Status MarshalError() { return grpc::Status(grpc::Code::kInternal, std::string(kMarshalError)); }

// An encoded answer, or the status the client gets instead.
using EncodedResult = base::Result<std::string, grpc::Status>;

// The twelve operations. Implementations must be safe to call from several
// threads at once (the server runs each call on a thread of its own) and
// must outlive the server they are registered on.
class IPVSServiceServer {
 public:
  virtual ~IPVSServiceServer() = default;
  using Ctx = grpc::CallContext;

  virtual base::Result<CommonResponse> NewService(Ctx& ctx, const NewServiceRequest& req) = 0;
  virtual base::Result<GetServiceResponse> GetService(Ctx& ctx, const GetServiceRequest& req) = 0;
  virtual base::Result<CommonResponse> UpdateService(Ctx& ctx, const UpdateServiceRequest& req) = 0;
  virtual base::Result<CommonResponse> DelService(Ctx& ctx, const DelServiceRequest& req) = 0;
  virtual base::Result<CommonResponse> Flush(Ctx& ctx, const FlushRequest& req) = 0;
  virtual base::Result<GetServicesResponse> GetServices(Ctx& ctx, const GetServicesRequest& req) = 0;
  virtual base::Result<CommonResponse> NewDestination(Ctx& ctx, const NewDestinationRequest& req) = 0;
  virtual base::Result<CommonResponse> UpdateDestination(Ctx& ctx, const UpdateDestinationRequest& req) = 0;
  virtual base::Result<CommonResponse> DelDestination(Ctx& ctx, const DelDestinationRequest& req) = 0;
  virtual base::Result<GetDestinationsResponse> GetDestinations(Ctx& ctx, const GetDestinationsRequest& req) = 0;
  virtual base::Result<GetServiceListResponse> GetServiceList(Ctx& ctx, const GetServiceListRequest& req) = 0;
  virtual base::Result<SetMultiNICSupportResponse> SetMultiNICSupport(Ctx& ctx,
                                                                      const SetMultiNICSupportRequest& req) = 0;

  // GetServiceList's answer as the bytes of an encoded
  // GetServiceListResponse; this is what the server sends. The default
  // encodes GetServiceList's message; an override must answer the same
  // bytes as GetServiceList. Its error is the status the client gets as it
  // is: an operation's error as grpc::Status::FromError(error), a message
  // that cannot be encoded as MarshalError().
  virtual EncodedResult GetServiceListEncoded(Ctx& ctx, const GetServiceListRequest& req);
};

// Every operation fails with the error "not implemented" (status 2), so
// that a program can serve honestly before the operations exist. Derive from
// it to implement a subset.
class UnimplementedIPVSServiceServer : public IPVSServiceServer {
 public:
  base::Result<CommonResponse> NewService(Ctx& ctx, const NewServiceRequest& req) override;
  base::Result<GetServiceResponse> GetService(Ctx& ctx, const GetServiceRequest& req) override;
  base::Result<CommonResponse> UpdateService(Ctx& ctx, const UpdateServiceRequest& req) override;
  base::Result<CommonResponse> DelService(Ctx& ctx, const DelServiceRequest& req) override;
  base::Result<CommonResponse> Flush(Ctx& ctx, const FlushRequest& req) override;
  base::Result<GetServicesResponse> GetServices(Ctx& ctx, const GetServicesRequest& req) override;
  base::Result<CommonResponse> NewDestination(Ctx& ctx, const NewDestinationRequest& req) override;
  base::Result<CommonResponse> UpdateDestination(Ctx& ctx, const UpdateDestinationRequest& req) override;
  base::Result<CommonResponse> DelDestination(Ctx& ctx, const DelDestinationRequest& req) override;
  base::Result<GetDestinationsResponse> GetDestinations(Ctx& ctx, const GetDestinationsRequest& req) override;
  base::Result<GetServiceListResponse> GetServiceList(Ctx& ctx, const GetServiceListRequest& req) override;
  base::Result<SetMultiNICSupportResponse> SetMultiNICSupport(Ctx& ctx,
                                                              const SetMultiNICSupportRequest& req) override;
};

// Installs the twelve handlers of v1.IPVSService on server, routing to impl.
// Call once, before the server serves its first connection.
void RegisterIPVSServiceServer(grpc::Server& server, IPVSServiceServer& impl);

}  // namespace v1
