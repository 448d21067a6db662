/*
 * Builds netlink messages in a fixed buffer and reads attributes back out of received ones. On the
 * building side every append goes through nlh_ and is bounded by buf_.size(); the first one that
 * fails sets overflowed_, which turns the later ones into no-ops. On the reading side ForEachAttr
 * checks each length before handing the attribute on, AttrTable keeps pointers to what it saw, and
 * the getters decode from those pointers.
 */
#include "pkg/netlink/message.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "pkg/netlink/wire.h"

namespace netlink {

// The capacity is rounded up and never below one header, so even 0 leaves 16 bytes for
// StartMessage. The buffer is not resized afterwards, which keeps nlh_ valid.
Request::Request(uint16_t type, uint16_t flags, size_t capacity)
    : buf_(std::max<size_t>(NLMSG_ALIGN(capacity), NLMSG_HDRLEN), 0) {
  nlh_ = StartMessage(buf_.data());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
}

Request::Request(Request&& other) noexcept
    : buf_(std::move(other.buf_)), scratch_(std::move(other.scratch_)), nlh_(other.nlh_),
      overflowed_(other.overflowed_) {
  // The vector's storage moved, so nlh_ still points into buf_.
  other.nlh_ = nullptr;
  // Makes later Put calls on the moved-from request stop before they reach the null nlh_.
  other.overflowed_ = true;
}

std::vector<uint8_t> Request::Bytes() const {
  if (nlh_ == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(nlh_);
  return std::vector<uint8_t>(p, p + nlh_->nlmsg_len);
}

std::vector<uint8_t> Request::Body() const {
  std::vector<uint8_t> all = Bytes();
  // Bytes() is empty for a moved-from request, and stepping 16 bytes into it would be out of
  // range.
  if (all.size() < NLMSG_HDRLEN) return {};
  return std::vector<uint8_t>(all.begin() + NLMSG_HDRLEN, all.end());
}

void* Request::PutHeader(size_t size) {
  void* p = overflowed_ ? nullptr : AppendHeader(nlh_, buf_.size(), size);
  if (p == nullptr) {
    // The caller still gets zeroed, writable memory of the asked size, so it can fill in fields
    // without a null check.
    overflowed_ = true;
    // Scratch space the caller may fill; the request is never sent.
    scratch_.assign(NLMSG_ALIGN(size), 0);
    return scratch_.data();
  }
  return p;
}

void Request::PutBytes(uint16_t type, const void* data, size_t len) {
  // An overflowed request is never sent, so later attributes may be dropped.
  if (overflowed_ || !AppendAttr(nlh_, buf_.size(), type, data, len)) overflowed_ = true;
}

void Request::PutU8(uint16_t type, uint8_t v) { PutBytes(type, &v, sizeof v); }
void Request::PutU16(uint16_t type, uint16_t v) { PutBytes(type, &v, sizeof v); }
void Request::PutU32(uint16_t type, uint32_t v) { PutBytes(type, &v, sizeof v); }
void Request::PutU64(uint16_t type, uint64_t v) { PutBytes(type, &v, sizeof v); }
void Request::PutBe16(uint16_t type, uint16_t v) { PutU16(type, htons(v)); }

void Request::PutStringZ(uint16_t type, std::string_view s) {
  if (overflowed_ || !AppendAttrStrz(nlh_, buf_.size(), type, s)) overflowed_ = true;
}

void Request::PutString(uint16_t type, std::string_view s) {
  if (overflowed_ || !AppendAttrStr(nlh_, buf_.size(), type, s)) overflowed_ = true;
}

void Request::PutRaw(const void* data, size_t len) {
  if (overflowed_ || !AppendRaw(nlh_, buf_.size(), data, len)) overflowed_ = true;
}

nlattr* Request::BeginNest(uint16_t type) {
  if (overflowed_) return nullptr;
  nlattr* nest = netlink::BeginNest(nlh_, buf_.size(), type);
  if (nest == nullptr) overflowed_ = true;
  return nest;
}

void Request::EndNest(nlattr* nest) {
  // Accepts the nullptr of a failed BeginNest, so callers can pair the two without checking.
  if (nest != nullptr && !overflowed_ && !netlink::EndNest(nlh_, nest)) overflowed_ = true;
}

base::Status ForEachAttr(const void* data, size_t len, const std::function<void(const nlattr*)>& fn) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t off = 0;
  while (off + sizeof(nlattr) <= len) {
    const auto* a = reinterpret_cast<const nlattr*>(p + off);
    // The loop condition keeps off below len, so the subtraction cannot wrap. Refusing lengths
    // under 4 also keeps a zero length from stalling the walk.
    if (a->nla_len < sizeof(nlattr) || a->nla_len > len - off) return base::Error::Sys(EINVAL);
    fn(a);
    // A length of 5 advances by 8. After an unpadded last attribute this may pass len, which
    // simply ends the loop.
    off += NLA_ALIGN(a->nla_len);
  }
  return base::Ok();
}

base::Status AttrTable::Parse(const void* data, size_t len) {
  // Drops pointers from an earlier parse. The new ones point into data, which must outlive their
  // use.
  for (auto& a : attrs_) a = nullptr;
  return ForEachAttr(data, len, [this](const nlattr* a) {
    // Strips the flag bits: 0x8045 becomes 0x45 (69), which is above 64 and ignored.
    uint16_t type = a->nla_type & NLA_TYPE_MASK;
    if (type <= kMaxType) attrs_[type] = a;
  });
}

base::Status AttrTable::ParseMessage(const nlmsghdr* nlh, size_t header_size) {
  size_t hdr = NLMSG_HDRLEN + NLMSG_ALIGN(header_size);
  // Keeps the subtraction below from wrapping. With a 4-byte genlmsghdr, hdr is 20.
  if (nlh->nlmsg_len < hdr) return base::Error::Sys(EINVAL);
  return Parse(reinterpret_cast<const uint8_t*>(nlh) + hdr, nlh->nlmsg_len - hdr);
}

base::Status AttrTable::ParseNested(const nlattr* nest) {
  return Parse(Payload(nest), PayloadLen(nest));
}

// Relies on nla_len being at least NLA_HDRLEN, as ForEachAttr ensures; a smaller one would wrap.
size_t PayloadLen(const nlattr* a) { return a->nla_len - NLA_HDRLEN; }
const uint8_t* Payload(const nlattr* a) { return reinterpret_cast<const uint8_t*>(a) + NLA_HDRLEN; }

namespace {
template <typename T>
base::Result<T> GetFixed(const nlattr* a) {
  if (a == nullptr || PayloadLen(a) < sizeof(T)) return base::Error::Sys(EINVAL);
  T v;
  // Attributes are aligned to 4 bytes only, so a uint64_t payload may be misaligned for a direct
  // load.
  std::memcpy(&v, Payload(a), sizeof v);
  return v;
}
}  // namespace

base::Result<uint8_t> GetU8(const nlattr* a) { return GetFixed<uint8_t>(a); }
base::Result<uint16_t> GetU16(const nlattr* a) { return GetFixed<uint16_t>(a); }
base::Result<uint32_t> GetU32(const nlattr* a) { return GetFixed<uint32_t>(a); }
base::Result<uint64_t> GetU64(const nlattr* a) { return GetFixed<uint64_t>(a); }

base::Result<uint16_t> GetBe16(const nlattr* a) {
  auto v = GetFixed<uint16_t>(a);
  if (!v.ok()) return v;
  return ntohs(*v);
}

// The view points into the attribute's own bytes and lives only as long as they do. Unlike the
// fixed-width getters, this needs a non-null attribute.
std::string_view GetString(const nlattr* a) {
  const char* s = reinterpret_cast<const char*>(Payload(a));
  size_t n = PayloadLen(a);
  const void* nul = std::memchr(s, '\0', n);
  return std::string_view(s, nul ? static_cast<const char*>(nul) - s : n);
}

}  // namespace netlink
