// GetServiceList of ServiceServer: the message tree, and the same answer
// encoded item by item.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "pkg/api/v1/records.h"
#include "pkg/api/v1/service_server.h"

namespace v1 {
namespace {

// GetServiceListResponse.sl and ServiceList.si are both field 1, of wire
// type 2 (length-delimited).
constexpr uint8_t kField1Bytes = (1 << 3) | 2;
constexpr size_t kMaxVarint32 = 5;

// The most the encoded answer reserves ahead; past it the buffer grows as
// it fills.
constexpr size_t kMaxReserve = 16 << 20;

// Appends a varint of v to out.
void AppendVarint(std::string* out, uint32_t v) {
  uint8_t buf[kMaxVarint32];
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(v, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

// Appends item to out as one ServiceList.si field; false when it is too big
// to encode.
bool AppendItem(std::string* out, const ServiceItem& item) {
  const size_t size = item.ByteSizeLong();
  if (size > INT32_MAX) return false;
  out->push_back(static_cast<char>(kField1Bytes));
  AppendVarint(out, static_cast<uint32_t>(size));
  return item.AppendToString(out);
}

}  // namespace

base::Result<GetServiceListResponse> ServiceServer::GetServiceList(Ctx&, const GetServiceListRequest&) {
  GetServiceListResponse resp;
  ServiceList* list = resp.mutable_sl();  // present even when the table is empty
  BASE_RETURN_IF_ERROR(svc_->GetServiceList([list](service::ServiceItem&& item, size_t) {
    *list->add_si() = ToProto(std::move(item));
    return true;
  }));
  return resp;
}

// The buffer starts with room for the longest head of sl (tag and a 5-byte
// length); once the length is known, the head is written right before the
// items and the unused room removed, within the same buffer.
EncodedResult ServiceServer::GetServiceListEncoded(Ctx&, const GetServiceListRequest&) {
  constexpr size_t kHead = 1 + kMaxVarint32;
  std::string out(kHead, '\0');
  bool encodable = true;
  base::Status listed = svc_->GetServiceList([&](service::ServiceItem&& record, size_t services) {
    const ServiceItem item = ToProto(std::move(record));
    if (out.size() == kHead) {
      // Room for the whole list, sized from the first item: growing by
      // doubling would hold the old and the new buffer at once. Pages
      // reserved but never written cost no memory.
      const size_t estimate = std::min(kMaxReserve, services * (item.ByteSizeLong() + 16) * 5 / 4);
      out.reserve(kHead + estimate);
    }
    encodable = AppendItem(&out, item);
    return encodable;
  });
  if (!listed.ok()) return grpc::Status::FromError(listed.error());
  const size_t list_size = out.size() - kHead;
  if (!encodable || list_size > INT32_MAX) return MarshalError();
  std::string head(1, static_cast<char>(kField1Bytes));
  AppendVarint(&head, static_cast<uint32_t>(list_size));
  out.replace(0, kHead, head);  // shifts the items down in place
  return out;
}

}  // namespace v1
