// The records the virtual-service object speaks in: a virtual server and
// its real servers as a client names them, and the requests of the
// operations that take one. Plain values; the control protocol's messages
// are converted to and from them in pkg/api/v1, the kernel's records in
// convert.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service {

// A virtual server: its address in text form, the protocol by name ("tcp",
// "udp", "sctp" in any letter case), the port (only the low 16 bits reach
// the kernel), the scheduler's name, the flags and the persistence timeout.
struct VirtualServer {
  std::string address;
  std::string protocol;
  uint32_t port = 0;
  std::string scheduler;
  uint32_t flags = 0;
  uint32_t timeout = 0;
};

// A real server of a virtual server. weight keeps the client's 64 bits
// (the kernel takes the low 32); the connection counters are answered,
// never sent to the kernel.
struct RealServer {
  std::string address;
  uint32_t port = 0;
  int64_t weight = 0;
  int64_t active_conn = 0;
  int64_t inactive_conn = 0;
};

// One entry of GetServiceList: a virtual server with its real servers.
struct ServiceItem {
  VirtualServer vs;
  std::vector<RealServer> rs;
};

// The request of an operation on one virtual server. A record the client
// did not send is empty; the operation then fails ("... virtual server
// should not be empty").
struct ServiceRequest {
  std::optional<VirtualServer> vs;
};

// The request of an operation on one real server of a virtual server.
struct DestinationRequest {
  std::optional<VirtualServer> vs;
  std::optional<RealServer> rs;
};

}  // namespace service
