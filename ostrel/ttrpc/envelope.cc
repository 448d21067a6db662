#include "ostrel/ttrpc/envelope.h"

#include "ostrel/ttrpc/wire.h"

namespace ttrpc {
namespace {

const MessageShape kKeyValueShape{"KeyValue", {{1, FieldKind::kString}, {2, FieldKind::kString}}};
const MessageShape kRequestShape{"Request",
                               {{1, FieldKind::kString},
                                {2, FieldKind::kString},
                                {3, FieldKind::kBytes},
                                {4, FieldKind::kVarint},
                                {5, FieldKind::kMessage, &kKeyValueShape}}};

}  // namespace

base::Result<grpc::Request> DecodeRequest(std::string_view body) {
  BASE_RETURN_IF_ERROR(CheckWire(body, kRequestShape));
  grpc::Request request;
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return base::Error("Request: malformed message");
  }
  return request;
}

std::string EncodeStatusResponse(grpc::Code code, std::string_view message) {
  grpc::Response response;
  response.mutable_status()->set_code(code);
  response.mutable_status()->set_message(std::string(message));
  return response.SerializeAsString();
}

std::string EncodeOkResponse(std::string payload) {
  grpc::Response response;
  response.mutable_status();  // present, code 0, empty message
  response.set_payload(std::move(payload));
  return response.SerializeAsString();
}

}  // namespace ttrpc
