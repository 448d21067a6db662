/*
 * Builds one netlink message in a caller's buffer and steps through received ones. nlmsg_len is
 * the only building state: Room and MessageTail derive the free space and the write position from
 * it, and each successful append moves it on by a padded length. StartMessage therefore has to run
 * first, and the same cap should go to every append. An attribute's own length excludes its
 * padding, while nlmsg_len includes it.
 */
#include "pkg/netlink/wire.h"

#include <cstring>
#include <limits>

namespace netlink {

namespace {

// nla_len is 16 bits: an attribute (header and payload) or a nest can be at
// most this long.
constexpr size_t kMaxAttrLen = std::numeric_limits<uint16_t>::max();

// Room left after the aligned tail; 0 when the message already fills cap.
size_t Room(const nlmsghdr* nlh, size_t cap) {
  size_t used = NLMSG_ALIGN(nlh->nlmsg_len);
  return used < cap ? cap - used : 0;
}

}  // namespace

nlmsghdr* StartMessage(void* buf) {
  auto* nlh = static_cast<nlmsghdr*>(buf);
  std::memset(nlh, 0, NLMSG_HDRLEN);
  nlh->nlmsg_len = NLMSG_HDRLEN;
  return nlh;
}

uint8_t* MessageTail(nlmsghdr* nlh) { return reinterpret_cast<uint8_t*>(nlh) + NLMSG_ALIGN(nlh->nlmsg_len); }

void* AppendHeader(nlmsghdr* nlh, size_t cap, size_t size) {
  const size_t aligned = NLMSG_ALIGN(size);
  // Rounding up a size near the top of its range can wrap to a small number, so the raw size is
  // compared with cap first.
  if (size > cap || aligned > Room(nlh, cap)) return nullptr;
  uint8_t* p = MessageTail(nlh);
  std::memset(p, 0, aligned);
  nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nlh->nlmsg_len) + aligned);
  return p;
}

namespace {

// One attribute whose payload is `data` followed by zeros up to payload_len
// (a string's NUL); then the padding, also zeros.
bool Append(nlmsghdr* nlh, size_t cap, uint16_t type, const void* data, size_t data_len, size_t payload_len) {
  // Subtracting from the constant cannot overflow, unlike adding to payload_len; the largest
  // payload accepted is 65535 - 4 = 65531 bytes.
  if (payload_len > kMaxAttrLen - NLA_HDRLEN) return false;
  const size_t whole = NLA_HDRLEN + payload_len;
  if (NLA_ALIGN(whole) > Room(nlh, cap)) return false;
  uint8_t* p = MessageTail(nlh);
  nlattr a{};
  a.nla_len = static_cast<uint16_t>(whole);
  a.nla_type = type;
  std::memcpy(p, &a, sizeof a);
  if (data_len > 0) std::memcpy(p + NLA_HDRLEN, data, data_len);
  // Clears both the NUL and the padding: "abc" with its NUL has length 8 and gets one zero,
  // "dummy" without one has length 9 and gets three, up to 12.
  std::memset(p + NLA_HDRLEN + data_len, 0, NLA_ALIGN(whole) - NLA_HDRLEN - data_len);
  nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nlh->nlmsg_len) + NLA_ALIGN(whole));
  return true;
}

}  // namespace

bool AppendAttr(nlmsghdr* nlh, size_t cap, uint16_t type, const void* data, size_t len) {
  return Append(nlh, cap, type, data, len, len);
}

bool AppendAttrStrz(nlmsghdr* nlh, size_t cap, uint16_t type, std::string_view s) {
  if (s.size() >= kMaxAttrLen) return false;  // keeps size() + 1 from wrapping
  return Append(nlh, cap, type, s.data(), s.size(), s.size() + 1);
}

bool AppendAttrStr(nlmsghdr* nlh, size_t cap, uint16_t type, std::string_view s) {
  return AppendAttr(nlh, cap, type, s.data(), s.size());
}

bool AppendAttrU32(nlmsghdr* nlh, size_t cap, uint16_t type, uint32_t v) {
  return AppendAttr(nlh, cap, type, &v, sizeof v);
}

bool AppendRaw(nlmsghdr* nlh, size_t cap, const void* data, size_t len) {
  // The first test catches a length that wrapped when rounded up.
  if (NLMSG_ALIGN(len) < len || NLMSG_ALIGN(len) > Room(nlh, cap)) return false;
  uint8_t* p = MessageTail(nlh);
  // An empty block may come without storage; memcpy from null is undefined.
  if (len > 0) std::memcpy(p, data, len);
  std::memset(p + len, 0, NLMSG_ALIGN(len) - len);
  nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nlh->nlmsg_len) + NLMSG_ALIGN(len));
  return true;
}

nlattr* BeginNest(nlmsghdr* nlh, size_t cap, uint16_t type) {
  if (NLA_HDRLEN > Room(nlh, cap)) return nullptr;
  auto* nest = reinterpret_cast<nlattr*>(MessageTail(nlh));
  nest->nla_len = NLA_HDRLEN;
  nest->nla_type = type;
  nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nlh->nlmsg_len) + NLA_HDRLEN);
  return nest;
}

bool EndNest(nlmsghdr* nlh, nlattr* nest) {
  // Measured from the nest's header to the current tail, so it includes inner padding: a nest with
  // one u32 attribute is 4 + 8 = 12.
  const size_t len = static_cast<size_t>(MessageTail(nlh) - reinterpret_cast<uint8_t*>(nest));
  if (len > kMaxAttrLen) return false;
  nest->nla_len = static_cast<uint16_t>(len);
  return true;
}

bool MessageOk(const nlmsghdr* m, size_t remaining) {
  // The order matters: nlmsg_len may be read only once a whole header is known to remain.
  return remaining >= sizeof(nlmsghdr) && m->nlmsg_len >= sizeof(nlmsghdr) && m->nlmsg_len <= remaining;
}

const nlmsghdr* NextMessage(const nlmsghdr* m, size_t* remaining) {
  // An unpadded last message steps past the end: 17 bytes left and a step of 20 give 0 remaining,
  // and MessageOk then refuses the returned pointer without reading it.
  const size_t step = NLMSG_ALIGN(static_cast<size_t>(m->nlmsg_len));
  *remaining = step < *remaining ? *remaining - step : 0;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const uint8_t*>(m) + step);
}

}  // namespace netlink
