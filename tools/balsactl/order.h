// The order in which `ipvsadm -Ln` (and -Sn) shows the IPVS table, so that
// balsactl's listings and ipvsadm's can be put side by side line by line.
//
// balsard answers in the kernel's order: services in hash-bucket order,
// each service's real servers newest first. ipvsadm sorts both before it
// prints (its default, --sort): services by address family (IPv4 first),
// protocol number, address, port; real servers by address, then port.
// Addresses compare as ipvsadm compares them: 32-bit words, most
// significant first, by the sign of their difference taken as a signed
// 32-bit number. That is numeric order whenever two words are less than
// 2^31 apart (any one /1 network) and wraps beyond it: 10.0.0.1 sorts
// after 192.168.0.1 there. The sort is the stable top-down merge sort of
// the C library's qsort (left half first, ties to the left), so even a
// table whose comparison wraps comes out in ipvsadm's order.
#pragma once

#include "pkg/api/v1/api.pb.h"

namespace balsactl {

// Reorders `list`'s services and each service's real servers as above.
// Entries whose address does not parse sort before the others, in the
// order they came.
void SortLikeIpvsadm(v1::ServiceList* list);

}  // namespace balsactl
