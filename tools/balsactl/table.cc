/*
 * Renders a service list as text, either as a table for people or as JSON for scripts. Both
 * functions walk the services in list order and put each one's real servers directly under it,
 * without sorting or dropping entries. HostPort supplies the address form for the table and is
 * also used by the save format, while the JSON keeps address and port apart.
 */
#include "tools/balsactl/table.h"

#include <cstdio>

#include "tools/common/args.h"

namespace balsactl {
namespace {

constexpr uint32_t kPersistent = 0x1;  // IP_VS_SVC_F_PERSISTENT
constexpr uint32_t kOnePacket = 0x4;   // IP_VS_SVC_F_ONEPACKET

// The service's flags the way ipvsadm words them; other bits in hex.
std::string FlagWords(const v1::VirtualServer& vs) {
  // Each word brings its own leading space, so a service without flags adds nothing to its row.
  // Flags 0x15 with time-out 300 give " persistent 300 ops flags 0x10".
  std::string s;
  if (vs.flags() & kPersistent) s += " persistent " + std::to_string(vs.timeout());
  if (vs.flags() & kOnePacket) s += " ops";
  const uint32_t rest = vs.flags() & ~(kPersistent | kOnePacket);
  if (rest != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " flags 0x%x", rest);
    s += buf;
  }
  return s;
}

}  // namespace

std::string HostPort(const std::string& address, uint32_t port) {
  // A colon in the address marks it as IPv6; without brackets the port could not be told from the
  // last group.
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::string FormatTable(const v1::ServiceList& list) {
  std::string out =
      "Prot LocalAddress:Port Scheduler Flags\n"
      "  -> RemoteAddress:Port           Weight ActiveConn InActConn\n";
  char line[256];
  for (const auto& si : list.si()) {
    const auto& vs = si.vs();
    // A missing protocol shows as "?" so that the column is not blank.
    const std::string proto = vs.protocol().empty() ? "?" : vs.protocol();
    std::snprintf(line, sizeof line, "%-4s %s %s", proto.c_str(), HostPort(vs.address(), vs.port()).c_str(),
                  vs.scheduler().c_str());
    // The flag words are appended outside the fixed buffer, so they take none of its room.
    out += line + FlagWords(vs) + "\n";
    for (const auto& rs : si.rs()) {
      std::snprintf(line, sizeof line, "  -> %-28s %-6lld %-10lld %-10lld", HostPort(rs.address(), rs.port()).c_str(),
                    static_cast<long long>(rs.weight()), static_cast<long long>(rs.activeconn()),
                    static_cast<long long>(rs.inactiveconn()));
      std::string l = line;
      // The last column is padded to ten characters, which would leave blanks at the line's end.
      // The arrow is in every row, so there is a non-blank to find.
      l.erase(l.find_last_not_of(' ') + 1);
      out += l + "\n";
    }
  }
  return out;
}

std::string FormatJson(const v1::ServiceList& list) {
  std::string out = "{\"services\":[";
  for (int i = 0; i < list.si_size(); ++i) {
    const auto& si = list.si(i);
    const auto& vs = si.vs();
    // The comma goes before every element but the first, so an empty list gives "[]" and no comma
    // trails.
    if (i) out += ",";
    // Numbers are written bare, not quoted: ParseTableFile reads this output back and refuses a
    // quoted port, flags or timeout.
    out += "{\"address\":" + tools::JsonString(vs.address()) + ",\"protocol\":" + tools::JsonString(vs.protocol()) +
           ",\"port\":" + std::to_string(vs.port()) + ",\"scheduler\":" + tools::JsonString(vs.scheduler()) +
           ",\"flags\":" + std::to_string(vs.flags()) + ",\"timeout\":" + std::to_string(vs.timeout()) +
           ",\"servers\":[";
    for (int j = 0; j < si.rs_size(); ++j) {
      const auto& rs = si.rs(j);
      if (j) out += ",";
      out += "{\"address\":" + tools::JsonString(rs.address()) + ",\"port\":" + std::to_string(rs.port()) +
             ",\"weight\":" + std::to_string(rs.weight()) + ",\"activeConn\":" + std::to_string(rs.activeconn()) +
             ",\"inactiveConn\":" + std::to_string(rs.inactiveconn()) + "}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace balsactl
