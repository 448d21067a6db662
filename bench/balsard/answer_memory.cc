// answer_memory: where balsard's memory goes while it answers
// GetServiceList, measured on the host without a kernel table.
//
// Builds the answer for N services (default 10,000) of 2 real servers each
// the way the service does (the kernel's list of services as a vector, one
// message per item through the converters, then the encoded bytes and the
// server's framed copy), and prints the heap held after each step
// (mallinfo2: bytes in use, including blocks mapped on their own). Then the
// same answer built two leaner ways, for comparison:
//   - the message tree on a protobuf Arena (one free for the whole tree);
//   - item by item: each ServiceItem encoded and appended to the answer's
//     bytes as it is made, so no tree of N items is ever held.
// Figures only; nothing is asserted. Run: bench_balsard_answer_memory [N]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>

#include "bench/service/bench_client.h"
#include "pkg/api/v1/records.h"
#include "pkg/service/convert.h"

namespace {

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void Print(const char* what, size_t base) {
  std::printf("  %-58s %7.0f KiB\n", what, (HeapInUse() - base) / 1024.0);
}

// As the kernel reports it: 16 bytes, an IPv4 address in the first four.
ipaddr::IP V4(const std::string& text) {
  uint8_t ip[16] = {};
  unsigned a, b, c, d;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  ip[0] = static_cast<uint8_t>(a), ip[1] = static_cast<uint8_t>(b);
  ip[2] = static_cast<uint8_t>(c), ip[3] = static_cast<uint8_t>(d);
  return *ipaddr::IP::FromBytes(ip, sizeof ip);
}

// The kernel's answer to a service dump, as the netlink layer hands it over
// (grown one push_back at a time).
std::vector<ipvs::KernelService> Services(int n) {
  std::vector<ipvs::KernelService> v;
  for (int i = 0; i < n; ++i) {
    ipvs::KernelService s;
    s.address_family = 2;
    s.protocol = 6;
    s.address = V4(bench::Addr(100, i));
    s.port = 80;
    s.sched_name = "rr";
    s.flags = 2;  // hashed
    s.netmask = 0xffffffff;
    v.push_back(s);
  }
  return v;
}

std::vector<ipvs::KernelDestination> Destinations(int i) {
  std::vector<ipvs::KernelDestination> v;
  for (int net : {200, 201}) {
    ipvs::KernelDestination d;
    d.address = V4(bench::Addr(net, i));
    d.port = 8080;
    d.weight = 1;
    d.address_family = 2;
    v.push_back(d);
  }
  return v;
}

// One item as the service builds it.
bool Fill(const ipvs::KernelService& svc, int i, v1::ServiceItem* item) {
  auto vs = service::toVirtualServer(&svc);
  if (!vs.ok()) return false;
  *item->mutable_vs() = v1::ToProto(std::move(*vs));
  for (const auto& dst : Destinations(i)) {
    auto rs = service::toRealServer(&dst);
    if (!rs.ok()) return false;
    *item->add_rs() = v1::ToProto(std::move(*rs));
  }
  return true;
}

void AsToday(int n, size_t base) {
  std::printf("as built today:\n");
  auto services = Services(n);
  Print("kernel services vector", base);
  v1::GetServiceListResponse resp;
  for (int i = 0; i < n; ++i) {
    v1::ServiceItem item;
    if (!Fill(services[i], i, &item)) std::abort();
    *resp.mutable_sl()->add_si() = std::move(item);
  }
  Print("+ message tree", base);
  std::string bytes = resp.SerializeAsString();
  Print("+ encoded answer", base);
  std::string framed = std::string(5, '\0') + bytes;  // the server's length-prefixed copy
  Print("+ framed copy (peak while the answer is handed over)", base);
  std::printf("  (%zu bytes encoded; sizeof KernelService %zu)\n", bytes.size(), sizeof(ipvs::KernelService));
}

void OnArena(int n, size_t base) {
  std::printf("message tree on a protobuf Arena:\n");
  auto services = Services(n);
  google::protobuf::Arena arena;
  auto* resp = google::protobuf::Arena::CreateMessage<v1::GetServiceListResponse>(&arena);
  for (int i = 0; i < n; ++i) {
    if (!Fill(services[i], i, resp->mutable_sl()->add_si())) std::abort();
  }
  Print("kernel services vector + message tree", base);
  std::string bytes = resp->SerializeAsString();
  Print("+ encoded answer", base);
}

void AppendField(std::string* out, uint32_t field, const std::string& bytes) {
  uint8_t head[16];
  uint8_t* p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray((field << 3) | 2, head);
  p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(bytes.size()), p);
  out->append(reinterpret_cast<char*>(head), static_cast<size_t>(p - head));
  out->append(bytes);
}

void ItemByItem(int n, size_t base) {
  std::printf("item by item (no tree):\n");
  auto services = Services(n);
  std::string list;  // the ServiceList's bytes: repeated field 1
  for (int i = 0; i < n; ++i) {
    v1::ServiceItem item;
    if (!Fill(services[i], i, &item)) std::abort();
    AppendField(&list, 1, item.SerializeAsString());
  }
  Print("kernel services vector + ServiceList bytes", base);
  std::string bytes;
  bytes.reserve(list.size() + 16);
  AppendField(&bytes, 1, list);  // GetServiceListResponse.sl
  Print("+ encoded answer", base);
  v1::GetServiceListResponse check;
  std::printf("  (%zu bytes, decodes: %s)\n", bytes.size(),
              check.ParseFromString(bytes) && check.sl().si_size() == n ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::printf("answer memory: GetServiceList of %d services x 2 real servers (heap held, KiB)\n", n);
  size_t base = HeapInUse();
  AsToday(n, base);
  OnArena(n, base);
  ItemByItem(n, base);
  return 0;
}
