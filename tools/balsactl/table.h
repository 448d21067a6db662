// balsactl's renderings of the IPVS table: the layout of `ipvsadm -Ln`
// (without the forwarding-method column, which the control protocol does
// not carry) and JSON for scripts.
#pragma once

#include <string>

#include "pkg/api/v1/api.pb.h"

namespace balsactl {

// "ADDR:PORT", with IPv6 addresses in brackets: "[2001:db8::1]:80".
std::string HostPort(const std::string& address, uint32_t port);

// The table, e.g.
//   Prot LocalAddress:Port Scheduler Flags
//     -> RemoteAddress:Port           Weight ActiveConn InActConn
//   TCP  10.0.0.1:80 rr persistent 300
//     -> 192.168.1.2:8080             1      0          0
std::string FormatTable(const v1::ServiceList& list);

// {"services":[{"address":..,"protocol":..,"port":..,"scheduler":..,
//   "flags":..,"timeout":..,"servers":[{"address":..,"port":..,"weight":..,
//   "activeConn":..,"inactiveConn":..}]}]} and a line break.
std::string FormatJson(const v1::ServiceList& list);

}  // namespace balsactl
