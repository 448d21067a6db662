#include <algorithm>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "pkg/ipaddr/ip.h"
#include "pkg/service/convert.h"
#include "pkg/service/ipvs_service.h"

namespace service {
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
bool AppendItem(std::string* out, const v1::ServiceItem& item) {
  const size_t size = item.ByteSizeLong();
  if (size > INT32_MAX) return false;
  out->push_back(static_cast<char>(kField1Bytes));
  AppendVarint(out, static_cast<uint32_t>(size));
  return item.AppendToString(out);
}

}  // namespace

// The whole listing runs under mu, so the answer is one consistent picture
// of the table; any failure ends the call without a partial list. Each item
// is handed to `add` as soon as it is complete, and the kernel records of a
// service are released once it is, so the caller chooses what is held.
base::Status ipvsService::listServiceItems(const std::function<bool(v1::ServiceItem&&, size_t)>& add) {
  base::MutexLock lock(mu);
  auto services = handle->GetServices();
  if (!services.ok()) return base::Error::Wrap("get ipvs svc list", std::move(services).error());

  for (auto& svc : *services) {
    auto dsts = handle->GetDestinations(svc);
    if (!dsts.ok()) return base::Error::Wrap("get ipvs destination", std::move(dsts).error());

    auto vs = toVirtualServer(&svc);
    if (!vs.ok()) {
      return base::Error("convert result " + RenderService(svc) + " to virtual server: " + vs.error().Text());
    }
    v1::ServiceItem item;
    *item.mutable_vs() = std::move(*vs);
    for (const auto& dst : *dsts) {
      auto rs = toRealServer(&dst);
      if (!rs.ok()) {
        return base::Error("convert result " + RenderService(svc) + " to real server: " + rs.error().Text());
      }
      // A real server without an address cannot be named by a client.
      if (!ipaddr::IP::Parse(rs->address())) continue;
      *item.add_rs() = std::move(*rs);
    }
    if (!add(std::move(item), services->size())) return base::Ok();
    svc = ipvs::KernelService();  // its heap parts are not needed any more
  }
  return base::Ok();
}

base::Result<v1::GetServiceListResponse> ipvsService::GetServiceList(Ctx&, const v1::GetServiceListRequest&) {
  v1::GetServiceListResponse resp;
  v1::ServiceList* list = resp.mutable_sl();  // present even when the table is empty
  BASE_RETURN_IF_ERROR(listServiceItems([list](v1::ServiceItem&& item, size_t) {
    *list->add_si() = std::move(item);
    return true;
  }));
  return resp;
}

// The same answer, encoded item by item into one buffer: only the kernel's
// list of services, one item and the bytes so far are held at a time, not a
// message tree of the whole table next to its encoding. The buffer starts
// with room for the longest head of sl (tag and a 5-byte length); once the
// length is known, the head is written right before the items and the
// unused room removed, within the same buffer.
v1::EncodedResult ipvsService::GetServiceListEncoded(Ctx&, const v1::GetServiceListRequest&) {
  constexpr size_t kHead = 1 + kMaxVarint32;
  std::string out(kHead, '\0');
  bool encodable = true;
  base::Status listed = listServiceItems([&](v1::ServiceItem&& item, size_t services) {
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
  if (!encodable || list_size > INT32_MAX) return v1::MarshalError();
  std::string head(1, static_cast<char>(kField1Bytes));
  AppendVarint(&head, static_cast<uint32_t>(list_size));
  out.replace(0, kHead, head);  // shifts the items down in place
  return out;
}

}  // namespace service
