// The netlink wire format, written and walked directly over the kernel's
// uapi definitions (linux/netlink.h): no helper library. The appends are
// internal to pkg/netlink, what Request (message.h) is made of: every other
// folder builds its messages with Request. The message walk is for any
// reader of netlink datagrams (Socket's answers, a test's monitor socket).
//
// Building: a message lives in a caller's buffer of `cap` bytes. StartMessage
// writes a zeroed nlmsghdr; every later part (family header, attribute, nest)
// is appended at the aligned tail (NLMSG_ALIGN of nlmsg_len), padded to the
// 4-byte boundary with zeros, and added to nlmsg_len. An append that would
// not fit in `cap`, or whose length the 16-bit nla_len cannot hold, writes
// nothing and reports false (nullptr for the pointer-returning ones), so a
// message is never left half-written.
//
// Nests are written without NLA_F_NESTED, as the kernel's own answers are;
// the IPVS and rtnetlink parsers accept either.
//
// Walking: MessageOk / NextMessage have the semantics of the kernel's
// NLMSG_OK / NLMSG_NEXT on an unsigned remaining length: a message is
// whole when its header fits, its nlmsg_len is at least a header and at most
// what remains; stepping past the last one leaves 0 remaining, never a
// wrapped-around length.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace netlink {

// Writes an empty message header (nlmsg_len = NLMSG_HDRLEN) at buf, which
// must hold at least NLMSG_HDRLEN bytes and be 4-byte aligned.
nlmsghdr* StartMessage(void* buf);

// Where the next part of the message goes.
uint8_t* MessageTail(nlmsghdr* nlh);

// Appends `size` zeroed bytes (padded) for a family header (genlmsghdr,
// rtmsg, ...) and returns them; nullptr when they do not fit.
void* AppendHeader(nlmsghdr* nlh, size_t cap, size_t size);

// Appends attribute `type` with `len` payload bytes.
bool AppendAttr(nlmsghdr* nlh, size_t cap, uint16_t type, const void* data, size_t len);
// The text followed by a NUL.
bool AppendAttrStrz(nlmsghdr* nlh, size_t cap, uint16_t type, std::string_view s);
// The text without a NUL (for attributes the kernel reads by length).
bool AppendAttrStr(nlmsghdr* nlh, size_t cap, uint16_t type, std::string_view s);
bool AppendAttrU32(nlmsghdr* nlh, size_t cap, uint16_t type, uint32_t v);
// `len` bytes that already are whole attributes, padded with zeros.
bool AppendRaw(nlmsghdr* nlh, size_t cap, const void* data, size_t len);

// Opens a nest: its header now, its length at EndNest, which covers every
// attribute appended in between. EndNest fails when the nest grew past what
// nla_len can hold.
nlattr* BeginNest(nlmsghdr* nlh, size_t cap, uint16_t type);
bool EndNest(nlmsghdr* nlh, nlattr* nest);

// NLMSG_OK: m is a whole message within `remaining` bytes.
bool MessageOk(const nlmsghdr* m, size_t remaining);
// NLMSG_NEXT: the message after m (valid only when MessageOk(m, *remaining));
// *remaining drops by m's aligned length, to 0 at the end.
const nlmsghdr* NextMessage(const nlmsghdr* m, size_t* remaining);

}  // namespace netlink
