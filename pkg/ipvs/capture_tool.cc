// ipvs_capture: fills the kernel's IPVS table with a few services and real
// servers and prints the kernel's answers to the listings as hex, one
// message a line ("<name> <hex>"). Run in the guest lab; its output is the
// source of testdata/*.hex, which the codec's unit tests decode.
#include <linux/genetlink.h>
#include <linux/ip_vs.h>

#include <cstdio>
#include <string>

#include "pkg/ipvs/codec.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/netlink/genl.h"
#include "pkg/netlink/socket.h"

namespace {

// Sends one listing request and prints each answer as it arrives. A null s asks for the listing
// without naming a service; otherwise s names the service whose real servers are wanted.
void Dump(netlink::Socket& sock, uint16_t family, uint8_t cmd, const ipvs::KernelService* s, const char* name) {
  netlink::Request req(family, NLM_F_ACK | NLM_F_DUMP);
  ipvs::PutGenlHeader(req, cmd);
  if (s != nullptr) {
    ipvs::PutService(req, *s);
  } else {
    // Opened and closed at once: the SERVICE nest is present but empty.
    req.EndNest(req.BeginNest(IPVS_CMD_ATTR_SERVICE));
  }
  auto st = sock.Execute(req, [&](const nlmsghdr* m) -> base::Status {
    std::printf("%s ", name);
    const auto* p = reinterpret_cast<const uint8_t*>(m);
    // Prints nlmsg_len bytes from the netlink header on, so a line can be turned back into a
    // message the decoders accept.
    for (uint32_t i = 0; i < m->nlmsg_len; ++i) std::printf("%02x", p[i]);
    std::printf("\n");
    return base::Ok();
  });
  // Errors go to stderr, which keeps stdout to hex lines.
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", name, st.error().Text().c_str());
}

// Returns the outcome as a bool so that calls can be chained with &&.
bool Check(const base::Status& st, const char* what) {
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
  return st.ok();
}

}  // namespace

int main() {
  auto h = ipvs::NewLinuxIPVS();
  if (!h.ok()) return 1;
  // Refers to the object reached through h, so h must stay alive as long as this is used.
  auto& ipvs_handle = **h;
  ipvs::KernelService v4;
  v4.address_family = 2, v4.protocol = 6, v4.address = ipvs::IP::V4(10, 0, 0, 1), v4.port = 80;
  v4.sched_name = "rr", v4.netmask = 0xFFFFFFFF;
  ipvs::KernelService v6;
  v6.address_family = 10, v6.protocol = 17, v6.port = 53;
  v6.address = *ipvs::IP::Parse("2001:db8::1");
  v6.sched_name = "wrr", v6.flags = 1, v6.timeout = 300, v6.netmask = 128;
  ipvs::KernelService fw;
  fw.address_family = 2, fw.fwmark = 7, fw.sched_name = "sh", fw.netmask = 0xFFFFFFFF;
  ipvs::KernelDestination d4;
  // 70000 is above 65535, so a weight cut to 16 bits anywhere would show up as 4464.
  d4.address = ipvs::IP::V4(10, 1, 0, 1), d4.port = 8080, d4.weight = 70000;
  ipvs::KernelDestination d6;
  d6.address = *ipvs::IP::Parse("2001:db8::2");
  d6.port = 5353, d6.fwd_method = 3, d6.weight = 1, d6.upper_threshold = 10;
  // The order matters: the table is emptied first, and each service exists before a real server is
  // added to it. The && chain stops at the first failure.
  bool ok = Check(ipvs_handle.Flush(), "flush") && Check(ipvs_handle.NewService(v4), "v4") &&
            Check(ipvs_handle.NewService(v6), "v6") && Check(ipvs_handle.NewService(fw), "fw") &&
            Check(ipvs_handle.NewDestination(v4, d4), "d4") && Check(ipvs_handle.NewDestination(v6, d6), "d6");
  if (!ok) return 1;
  // The listings go over a separate socket because the raw messages are wanted, not decoded
  // structures.
  auto sock = netlink::Socket::Open(NETLINK_GENERIC);
  if (!sock.ok()) return 1;
  auto family = netlink::ResolveGenlFamily(*sock, IPVS_GENL_NAME);
  if (!family.ok()) return 1;
  Dump(*sock, *family, IPVS_CMD_GET_SERVICE, nullptr, "services");
  Dump(*sock, *family, IPVS_CMD_GET_DEST, &v4, "dests_v4");
  Dump(*sock, *family, IPVS_CMD_GET_DEST, &v6, "dests_v6");
  // Empties the table again; the exit code reflects whether that worked.
  return Check(ipvs_handle.Flush(), "flush") ? 0 : 1;
}
