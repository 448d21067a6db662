/*
 * Decodes request bodies into envelope::Request and builds serialized Response bodies. Decoding
 * checks the raw bytes against a table of field kinds before protobuf parses them. Encoding goes
 * through a Response object, except for a message answer, which is written straight into the
 * output behind hand-made tags.
 */
#include "ostrel/ttrpc/envelope.h"

#include "ostrel/ttrpc/wire.h"

namespace ttrpc {
namespace {

// Field numbers and kinds must agree with the protobuf messages, since CheckWire judges a body by
// them before the parser sees it.
const MessageShape kKeyValueShape{"KeyValue", {{1, FieldKind::kString}, {2, FieldKind::kString}}};
const MessageShape kRequestShape{"Request",
                               {{1, FieldKind::kString},
                                {2, FieldKind::kString},
                                {3, FieldKind::kBytes},
                                {4, FieldKind::kVarint},
                                {5, FieldKind::kMessage, &kKeyValueShape}}};

// Tags of Response: status (field 1) and payload (field 2), both
// length-delimited.
constexpr char kStatusTag = 0x0a;
constexpr char kPayloadTag = 0x12;

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xac 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

base::Result<envelope::Request> DecodeRequest(std::string_view body) {
  // Runs first because its error text can name the broken field; dispatch sends that text to the
  // client.
  BASE_RETURN_IF_ERROR(CheckWire(body, kRequestShape));
  envelope::Request request;
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return base::Error("Request: malformed message");
  }
  return request;
}

std::string EncodeStatusResponse(envelope::Code code, std::string_view message) {
  envelope::Response response;
  response.mutable_status()->set_code(code);
  response.mutable_status()->set_message(std::string(message));
  return response.SerializeAsString();
}

std::string EncodeOkResponse(std::string payload) {
  envelope::Response response;
  response.mutable_status();  // present, code 0, empty message
  response.set_payload(std::move(payload));
  return response.SerializeAsString();
}

}  // namespace ttrpc

namespace ttrpc {

std::string EncodeOkResponse(const google::protobuf::MessageLite& answer) {
  const size_t size = answer.ByteSizeLong();
  // A status with code 0 and no message is present and empty; an empty
  // payload is left out, as proto3 does.
  std::string out{kStatusTag, 0};
  if (size == 0) return out;
  out.push_back(kPayloadTag);
  AppendVarint(out, size);
  const size_t head = out.size();
  // For a 300-byte answer head is 5 (two status bytes, the tag, two length bytes) and out grows to
  // 305.
  out.resize(head + size);
  // Relies on the sizes cached by ByteSizeLong above, so answer must not change in between.
  answer.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + head));
  return out;
}

}  // namespace ttrpc
