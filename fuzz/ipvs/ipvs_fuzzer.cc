// The kernel's IPVS answers as balsard reads them: datagrams through the
// netlink exchange rules (netlink::HandleAnswers: sequence and port checks,
// acks, errors, DONE, NLM_F_DUMP_INTR, multi-part) into DecodeService or
// DecodeDestination. A decoded entry must be well formed, and encoding it
// again (PutService / PutDestination) and decoding that must give it back.
//
// Input: mode byte (bit 0: destinations instead of services; bit 1: the
// request was a dump; bit 2: it asked for an ack), the request's sequence
// number and our port id (4 bytes each, little-endian), then datagrams, each
// a 2-byte little-endian length and its bytes (the last may be cut short).
#include <linux/genetlink.h>
#include <linux/ip_vs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/ipvs/codec.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/netlink/message.h"
#include "pkg/netlink/socket.h"

namespace {

constexpr uint16_t kFamilyId = 0x20;  // any id: the decoders do not look at it

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Require(bool ok) {
  if (!ok) std::abort();
}

bool AddressFits(const ipaddr::IP& a, uint16_t family) {
  return a.size() == (family == ipvs::kFamilyIPv4 ? 4u : 16u);
}

void CheckService(const ipvs::KernelService& s) {
  Require(s.address.empty() || AddressFits(s.address, s.address_family));
  // Only what the kernel could have sent is re-encoded: a known family, and
  // an address unless a firewall mark stands for it.
  if (s.address_family != ipvs::kFamilyIPv4 && s.address_family != ipvs::kFamilyIPv6) return;
  if (s.fwmark == 0 && s.address.empty()) return;
  netlink::Request req(kFamilyId, 0);
  ipvs::PutGenlHeader(req, IPVS_CMD_NEW_SERVICE);
  ipvs::PutService(req, s);
  if (req.overflowed()) return;
  auto again = ipvs::DecodeService(req.header());
  Require(again.ok());
  ipvs::KernelService want = s;
  if (want.fwmark != 0) {
    want.protocol = 0;
    want.address = ipaddr::IP();
    want.port = 0;
  }
  Require(*again == want);
}

void CheckDestination(const ipvs::KernelDestination& d) {
  Require(d.address_family == ipvs::kFamilyIPv4 || d.address_family == ipvs::kFamilyIPv6);
  Require(AddressFits(d.address, d.address_family));
  netlink::Request req(kFamilyId, 0);
  ipvs::PutGenlHeader(req, IPVS_CMD_NEW_DEST);
  ipvs::PutDestination(req, d);
  Require(!req.overflowed());
  auto again = ipvs::DecodeDestination(req.header());
  Require(again.ok());
  ipvs::KernelDestination want = d;
  ipaddr::IP v4 = d.address.To4();
  want.address = v4.empty() ? d.address : v4;
  want.address_family = ipvs::DestinationFamily(d.address);
  want.active_connections = 0;  // listed by the kernel, never sent
  want.inactive_connections = 0;
  Require(*again == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const bool dests = data[0] & 1;
  netlink::AnswerState state;
  state.req_flags = static_cast<uint16_t>(((data[0] & 2) ? NLM_F_DUMP : 0) | ((data[0] & 4) ? NLM_F_ACK : 0));
  state.seq = Le32(data + 1);
  state.port_id = Le32(data + 5);
  size_t off = 9;

  auto on_message = [dests](const nlmsghdr* m) -> base::Status {
    if (dests) {
      auto d = ipvs::DecodeDestination(m);
      if (!d.ok()) return std::move(d).error();
      CheckDestination(*d);
    } else {
      auto s = ipvs::DecodeService(m);
      if (!s.ok()) return std::move(s).error();
      CheckService(*s);
    }
    return base::Ok();
  };

  std::vector<uint8_t> datagram;  // aligned storage, as the socket's buffer
  while (off + 2 <= size) {
    size_t len = data[off] | data[off + 1] << 8;
    off += 2;
    if (len > size - off) len = size - off;
    datagram.assign(data + off, data + off + len);
    off += len;
    auto done = netlink::HandleAnswers(datagram.data(), datagram.size(), state, on_message);
    if (!done.ok()) {
      Require(!done.error().Text().empty());
      break;
    }
    if (*done) break;
  }
  return 0;
}
