// Rtnetlink reply parsing (routes, addresses, links) and the rewrite of a
// listed route's preferred source. The first byte picks the parser ('r', 'a',
// 'l'); the rest is the message payload after the nlmsghdr, as the kernel
// sends it. For a route, changing the source must keep every other parsed
// field and must survive a re-parse of the rewritten bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/route/rtnl_msg.h"

namespace {

void CheckRoute(const uint8_t* data, size_t size) {
  auto r = route::ParseRoute(data, size);
  if (!r) return;
  (void)route::RouteString(*r);
  route::Route changed = *r;
  route::IP src = route::IP::V4(192, 0, 2, static_cast<uint8_t>(size));
  route::SetPrefSrc(changed, src);
  std::vector<uint8_t> payload(NLMSG_ALIGN(sizeof(rtmsg)), 0);
  std::memcpy(payload.data(), &changed.hdr, sizeof changed.hdr);
  payload.insert(payload.end(), changed.attrs.begin(), changed.attrs.end());
  auto again = route::ParseRoute(payload.data(), payload.size());
  if (!again || again->oif != r->oif || !again->dst.Equal(r->dst) || !again->gw.Equal(r->gw) ||
      again->table != r->table || again->realm != r->realm || !again->prefsrc.Equal(src)) {
    std::abort();
  }
  auto replace = route::EncodeReplaceRoute(1, changed).Bytes();
  auto del = route::EncodeDeleteRoute(1, *r).Bytes();
  if (replace.size() != NLMSG_HDRLEN + payload.size() || del.size() < NLMSG_HDRLEN + sizeof(rtmsg)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The payload is handed over as the kernel gives it, 4-byte aligned (the
  // parsers read attribute headers in place).
  const size_t n = size - 1;
  std::vector<uint32_t> aligned(n / 4 + 1);
  std::memcpy(aligned.data(), data + 1, n);
  const auto* p = reinterpret_cast<const uint8_t*>(aligned.data());
  switch (data[0]) {
    case 'a': (void)route::ParseAddr(p, n); break;
    case 'l': (void)route::ParseLink(p, n); break;
    default: CheckRoute(p, n); break;
  }
  return 0;
}
