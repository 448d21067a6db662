// Building netlink requests and reading the attributes of answers.
//
// Request is the one way balsard builds netlink messages (generic netlink
// for IPVS, rtnetlink for routes, links and addresses): the nlmsghdr, an
// optional family header (genlmsghdr, ifinfomsg, rtmsg...) and attributes,
// nested or not, or attribute bytes kept whole from a listing. It is the
// builder every caller needs: Socket::Execute sends it as built (no copy,
// no re-encoding), it owns its buffer so it can be returned and moved, and
// a part that does not fit is dropped and marks the request overflowed, so
// a half-written message is never sent. The buffer has a fixed capacity
// (far past any request balsard makes); Socket::Execute reports an
// overflowed request as an error instead of sending it. The byte-level
// appends underneath live in wire.h, internal to this folder.
//
// ForEachAttr walks the attributes of one level (a message body or a nest)
// in order; it is the one attribute walker. AttrTable, built on it, indexes
// them by type; the last attribute of a type wins, as in the kernel's parser.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace netlink {

class Request {
 public:
  static constexpr size_t kCapacity = 16 * 1024;

  // A message of the given type; NLM_F_REQUEST is always added to flags.
  // `capacity` bounds the whole message, header included.
  Request(uint16_t type, uint16_t flags, size_t capacity = kCapacity);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // The buffer moves with the request; a moved-from request is overflowed
  // and never sent.
  Request(Request&& other) noexcept;
  Request& operator=(Request&&) = delete;

  // Appends the family header of `size` bytes (zeroed) and returns it.
  // Call once, before any attribute.
  void* PutHeader(size_t size);
  template <typename T>
  T* PutHeader() { return static_cast<T*>(PutHeader(sizeof(T))); }

  void PutU8(uint16_t type, uint8_t v);
  void PutU16(uint16_t type, uint16_t v);   // host order
  void PutU32(uint16_t type, uint32_t v);   // host order
  void PutU64(uint16_t type, uint64_t v);   // host order
  void PutBe16(uint16_t type, uint16_t v);  // v in host order, sent in network order
  void PutBytes(uint16_t type, const void* data, size_t len);
  void PutStringZ(uint16_t type, std::string_view s);  // with a terminating NUL
  void PutString(uint16_t type, std::string_view s);   // without a NUL (read by length)
  // Bytes that already are whole attributes (as listed by the kernel),
  // copied as they are and padded with zeros to the 4-byte boundary.
  void PutRaw(const void* data, size_t len);

  // Opens a nest (without NLA_F_NESTED, as the kernel's own users do);
  // close it with EndNest. Returns nullptr once the request has overflowed.
  nlattr* BeginNest(uint16_t type);
  void EndNest(nlattr* nest);

  nlmsghdr* header() { return nlh_; }
  const nlmsghdr* header() const { return nlh_; }
  bool overflowed() const { return overflowed_; }

  // The message as it stands: nlmsg_len bytes from the header on.
  std::vector<uint8_t> Bytes() const;
  // What follows the nlmsghdr: the family header and attributes. A request
  // given no family header thus builds a block of attributes.
  std::vector<uint8_t> Body() const;

 private:
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> scratch_;  // what PutHeader hands out once overflowed
  nlmsghdr* nlh_;
  bool overflowed_ = false;
};

// Hands every attribute in [data, data+len) to fn, in order; a tail shorter
// than an attribute header is ignored. Fails with EINVAL (as
// base::Error::Sys) at an attribute whose length is below a header or runs
// past the end; the attributes before it have been handed over by then.
base::Status ForEachAttr(const void* data, size_t len, const std::function<void(const nlattr*)>& fn);

// Attributes of one level, indexed by type (up to kMaxType).
class AttrTable {
 public:
  static constexpr uint16_t kMaxType = 64;

  // Indexes the attributes in [data, data+len). Fails with EINVAL (as
  // base::Error::Sys) when an attribute's length runs past the end.
  base::Status Parse(const void* data, size_t len);
  // The payload of a message after a family header of header_size bytes.
  base::Status ParseMessage(const nlmsghdr* nlh, size_t header_size);
  // The payload of a nest.
  base::Status ParseNested(const nlattr* nest);

  // nullptr when absent.
  const nlattr* Get(uint16_t type) const { return type <= kMaxType ? attrs_[type] : nullptr; }
  bool Has(uint16_t type) const { return Get(type) != nullptr; }

 private:
  const nlattr* attrs_[kMaxType + 1] = {};
};

// Payload accessors. The fixed-width ones fail with EINVAL when the
// attribute is shorter than the value.
size_t PayloadLen(const nlattr* a);
const uint8_t* Payload(const nlattr* a);
base::Result<uint8_t> GetU8(const nlattr* a);
base::Result<uint16_t> GetU16(const nlattr* a);
base::Result<uint32_t> GetU32(const nlattr* a);
base::Result<uint64_t> GetU64(const nlattr* a);
base::Result<uint16_t> GetBe16(const nlattr* a);  // network order on the wire, host order returned
// The text up to the first NUL (or the whole payload when there is none).
std::string_view GetString(const nlattr* a);

}  // namespace netlink
