// balsard_streamed_list: a bench-only balsard that answers GetServiceList
// item by item: each ServiceItem is encoded and appended to the answer's
// bytes as it is made, so no message tree of all items is held next to the
// kernel's list. Everything else is balsard itself (same start-up, service
// and server); the method is registered again over the service's own.
// BALSARD_BENCH_TRIM=1 in its environment adds malloc_trim(0) after each
// listing. It exists to measure, with balsard_rss_bench, the memory of answering
// that way before the service adopts it; the answer's bytes are the same.
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "cmd/balsard/server.h"
#include "pkg/api/v1/records.h"
#include "pkg/stackdump/debug.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/service/convert.h"

namespace {

// Appends field `field` of wire type 2 (length-delimited) holding bytes.
void AppendField(std::string* out, uint32_t field, std::string_view bytes) {
  uint8_t head[10];
  uint8_t* p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray((field << 3) | 2, head);
  p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(bytes.size()), p);
  out->append(reinterpret_cast<char*>(head), static_cast<size_t>(p - head));
  out->append(bytes);
}

struct Kernel {
  std::mutex mu;  // guards handle
  std::unique_ptr<ipvs::Interface> handle;
  bool trim = false;
};

// The GetServiceList answer as the service builds it (same kernel calls,
// converters and skipped real servers), encoded one item at a time:
// GetServiceListResponse.sl (1) holding ServiceList.si (1) entries.
grpc::Status List(Kernel& k, std::string* response) {
  std::lock_guard<std::mutex> lock(k.mu);
  auto services = k.handle->GetServices();
  if (!services.ok()) return grpc::Status(grpc::Code::kUnknown, "get ipvs svc list: " + services.error().Text());
  std::string list;
  std::string item_bytes;
  for (const auto& svc : *services) {
    auto dsts = k.handle->GetDestinations(svc);
    if (!dsts.ok()) return grpc::Status(grpc::Code::kUnknown, "get ipvs destination: " + dsts.error().Text());
    auto vs = service::toVirtualServer(&svc);
    if (!vs.ok()) return grpc::Status(grpc::Code::kUnknown, vs.error().Text());
    v1::ServiceItem item;
    *item.mutable_vs() = v1::ToProto(std::move(*vs));
    for (const auto& dst : *dsts) {
      auto rs = service::toRealServer(&dst);
      if (!rs.ok()) return grpc::Status(grpc::Code::kUnknown, rs.error().Text());
      if (!ipaddr::IP::Parse(rs->address)) continue;
      *item.add_rs() = v1::ToProto(std::move(*rs));
    }
    item_bytes.clear();
    item.AppendToString(&item_bytes);
    AppendField(&list, 1, item_bytes);
  }
  services->clear();
  services->shrink_to_fit();
  response->clear();
  response->reserve(list.size() + 10);
  AppendField(response, 1, list);
  std::string().swap(list);
  // With BALSARD_BENCH_TRIM=1: hand the pages freed by the listing back to
  // the system at once, instead of keeping them for later allocations.
  if (k.trim) malloc_trim(0);
  return grpc::Status();
}

base::Status Register(grpc::Server& server, v1::IPVSServiceServer& svc) {
  BASE_RETURN_IF_ERROR(balsard::RegisterIPVSService(server, svc));
  auto handle = ipvs::NewLinuxIPVS();
  if (!handle.ok()) return std::move(handle).error();
  auto k = std::make_shared<Kernel>();
  k->handle = std::move(*handle);
  const char* trim = getenv("BALSARD_BENCH_TRIM");
  k->trim = trim != nullptr && std::string(trim) == "1";
  server.RegisterMethod("/v1.IPVSService/GetServiceList",
                        [k](grpc::CallContext& ctx, std::string_view, std::string* response) {
                          return ctx.Intercept([&] { return List(*k, response); });
                        });
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  stackdump::Init();
  mallopt(M_ARENA_MAX, 1);  // as balsard
  srandom(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  balsard::Deps deps;
  deps.register_service = Register;
  return balsard::Main(std::vector<std::string>(argv, argv + argc), deps);
}
