// The kernel's IP Virtual Server table, reached over generic netlink.
//
// `Interface` is the one door of balsard to the guest kernel's IPVS table:
// ten operations, each one request/answer exchange with the generic-netlink
// family "IPVS" (version 1). `KernelService` and `KernelDestination` are the
// kernel's records of a virtual service and of one of its real servers, field
// by field as they travel to and from the kernel (attribute numbers of the
// IPVS_SVC_ATTR_* and IPVS_DEST_ATTR_* sets given beside each field).
//
// Addresses are ipaddr::IP, bytes as the kernel holds them: 4 for IPv4, 16
// for IPv6 (an IPv4 address may also be held in its IPv4-mapped 16-byte
// form), empty for none.
//
// Errors: a kernel refusal is returned as base::Error::Sys(errno), whose text
// is the lower-case standard description ("file exists", "no such process");
// callers may pass it on unchanged.
//
// Thread safety: a handle owns one netlink socket and is NOT safe for
// concurrent calls; callers serialise every call on one handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/ipaddr/ip.h"

namespace ipvs {

using ipaddr::IP;

inline constexpr uint16_t kFamilyIPv4 = 2;   // AF_INET
inline constexpr uint16_t kFamilyIPv6 = 10;  // AF_INET6

// Counters of a service; the kernel reports them but balsard neither sends
// nor reads them, so they stay zero.
struct Stats {
  uint32_t connections = 0;
  uint32_t packets_in = 0;
  uint32_t packets_out = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint32_t cps = 0;
  uint32_t pps_in = 0;
  uint32_t pps_out = 0;
  uint32_t bps_in = 0;
  uint32_t bps_out = 0;

  bool operator==(const Stats&) const = default;
};

// The kernel's record of one virtual service (nest CMD_ATTR_SERVICE, 1).
struct KernelService {
  uint16_t address_family = 0;  // AF (1), u16: 2 or 10
  uint16_t protocol = 0;        // PROTOCOL (2), u16: 6, 17, 132 or 0
  IP address;                   // ADDR (3): sent as 4 bytes for family 2, 16 otherwise
  uint16_t port = 0;            // PORT (4), host order here, network order on the wire
  uint32_t fwmark = 0;          // FWMARK (5): when not 0, sent instead of protocol/address/port
  std::string sched_name;       // SCHED_NAME (6), sent zero-terminated
  std::string pe_name;          // PE_NAME (11), sent only when not empty
  uint32_t flags = 0;           // FLAGS (7), sent with the mask 0xFFFFFFFF
  uint32_t timeout = 0;         // TIMEOUT (8), seconds of persistence
  uint32_t netmask = 0;         // NETMASK (9)
  Stats stats;                  // STATS (10): never sent, not read

  bool operator==(const KernelService&) const = default;
};

// The kernel's record of one real server (nest CMD_ATTR_DEST, 2).
struct KernelDestination {
  IP address;                     // ADDR (1): 4 bytes for IPv4, 16 otherwise
  uint16_t port = 0;              // PORT (2), host order here
  uint32_t fwd_method = 0;        // FWD_METHOD (3): 0 masq, 1 local, 2 tunnel, 3 route, 4 bypass
  uint32_t weight = 0;            // WEIGHT (4), full 32 bits
  uint32_t upper_threshold = 0;   // U_THRESH (5)
  uint32_t lower_threshold = 0;   // L_THRESH (6)
  uint32_t active_connections = 0;    // ACTIVE_CONNS (7), read only
  uint32_t inactive_connections = 0;  // INACT_CONNS (8), read only
  // ADDR_FAMILY (11), u16. Read from the kernel's listing (or inferred from
  // the address bytes when the kernel leaves it out). On the way to the
  // kernel it is always derived from `address` (2 for an IPv4 or
  // IPv4-mapped address, 10 otherwise), whatever this field holds.
  uint16_t address_family = 0;

  bool operator==(const KernelDestination&) const = default;
};

// The kernel IPVS operations. Each is one exchange with the kernel.
class Interface {
 public:
  virtual ~Interface() = default;

  virtual base::Status NewService(const KernelService& s) = 0;     // NEW_SERVICE (1)
  virtual base::Status UpdateService(const KernelService& s) = 0;  // SET_SERVICE (2)
  virtual base::Status DelService(const KernelService& s) = 0;     // DEL_SERVICE (3)
  // GET_SERVICE (4), not a dump. Exactly one service must come back, else
  // "Expected only one service obtained=N".
  virtual base::Result<KernelService> GetService(const KernelService& s) = 0;
  // GET_SERVICE (4) as a dump: every service, in the kernel's order.
  virtual base::Result<std::vector<KernelService>> GetServices() = 0;

  virtual base::Status NewDestination(const KernelService& s, const KernelDestination& d) = 0;     // NEW_DEST (5)
  virtual base::Status UpdateDestination(const KernelService& s, const KernelDestination& d) = 0;  // SET_DEST (6)
  virtual base::Status DelDestination(const KernelService& s, const KernelDestination& d) = 0;     // DEL_DEST (7)
  // GET_DEST (8) as a dump: the service's real servers, in the kernel's order.
  virtual base::Result<std::vector<KernelDestination>> GetDestinations(const KernelService& s) = 0;

  virtual base::Status Flush() = 0;  // FLUSH (17)
};

// Where NewLinuxIPVS writes its two start-up records (a warning when
// "modprobe" fails, an error when the kernel does not know the family).
// level is "warning" or "error"; msg is the record's message. The records
// carry no further fields.
using LogSink = std::function<void(std::string_view level, std::string_view msg)>;

struct LinuxOptions {
  // Null: the records go to standard error as "level=L msg=M" lines.
  LogSink log;
};

// Opens a handle on the kernel's IPVS table in the calling process's network
// namespace. The first call in a process runs "modprobe -va ip_vs" and looks
// up the family "IPVS"; failures of either are logged, not returned. Fails
// with "new ipvs handle" when the netlink socket cannot be opened or its
// time-outs (send 30 s, receive 3 s) cannot be set.
base::Result<std::unique_ptr<Interface>> NewLinuxIPVS(const LinuxOptions& options = {});

}  // namespace ipvs
