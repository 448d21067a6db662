// The ttrpc envelope messages (envelope.proto): decoding a request
// body and encoding response bodies. Every answer carries a status; success
// is code 0 with an empty message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "google/protobuf/message_lite.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace ttrpc {

// Decodes a request frame's body. The error text says what is wrong, e.g.
// "Request: field 1 is not valid UTF-8".
base::Result<envelope::Request> DecodeRequest(std::string_view body);

// A Response body with the status and no payload.
std::string EncodeStatusResponse(envelope::Code code, std::string_view message);

// A Response body with status code 0 and the payload.
std::string EncodeOkResponse(std::string payload);

// The same with the payload encoded from answer, sized first and written in
// one piece (no separate copy of the encoded answer).
std::string EncodeOkResponse(const google::protobuf::MessageLite& answer);

}  // namespace ttrpc
